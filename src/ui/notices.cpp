/*
 * Shows desktop notifications for events of the model while the user is not looking at the window,
 * and carries clicks on them back to the bridge. The constructor connects the model's signals to
 * handlers that put together a title, a body and buttons and show them under a tag, made of a
 * prefix for the kind and an id. The tag links the two directions: actionInvoked reads the prefix
 * to choose what to do and the rest to find the item. A request that ends takes its notification
 * away by the same tag.
 */
#include "ui/notices.h"

#include <QFileInfo>

#include "core/texts.h"
#include "l10n/l10n.h"
#include "ui/bridge.h"
#include "ui/display.h"
#include "ui/notifier.h"

namespace panel {

namespace {

// No prefix is the start of another, so startsWith() in actionInvoked tells the kinds apart.
const QString kRequest = QStringLiteral("request:");
const QString kReceived = QStringLiteral("received:");
const QString kFailed = QStringLiteral("failed:");
const QString kMissed = QStringLiteral("missed:");
const QString kText = QStringLiteral("text:");
const QString kStillReceiving = QStringLiteral("still-receiving");

}  // namespace

DesktopNotices::DesktopNotices(AppModel* model, UiBridge* bridge, Notifier* notifier,
                               std::function<bool()> looking, QObject* parent)
    : QObject(parent),
      m_model(model),
      m_bridge(bridge),
      m_notifier(notifier),
      m_looking(std::move(looking)) {
    connect(model, &AppModel::requestAdded, this, &DesktopNotices::requestAdded);
    connect(model, &AppModel::requestEnded, this, [this](const QString& id) {
        // Does not ask m_looking: the notification may date from before the user came back to the
        // window. Closing a tag that has nothing shown does nothing.
        if (m_notifier) m_notifier->close(kRequest + id);
    });
    // A request nobody answered stays in the notification history.
    connect(model, &AppModel::requestMissed, this, [this](const MissedRequest& missed) {
        if (!m_notifier || m_looking()) return;
        m_notifier->show(kMissed + missed.id, missedTitle(missed),
                         missedDetail(missed, QDateTime::currentDateTime()));
    });
    connect(model, &AppModel::itemsReceived, this, &DesktopNotices::itemsReceived);
    connect(model, &AppModel::jobFinished, this, &DesktopNotices::jobFinished);
    connect(model, &AppModel::textReceived, this, &DesktopNotices::textReceived);
    connect(notifier, &Notifier::actionInvoked, this, &DesktopNotices::actionInvoked);
}

QString DesktopNotices::closedWhileReceiving(bool statusArea) {
    // With a status area the flag stays unset, so a later close without one still gets the
    // message.
    if (statusArea || m_toldStillReceiving) return QString();
    m_toldStillReceiving = true;
    const QString text =
        L::f(QStringLiteral("notify.stillRunning"), {L::t(QStringLiteral("settings.background"))});
    if (m_notifier)
        m_notifier->show(kStillReceiving, L::t(QStringLiteral("notify.stillRunningTitle")), text);
    return text;
}

void DesktopNotices::requestAdded(const RequestPtr& request) {
    if (!m_notifier || m_looking()) return;
    Notifier::Actions actions;
    if (m_notifier->showsActions())
        actions = {{QStringLiteral("accept"), L::t(QStringLiteral("req.accept"))},
                   {QStringLiteral("decline"), L::t(QStringLiteral("req.decline"))}};
    m_notifier->show(kRequest + request->id, requestTitle(*request), requestBody(*request),
                     actions);
}

void DesktopNotices::itemsReceived(const QString& jobId, const QStringList& paths,
                                   const QString& from) {
    if (!m_notifier || m_looking() || paths.isEmpty()) return;
    QStringList names;
    for (const QString& path : paths) names.append(QFileInfo(path).fileName());
    const QString what = itemsText(names);
    Notifier::Actions actions;
    if (m_notifier->showsActions())
        actions = {{QStringLiteral("open"), L::t(QStringLiteral("inbox.openFolder"))}};
    m_notifier->show(kReceived + jobId,
                     L::fLiteral(QStringLiteral("notify.received"), {what, from}), QString(),
                     actions);
}

void DesktopNotices::jobFinished(const QString& id, const std::optional<TransferError>& error) {
    // A job that succeeded or was cancelled stays silent.
    if (!m_notifier || !m_model || !error || error->code() == TransferError::Code::cancelled ||
        m_looking())
        return;
    // The signal brings just the id and the error; the peer's name and the title come from the
    // model's list, so a job no longer in it is not announced.
    for (const TransferJob& job : m_model->jobs()) {
        if (job.id != id) continue;
        m_notifier->show(kFailed + id, L::f(QStringLiteral("notify.failed"), {job.peerName}),
                         jobTitle(job) + QStringLiteral(" \u00b7 ") + jobErrorText(job));
        return;
    }
}

// The text stays among the received items in the window; the notification shows its start.
void DesktopNotices::textReceived(const ReceivedText& text) {
    if (!m_notifier || m_looking()) return;
    Notifier::Actions actions;
    if (m_notifier->showsActions())
        actions = {{QStringLiteral("copy"), L::t(QStringLiteral("settings.copy"))}};
    m_notifier->show(kText + text.id, L::f(QStringLiteral("text.from"), {text.from}),
                     textPreview(text.text), actions);
}

void DesktopNotices::actionInvoked(const QString& tag, const QString& action) {
    if (!m_bridge) return;
    if (tag.startsWith(kText) && action == u"copy") {
        // The notification held just a preview, so the whole text is looked up by its id: "text:7"
        // leaves "7". If the model no longer has it, nothing is copied.
        if (m_model)
            for (const ReceivedText& text : m_model->receivedTexts())
                if (text.id == tag.mid(kText.size())) m_bridge->copyText(text.text);
        return;
    }
    if (tag.startsWith(kRequest) && (action == u"accept" || action == u"decline")) {
        m_bridge->respond(tag.mid(kRequest.size()),
                          action == u"accept" ? qmlenum::Answer::Accept : qmlenum::Answer::Decline);
        return;
    }
    if (tag.startsWith(kReceived) && action == u"open") {
        m_bridge->openSaveFolder();
        return;
    }
    // Reached for every kind of tag, since the branches above take only their own buttons.
    if (action == u"default" && showWindow) showWindow();  // a click on the notification itself
}

}  // namespace panel
