#pragma once
// What the app tells through desktop notifications while the user is not looking at its window:
// a new request (with Accept and Decline where the service shows buttons; answering there is the
// same as answering the dialog, which then closes), a finished receipt (with "Open folder") and
// a transfer that failed, a text that arrived (its start, with "Copy"). Nothing is shown for what
// the user is looking at.

#include <QObject>
#include <QPointer>
#include <functional>

#include "core/model.h"

namespace panel {

class Notifier;
class UiBridge;

class DesktopNotices : public QObject {
    Q_OBJECT
public:
    // `looking`: whether the user sees the window now (shown and active).
    DesktopNotices(AppModel* model, UiBridge* bridge, Notifier* notifier,
                   std::function<bool()> looking, QObject* parent = nullptr);

    // Called when the user clicks a notification itself: the window comes up.
    std::function<void()> showWindow;

    // The window was closed while the app goes on receiving. Where no status area shows that
    // it runs, that is said once a run, with how to open it again and how to quit it: the text
    // (for standard error too), or empty when nothing needed saying.
    QString closedWhileReceiving(bool statusArea);

private:
    void requestAdded(const RequestPtr& request);
    void itemsReceived(const QString& jobId, const QStringList& paths, const QString& from);
    void jobFinished(const QString& id, const std::optional<TransferError>& error);
    void textReceived(const ReceivedText& text);
    void actionInvoked(const QString& tag, const QString& action);

    QPointer<AppModel> m_model;
    QPointer<UiBridge> m_bridge;
    QPointer<Notifier> m_notifier;
    std::function<bool()> m_looking;
    bool m_toldStillReceiving = false;
};

}  // namespace panel
