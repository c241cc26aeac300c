/*
 * Turns the codes, numbers and names of transfers into the sentences a user reads, mostly by
 * picking a catalogue key and filling in its arguments. The functions keep no state of their own;
 * longer texts are built from shorter ones. jobErrorText() rewords two failures of a transfer that
 * has begun and leaves the rest to errorText(), jobLine() goes through transferDetail() to
 * rateText() and timeLeftText(), and requestBody() joins the item names, the resuming share and
 * the key lines. Several of them return an empty string for "nothing to say", which jobLine()
 * relies on when it chooses between speed and resuming text.
 */
#include "core/texts.h"

#include <QDir>
#include <algorithm>
#include <cmath>

#include "l10n/l10n.h"

// Works in two passes over the code. The first switch takes the failures whose detail is a list of
// lines and returns for each of them; the second takes those whose detail is plain text, a known
// marker or unused. The detail is therefore read differently depending on the code, and a new code
// has to go into the switch that fits its detail.
QString errorText(const TransferError& error, const QString& peer, bool receiving) {
    using Code = TransferError::Code;
    const QString& detail = error.detail();
    // The destination's reasons: the numbers and the item, one per line.
    const QStringList why = detail.split(u'\n');
    // The item stands third, after two numbers. value() gives an empty string for a line that is
    // not there, and toLongLong() makes 0 of that, so a short detail still yields a sentence
    // instead of an access out of range.
    const QString item = why.value(2);
    switch (error.code()) {
        case Code::noSpace:
            return L::fLiteral(
                receiving ? QStringLiteral("err.noSpaceHere") : QStringLiteral("err.noSpaceThere"),
                {item, peer, formatBytes(why.value(0).toLongLong()),
                 formatBytes(why.value(1).toLongLong())});
        case Code::fileTooLarge:
            return L::fLiteral(receiving ? QStringLiteral("err.fileTooLargeHere")
                                         : QStringLiteral("err.fileTooLargeThere"),
                               {item, peer, formatBytes(why.value(0).toLongLong()),
                                formatBytes(why.value(1).toLongLong())});
        case Code::nameTooLong: {
            // A fourth line "chars" selects a sibling key that counts in characters:
            // "err.nameTooLongHere" becomes "err.nameTooLongHereChars". Both keys have to exist
            // for each side, and both get the second line as their number.
            const QString chars = why.value(3) == u"chars" ? QStringLiteral("Chars") : QString();
            return L::fLiteral((receiving ? QStringLiteral("err.nameTooLongHere")
                                          : QStringLiteral("err.nameTooLongThere")) +
                                   chars,
                               {item, peer, why.value(1)});
        }
        // The detail is not used here. Without a peer name the sentence about the other device
        // would have a gap, so the general one is taken.
        case Code::diskFull:
            if (receiving || peer.isEmpty()) return L::t(QStringLiteral("err.diskFull"));
            return L::f(QStringLiteral("err.diskFullThere"), {peer});
        case Code::incomplete:
            // Compared as text, so only a plain "0" in both lines counts: "0\n0\na.txt" says that
            // a.txt is missing, while "0\n500\na.txt" goes on to the incomplete texts below.
            if (why.value(0) == u"0" && why.value(1) == u"0")  // not there at all
                return receiving ? L::fLiteral(QStringLiteral("err.missingHere"), {item})
                                 : L::fLiteral(QStringLiteral("err.missingThere"), {item, peer});
            // These texts take the second number before the first, the reverse of the space and
            // size cases above.
            if (receiving)
                return L::fLiteral(QStringLiteral("err.incompleteHere"),
                                   {item, formatBytes(why.value(1).toLongLong()),
                                    formatBytes(why.value(0).toLongLong())});
            return L::fLiteral(QStringLiteral("err.incompleteThere"),
                               {item, peer, formatBytes(why.value(1).toLongLong()),
                                formatBytes(why.value(0).toLongLong())});
        default:
            break;
    }
    // This switch has no default, so a compiler that checks enum switches can point out a code
    // that was added without a text.
    switch (error.code()) {
        case Code::declined:
            // An answer of the other device's user, no fault: said as what it is, by whom.
            if (peer.isEmpty() || receiving) return L::t(QStringLiteral("err.declined"));
            // Both markers are compared with the whole detail; any other detail counts as a plain
            // refusal by the peer.
            if (detail == TransferError::kNoAnswer)
                return L::f(QStringLiteral("job.noAnswerFrom"), {peer});
            if (detail == TransferError::kEndedUnanswered)
                return L::f(QStringLiteral("job.endedUnanswered"), {peer});
            return L::f(QStringLiteral("job.declinedBy"), {peer});
        case Code::timeout:
            return L::t(QStringLiteral("err.timeout"));
        case Code::badPeerKey:
            return L::t(QStringLiteral("err.badPeerKey"));
        case Code::identityChanged:
            return L::t(QStringLiteral("err.identityChanged"));
        case Code::closed:
            return L::t(QStringLiteral("err.closed"));
        case Code::network:
            return L::f(QStringLiteral("err.network"), {detail});
        // The detail is left out; a second catalogue text fills the gap in the sentence instead.
        case Code::remote:
            return L::f(QStringLiteral("err.remote"), {L::t(QStringLiteral("err.writeFail"))});
        case Code::fileChanged:
            return L::f(QStringLiteral("err.fileChanged"), {detail});
        case Code::readSource:
            if (detail.isEmpty()) return L::t(QStringLiteral("err.readSource"));
            return L::f(QStringLiteral("err.readSourceDetail"), {detail});
        case Code::writeTarget:
            // The other device's words for why it cannot save, or this device's own.
            if (!receiving && !peer.isEmpty())
                return L::fLiteral(QStringLiteral("err.writeTargetThere"), {peer, detail});
            return L::f(QStringLiteral("err.writeTarget"), {detail});
        case Code::receiverStopped:
            if (receiving) return L::f(QStringLiteral("err.stoppedHere"), {peer});
            return L::f(QStringLiteral("err.receiverStopped"), {peer});
        case Code::tooManyItems:
            return L::f(QStringLiteral("err.tooManyItems"), {detail});
        case Code::cancelled:
            // Stopped after the last byte went out: the other side may have all of it.
            if (detail == TransferError::kAfterLastByte)
                return L::t(QStringLiteral("job.cancelledLate"));
            return L::t(QStringLiteral("job.cancelled"));
        case Code::cancelledByPeer:
            return L::f(QStringLiteral("err.cancelledBy"), {peer});
        case Code::busy:
            return L::f(QStringLiteral("err.busy"), {peer});
        case Code::refused:
            return L::f(QStringLiteral("err.refused"), {peer});
        case Code::hostNotFound:
            return L::f(QStringLiteral("err.hostNotFound"), {detail});
        case Code::stalled:
            if (detail == TransferError::kTrickle) return L::t(QStringLiteral("err.trickle"));
            return L::t(QStringLiteral("err.stalled"));
        case Code::badMagic:
        case Code::badHeader:
            return L::t(QStringLiteral("err.badData"));
        case Code::noIdentity:
            return L::t(QStringLiteral("err.noIdentity"));
        case Code::settingsWrite:
            return L::f(QStringLiteral("err.settingsWrite"), {detail});
        case Code::unanswered:
            return L::f(QStringLiteral("err.firewall"), {peer, detail});
        case Code::textTooLong:
            return L::t(QStringLiteral("text.tooLongFile"));
        // The first switch has already returned for these five. They are listed only so that this
        // switch names them too.
        case Code::noSpace:
        case Code::fileTooLarge:
        case Code::nameTooLong:
        case Code::diskFull:
        case Code::incomplete:
            break;  // above
        case Code::pinWanted:
            return L::f(QStringLiteral("err.pinWanted"), {peer});
        case Code::pinWrong:
            return L::f(QStringLiteral("err.pinWrong"), {peer});
        case Code::busyElsewhere:
            return L::f(QStringLiteral("err.busyElsewhere"), {peer});
        case Code::unencrypted:
            return L::f(QStringLiteral("err.unencrypted"), {peer});
    }
    // A code without a case of its own shows its raw detail, which is not translated and may be
    // empty.
    return detail;
}

