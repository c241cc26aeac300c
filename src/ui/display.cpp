/*
 * Turns peers, transfer jobs, missed requests and inbox items into the strings, colours and icon
 * kinds that rows and headers show. Wording comes from the L lookups by key, and parts of a line
 * are joined with one shared separator. Small builders feed larger ones: nearbySubtitle ends
 * peerHint, jobDeclined steers _jobStatus, and ageText closes missedDetail and is one part of
 * _inboxSubtitle. The current time is passed in by the caller, and texts are looked up anew on
 * each call, so the functions can be called in any order.
 */
#include "ui/display.h"

#include <algorithm>
#include <cmath>

#include "core/texts.h"
#include "l10n/l10n.h"

namespace panel {

namespace {
const QString kDotSep = QStringLiteral(" · ");
}

bool isWideWindow(double width, double height) {
    // Both sides must reach the threshold: 600 x 600 is wide, 1000 x 599 is not.
    return std::min(width, height) >= kWideThreshold;
}

QString filesHint(const QString& saveDir) {
    if (saveDir.isEmpty()) return QString();  // not known before start-up
    return L::f(QStringLiteral("inbox.savedIn"), {homeShortened(saveDir)});
}

QString inboxHint(int count, const QString& saveDir) {
    // A count equal to the limit already gets the extra line, not just one above it.
    if (count < AppModel::kInboxLimit) return filesHint(saveDir);
    return L::f(QStringLiteral("inbox.moreDesktop"), {QString::number(AppModel::kInboxLimit)}) +
           u'\n' + filesHint(saveDir);
}

QString deviceLine(const QString& deviceName, const QString& serviceName, bool settled) {
    // Once settled, the device name is shown even if no service name ever came, so a failed
    // announcement does not leave the line at its starting text.
    if (serviceName.isEmpty() && !settled) return L::t(QStringLiteral("header.starting"));
    return L::f(QStringLiteral("header.thisDevice"), {deviceName});
}

QString peerHint(const Peer& peer) {
    const QString hint = L::t(QStringLiteral("peer.hintClick"));
    // The key is optional; returning here keeps a separator from trailing with nothing after it.
    if (!peer.key) return hint;
    return hint + kDotSep + nearbySubtitle(peer);
}

QString nearbySubtitle(const Peer& peer) {
    if (!peer.key) return QString();
    return L::f(QStringLiteral("peer.keyLine"), {shortKey(*peer.key)});
}

QString lockTip(const Peer& peer) {
    if (!peer.key) return QString();
    return L::f(QStringLiteral("peer.lockTip"), {shortKey(*peer.key)});
}

QString middleElided(const QString& name, int maxChars) {
    if (name.size() <= maxChars || maxChars < 8) return name;
    // The extension stays whole where it is short, and the start says most of what it is.
    const qsizetype dot = name.lastIndexOf(u'.');
    // Counts the dot, so ".pdf" is 4, and a longer ending than 8 is treated as ordinary text. With
    // dot > 0, a name whose only dot comes first, such as ".profile", has no extension.
    const qsizetype extension = dot > 0 && name.size() - dot <= 8 ? name.size() - dot : 0;
    // One character is set aside for the ellipsis. For a 40-character name ending in ".pdf" and
    // maxChars 24, room is 23, tail is max(4, 7) = 7 and head is 16, giving 16 + 1 + 7 = 24.
    const qsizetype room = maxChars - 1;
    const qsizetype tail = std::max<qsizetype>(extension, room / 3);
    qsizetype head = room - tail;
    qsizetype from = name.size() - tail;
    // Never between the two halves of a character outside the basic plane.
    if (head > 0 && name.at(head - 1).isHighSurrogate()) --head;
    // Moving forward drops the stray half from the tail, as the step before does for the head, so
    // the result can come out one or two units shorter.
    if (from < name.size() && name.at(from).isLowSurrogate()) ++from;
    return name.left(head) + u'\u2026' + name.mid(from);
}

QString peerTitle(const Peer& peer, const QList<Peer>& all) {
    for (const Peer& other : all) {
        // The list may hold the peer itself, which must not count as its own namesake.
        if (other.name != peer.name || other == peer) continue;
        // The suffix comes from this peer, not from the namesake, so each of the two rows shows
        // its own key or address.
        const QString suffix = peer.key ? shortKey(*peer.key)
                                        : DeviceAddress{peer.host, quint16(peer.port)}.toString();
        return peer.name + QStringLiteral(" (") + suffix + u')';
    }
    return peer.name;
}

QString missedTitle(const MissedRequest& missed) {
    return L::fLiteral(QStringLiteral("req.missed"),
                       {missed.from, requestWhat(missed.name, missed.items)});
}

QString missedDetail(const MissedRequest& missed, const QDateTime& now) {
    const QString why = missed.withdrawn ? L::f(QStringLiteral("req.withdrawn"), {missed.from})
                                         : L::t(QStringLiteral("req.noAnswer"));
    return why + kDotSep + ageText(missed.at, now);
}

QString _jobStatus(const TransferJob& job) {
    // The order of these checks matters: cancelled and declined jobs are also in the failed state,
    // and the general failure text below would otherwise take them.
    if (job.state == JobState::failed && job.error &&
        job.error->code() == TransferError::Code::cancelled)
        return L::t(QStringLiteral("job.cancelled"));
    // Declined, or not answered: what the other user did, not a failure.
    if (job.state == JobState::failed && jobDeclined(job)) return jobErrorText(job);
    if (job.state == JobState::failed)
        return L::f(QStringLiteral("job.failed"), {jobErrorText(job)});
    QString status = L::f(
        job.outgoing ? QStringLiteral("job.sent") : QStringLiteral("job.received"), {job.peerName});
    if (job.warning)
        status += kDotSep + L::f(QStringLiteral("job.keyNotKept"), {errorText(*job.warning)});
    if (const QString savedAs = savedAsText(job); !savedAs.isEmpty()) status += kDotSep + savedAs;
    return status;
}

bool jobDeclined(const TransferJob& job) {
    // Does not look at the job's state; _jobStatus tests that first.
    return job.outgoing && job.error && job.error->code() == TransferError::Code::declined &&
           !job.peerName.isEmpty();
}

QColor _jobColor(JobState state, const QColor& error) {
    // Sees the state alone, so a declined send gets the error colour here; a caller wanting
    // another one has to ask jobDeclined.
    switch (state) {
        case JobState::running:
            return kSeed;
        case JobState::done:
            return kDoneGreen;
        case JobState::failed:
            return error;
    }
    return kSeed;
}

QString percentText(double progress) {
    // std::round takes halves away from zero.
    return QString::number(static_cast<qint64>(std::round(progress * 100.0))) + u'%';
}

QString _materialIcon(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    // Lower-cased because the table is matched exactly, so "A.JPG" is an image. Without a dot the
    // extension is empty, matches no row and ends as "file".
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    static const QList<QPair<QStringList, QString>> table = {
        {{"jpg", "jpeg", "png", "gif", "heic", "webp"}, "image"},
        {{"mp4", "mov", "m4v"}, "videocam"},
        {{"pdf"}, "pdf"},
        {{"zip", "dmg", "pkg", "apk"}, "archive"},
    };
    for (const auto& [extensions, icon] : table)
        if (extensions.contains(ext)) return icon;
    return QStringLiteral("file");
}

QString itemName(const QString& path) {
    // A path ending in a slash gives an empty name, since the last section is then empty.
    return path.section(u'/', -1);
}

QString ageText(const QDateTime& modified, const QDateTime& now) {
    // Whole units, each by division towards zero.
    const qint64 seconds = modified.msecsTo(now) / 1000;
    const qint64 minutes = seconds / 60;
    const qint64 hours = seconds / 3600;
    const qint64 days = seconds / 86400;
    // A negative age, from a modification time ahead of now, also lands here. The tests run from
    // the smallest unit up, so each number shown is at least 1: 5400 seconds is 90 minutes but
    // shows as 1 hour, and 47 hours shows as 1 day.
    if (seconds < 60) return L::t(QStringLiteral("inbox.justNow"));
    if (hours < 1) return L::f(QStringLiteral("time.min"), {QString::number(minutes)});
    if (days < 1) return L::f(QStringLiteral("time.h"), {QString::number(hours)});
    return L::f(QStringLiteral("time.d"), {QString::number(days)});
}

QString _inboxSubtitle(const InboxItem& item, const QDateTime& now) {
    QStringList parts;
    parts.append(item.isDir ? L::t(QStringLiteral("inbox.folder")) : formatBytes(item.size));
    if (!item.from.isEmpty()) parts.append(L::f(QStringLiteral("inbox.from"), {item.from}));
    parts.append(ageText(item.modified, now));
    // Saved under a name other than the one it was sent under: said where it is listed.
    if (item.renamed)
        parts.append(L::fLiteral(QStringLiteral("job.savedAs"), {item.path.section(u'/', -1)}));
    if (item.renamedInside) parts.append(L::t(QStringLiteral("job.namesChanged")));
    return parts.join(kDotSep);
}

QString portHint(quint16 port) {
    if (port == kDefaultPort) return L::t(QStringLiteral("settings.portHint"));
    const QString number = QString::number(port);
    return L::f(QStringLiteral("settings.portHintInUse"), {number, number, number});
}

QString settingsFooter(quint16 port) {
    return L::f(QStringLiteral("settings.footerDesktop"), {QString::number(port), kServiceType});
}

QString languageName(const QString& code) {
    // A code that is not in the list falls through and is shown as it is, so the line is not left
    // blank.
    for (const auto& [c, name] : L::languages())
        if (c == code) return name;
    return code;
}

}  // namespace panel