// The input is quoted back without the blanks around it, so the user sees the part that was
// judged.
QString addressErrorText(AddressError error, const QString& input) {
    const QString text = input.trimmed();
    switch (error) {
        case AddressError::empty:
            return L::t(QStringLiteral("address.empty"));
        case AddressError::badPort:
            // Quotes only what follows the last colon: "alpha:99999" gives "99999". Without a
            // colon the section is the whole text.
            return L::f(QStringLiteral("address.badPort"), {text.section(u':', -1)});
        case AddressError::ipv6Port:
            return L::f(QStringLiteral("address.ipv6Port"), {bracketedIpv6(text)});
        case AddressError::oddNumeric:
            return L::f(QStringLiteral("address.oddNumeric"), {text});
        // Both share the general sentence below, which also serves any value without a case.
        case AddressError::badHost:
        case AddressError::unclosedBracket:
            break;
    }
    return L::f(QStringLiteral("address.bad"), {text});
}

// The meaning of the detail depends on the kind: a path to shorten, a ready argument, or several
// arguments separated by spaces.
QString problemText(const Problem& problem) {
    switch (problem.kind) {
        case Problem::Kind::settings:
            return L::f(QStringLiteral("problem.settings"), {homeShortened(problem.detail)});
        case Problem::Kind::saveFolder:
            return L::f(QStringLiteral("problem.saveFolder"), {homeShortened(problem.detail)});
        case Problem::Kind::listening:
            return L::f(QStringLiteral("problem.listening"), {problem.detail});
        case Problem::Kind::advertising:
            if (problem.detail == DnsSd::kServiceMissing)
                return L::t(QStringLiteral("problem.noDnsSd"));
            return L::f(QStringLiteral("problem.advertising"), {problem.detail});
        case Problem::Kind::portMoved:
            // Each word of the detail becomes one argument, in order, so "5000 5001" fills two
            // places. The number of words has to match the places in the catalogue text.
            return L::f(QStringLiteral("problem.portMoved"), problem.detail.split(u' '));
        case Problem::Kind::elsewhere:
            return L::t(QStringLiteral("problem.receivingElsewhere"));
        case Problem::Kind::localSendPortMoved:
            return L::f(QStringLiteral("problem.localSendPort"), problem.detail.split(u' '));
        case Problem::Kind::localSend:
            return L::f(QStringLiteral("problem.localSend"), {problem.detail});
    }
    return problem.detail;
}

// The key is "receive." plus the name from receiveModeName(), such as "receive.known". Changing a
// name there needs the same change in the catalogue.
QString receiveModeText(ReceiveMode mode) {
    return L::t(QStringLiteral("receive.") + receiveModeName(mode));
}

QString homeShortened(const QString& path) {
    QString home = QDir::homePath();
    while (home.size() > 1 && home.endsWith(u'/')) home.chop(1);
    // A home of "/" or an empty one shortens nothing; otherwise every absolute path would start
    // with "~".
    if (home.size() <= 1) return path;
    if (path == home) return QStringLiteral("~");
    // The slash is part of the comparison so that only whole folder names match: with the home
    // /home/ann, /home/ann/x becomes ~/x while /home/anna/x stays as it is.
    if (path.startsWith(home + u'/')) return u'~' + path.mid(home.size());
    return path;
}

QString shortKey(const QString& key) {
    return key.left(8);
}

// What counts is whether the request carries a text at all, not what the text says.
QString requestTitle(const IncomingRequest& request) {
    if (request.text) return L::f(QStringLiteral("text.reqTitle"), {request.from});
    return L::f(QStringLiteral("req.title"), {request.from});
}

QString textPreview(const QString& text, qsizetype maxChars) {
    QString flat;
    // The loop below stops once it holds one character more than the limit, so a long text is
    // neither copied nor walked to its end.
    flat.reserve(std::min(text.size(), maxChars + 1));
    // Blanks have to be tested before control characters: tab and line feed are both, and would
    // otherwise show as U+FFFD.
    for (const QChar c : text) {
        if (flat.size() > maxChars) break;
        // Line breaks and other blanks read as one space; control characters show as such.
        if (c.isSpace())
            flat += u' ';
        else if (c.category() == QChar::Other_Control)
            flat += QChar::ReplacementCharacter;
        else
            flat += c;
    }
    // Runs of blanks shrink to one and those at the ends go, so the length is compared with the
    // limit only after this.
    flat = flat.simplified();
    if (flat.size() <= maxChars) return flat;
    QStringView cut = QStringView(flat).left(maxChars);
    if (cut.back().isHighSurrogate()) cut.chop(1);  // never half a character
    return cut.toString() + u'\u2026';
}

// Rounds down, so that 100 % appears only when everything is there: 0.996 gives 99. The share is
// clamped to 0..1 first, and a no-break space keeps the number and the sign on one line.
QString shareText(double fraction) {
    const int percent = int(std::floor(std::clamp(fraction, 0.0, 1.0) * 100));
    return QString::number(percent) + QStringLiteral("\u00a0%");
}

QString resumingText(double alreadyHere) {
    return L::f(QStringLiteral("req.resuming"), {shareText(alreadyHere)});
}

QString resumingThereText(double alreadyThere) {
    return L::f(QStringLiteral("job.resumingThere"), {shareText(alreadyThere)});
}

QString itemsText(const QStringList& names) {
    // value(0) covers both small cases: the single name, or an empty string when the list is
    // empty.
    if (names.size() <= 1) return names.value(0);
    if (names.size() == 2) return L::fLiteral(QStringLiteral("items.two"), names);
    // Two names are spelled out and the rest counted: five names give the first two and "3". The
    // count is passed twice, once to choose the plural form and once as the text to insert.
    const qsizetype more = names.size() - 2;
    return L::plural(QStringLiteral("items.more"), more,
                     {names[0], names[1], QString::number(more)});
}

QString requestWhat(const QString& name, const QStringList& items) {
    return items.isEmpty() ? name : itemsText(items);
}

// The order matters: a text job gets the general word for a text even if it has items, and the
// stored title is used only when the item list is empty.
QString jobTitle(const TransferJob& job) {
    if (job.text) return L::t(QStringLiteral("text.job"));
    if (job.items.size() == 1) return job.items.first();
    if (job.items.size() > 1) return L::count(QStringLiteral("count.items"), job.items.size());
    return job.title;
}

QString savedAsText(const TransferJob& job) {
    // The two lists are compared position by position below, so they must be equally long; a
    // savedAs list of another length gives no text rather than wrong pairs.
    if (job.outgoing || job.state != JobState::done || job.savedAs.size() != job.items.size())
        return QString();
    QStringList renamed;
    // Only names that differ are collected, in item order: "a.txt" saved as "a 2.txt" is listed,
    // an item that kept its name is not.
    for (qsizetype i = 0; i < job.items.size(); ++i)
        if (job.savedAs[i] != job.items[i]) renamed.append(job.savedAs[i]);
    QString text;
    if (renamed.size() == 1)
        text = L::fLiteral(QStringLiteral("job.savedAs"), renamed);
    else if (!renamed.isEmpty())
        text = L::fLiteral(QStringLiteral("job.savedAsSeveral"), {itemsText(renamed)});
    // Names inside a folder that the drive would not take as they were.
    if (job.renamedInside)
        text += (text.isEmpty() ? QString() : QStringLiteral(" \u00b7 ")) +
                L::t(QStringLiteral("job.namesChanged"));
    return text;
}

QString requestBody(const IncomingRequest& request) {
    // Everything after the colon belongs to the request for files; a text request shows only the
    // start of its text, without a file count or size.
    QString body = request.text ? textPreview(*request.text)
                                : requestWhat(request.name, request.items) + u'\n' +
                                      L::count(QStringLiteral("count.files"), request.fileCount) +
                                      QStringLiteral(" \u00b7 ") + formatBytes(request.size);
    if (request.alreadyHere > 0) body += u'\n' + resumingText(request.alreadyHere);
    // Asked before the plain sender key, because a LocalSend request may carry a key as well and
    // has to be marked as LocalSend either way.
    if (request.localSendFingerprint) {
        // A LocalSend device says so, with its key; one that did not prove the key it claims is
        // unverified: it may be any device on the network.
        body += QStringLiteral("\n\n") + L::t(QStringLiteral("req.localSend"));
        if (request.senderKey)
            body += u'\n' + L::f(QStringLiteral("req.key"), {shortKey(*request.senderKey)});
        else
            body += u'\n' + L::f(QStringLiteral("req.unverified"),
                                 {shortKey(request.localSendFingerprint->toLower())});
    } else if (request.senderKey) {
        body += u'\n' + L::f(QStringLiteral("req.key"), {shortKey(*request.senderKey)});
    } else {
        body += QStringLiteral("\n\n") + L::t(QStringLiteral("req.unencrypted"));
    }
    return body;
}

// Scales by 1000, not 1024, and picks the decimals from the scaled value. A negative rate shows as
// 0.
QString rateText(double bytesPerSecond) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = std::max(bytesPerSecond, 0.0);
    int index = 0;
    // The limit is 999.5 because such a value would print as 1000: 999500 B/s becomes "1.0 MB/s".
    // Stopping at index 4 keeps the unit inside the table, so larger rates stay in TB.
    while (value >= 999.5 && index < 4) {
        value /= 1000;
        ++index;
    }
    // Three figures: one decimal below 100, none above; plain bytes never have a decimal.
    const int decimals = index == 0 || value >= 99.95 ? 0 : 1;
    // The decimal ends at 99.95 and not at 100, since one decimal would round that to "100.0":
    // 99.94 prints as "99.9", 99.95 as "100".
    return QStringLiteral("%1 %2/s").arg(value, 0, 'f', decimals).arg(QLatin1String(units[index]));
}

QString timeLeftText(double seconds) {
    // Seconds round up, so 4.2 s left reads as 5, and 59.5 s is already 60 and goes on to the
    // minutes.
    const qint64 s = qint64(std::ceil(std::max(seconds, 0.0)));
    // At least one second is shown, even when nothing is left.
    if (s < 60)
        return L::f(QStringLiteral("job.secondsLeft"), {QString::number(std::max<qint64>(s, 1))});
    const qint64 minutes = (s + 30) / 60;  // to the nearest minute
    if (minutes < 60) return L::f(QStringLiteral("job.minutesLeft"), {QString::number(minutes)});
    // Hours and minutes come from the rounded minutes, so the minutes stay below 60: 3570 s round
    // to 60 minutes and read as 1 h 0 min, while 3569 s still read as 59 min.
    return L::f(QStringLiteral("job.hoursLeft"),
                {QString::number(minutes / 60), QString::number(minutes % 60)});
}

// A rate of zero shows the speed alone; that check also keeps the division below from dividing by
// zero.
QString transferDetail(std::optional<double> bytesPerSecond, qint64 remainingBytes) {
    if (!bytesPerSecond) return QString();
    QString text = rateText(*bytesPerSecond);
    if (*bytesPerSecond > 0 && remainingBytes > 0)
        text += QStringLiteral(" \u00b7 ") + timeLeftText(double(remainingBytes) / *bytesPerSecond);
    return text;
}

QString groupedKey(const QString& key) {
    QStringList groups;
    // The last group may be shorter than four: "abcdefghij" becomes "abcd efgh ij".
    for (qsizetype i = 0; i < key.size(); i += 4) groups.append(key.mid(i, 4));
    return groups.join(u' ');
}

QString jobErrorText(const TransferJob& job) {
    if (!job.error) return QString();
    using Code = TransferError::Code;
    const TransferError& error = *job.error;
    // Once bytes moved, a connection that broke or a destination that stopped taking them is
    // no failure to reach it: said in the words of what happened.
    const bool begun = job.progress > 0 || !job.outgoing;
    // An incoming job counts as begun from the start, an outgoing one only after progress above
    // zero. Both special texts name the peer, so without a name errorText() words the failure.
    if (begun && !job.peerName.isEmpty()) {
        if (error.code() == Code::network)
            return L::f(QStringLiteral("err.connectionLost"), {job.peerName});
        if (error.code() == Code::timeout && job.outgoing)
            return L::f(QStringLiteral("err.stoppedTaking"), {job.peerName});
    }
    return errorText(error, job.peerName, !job.outgoing);
}

// The limit is in UTF-8 bytes but the answer is in characters, so a text over the limit is walked
// once to find how many characters fit.
QString textTooLongText(const QString& text) {
    if (text.toUtf8().size() <= Ext::kMaxTextBytes) return QString();
    // The characters beyond the last one that fits, as the user counts them (not their bytes).
    qsizetype bytes = 0, fits = 0, total = 0;
    // UCS-4 joins surrogate pairs, so an emoji stored as two QChars counts as one character.
    for (const char32_t c : text.toUcs4()) {
        // These are the lengths of a character in UTF-8: "a" takes 1 byte, "é" 2, "€" 3 and an
        // emoji 4. The sum only grows, so once it passes the limit no later character counts as
        // fitting.
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (bytes <= Ext::kMaxTextBytes) ++fits;
        ++total;
    }
    return L::plural(QStringLiteral("text.tooLongBy"), total - fits,
                     {QString::number(total - fits)});
}

// The first state that applies wins: a job that waits for the user's answer says so even if it is
// also marked quiet, and speed comes last.
QString jobLine(const TransferJob& job) {
    if (job.state != JobState::running) return QString();
    if (job.waiting) return L::f(QStringLiteral("job.waiting"), {job.peerName});
    if (job.quiet) return L::t(QStringLiteral("job.waitingNetwork"));
    // Progress is kept as a fraction, so the bytes done are worked out from it: 0.25 of 4000 bytes
    // is 1000, which leaves 3000 for the time estimate.
    const qint64 done = qint64(job.progress * double(job.totalBytes));
    const QString detail = transferDetail(job.meter.rate(), job.totalBytes - done);
    // Until its speed is known, a transfer that continues says how much it found there: a
    // send, what the receiver's offer showed it holds.
    if (detail.isEmpty() && job.alreadyHere > 0)
        return job.outgoing ? resumingThereText(job.alreadyHere) : resumingText(job.alreadyHere);
    return detail;
}
