#pragma once
// Shows the AppModel to QML as the singleton `Ui`: texts, values and list models, refreshed at
// most once per frame however often the model notifies, and the model's operations for the pages
// to call. QML never changes the model; it calls these operations.

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QDBusConnection>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>

#include "core/model.h"
#include "ui/enums.h"
#include "ui/rowmodel.h"
#include "util/timing.h"

class KeyProbe;
class QJSEngine;
class QQmlEngine;
class QWindow;

namespace panel {

class PortalChooser;
class SystemScheme;

class UiBridge : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Ui)
    QML_SINGLETON
    // The texts of the current language by key. A plain value to QML: the pages index it with
    // keys such as "peer.add", which type checks would take for property names.
    Q_PROPERTY(QVariant txt READ txt NOTIFY textsChanged)
    Q_PROPERTY(QString lang READ lang NOTIFY textsChanged)
    Q_PROPERTY(QString langName READ langName NOTIFY textsChanged)
    Q_PROPERTY(QVariantList languages READ languages CONSTANT)
    Q_PROPERTY(QString deviceLine READ deviceLine NOTIFY stateChanged)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY stateChanged)
    Q_PROPERTY(panel::qmlenum::ReceiveMode::Value receiveMode READ receiveMode NOTIFY stateChanged)
    Q_PROPERTY(int port READ port NOTIFY stateChanged)
    // This device's key in groups of four, empty without one.
    Q_PROPERTY(QString deviceKey READ deviceKey NOTIFY stateChanged)
    Q_PROPERTY(bool hasTrusted READ hasTrusted NOTIFY stateChanged)
    Q_PROPERTY(bool keepReceiving READ keepReceiving WRITE setKeepReceiving NOTIFY stateChanged)
    Q_PROPERTY(bool startAtLogin READ startAtLogin WRITE setStartAtLogin NOTIFY stateChanged)
    // Whether LocalSend devices are found, announced to and received from.
    Q_PROPERTY(bool localSend READ localSend WRITE setLocalSend NOTIFY stateChanged)
    Q_PROPERTY(QString trustedLine READ trustedLine NOTIFY stateChanged)
    Q_PROPERTY(QString footer READ footer NOTIFY stateChanged)
    // How to open the port in use in a firewall: the commands for that port.
    Q_PROPERTY(QString portHint READ portHint NOTIFY stateChanged)
    Q_PROPERTY(bool peersEmpty READ peersEmpty NOTIFY stateChanged)
    // No device is listed yet and discovery can work: the window shows that it looks.
    Q_PROPERTY(bool searching READ searching NOTIFY stateChanged)
    // How long the window shows that it looks before it says what to try (30 s).
    Q_PROPERTY(int searchMs READ searchMs CONSTANT)
    Q_PROPERTY(QString inboxHint READ inboxHint NOTIFY stateChanged)
    // What keeps part of the app from working, one text each; empty when all is well.
    Q_PROPERTY(QStringList problems READ problems NOTIFY stateChanged)
    Q_PROPERTY(bool wide READ wide WRITE setWide NOTIFY stateChanged)
    Q_PROPERTY(bool dark READ dark NOTIFY schemeChanged)
    Q_PROPERTY(QVariantMap scheme READ scheme NOTIFY schemeChanged)
    // The window is drawn by a software rasterizer: every frame costs the processor
    // milliseconds, so animations step less often.
    Q_PROPERTY(bool softwareDrawn READ softwareDrawn NOTIFY drawingChanged)
    Q_PROPERTY(panel::RowModel* myDevices READ myDevices CONSTANT)
    Q_PROPERTY(panel::RowModel* nearby READ nearby CONSTANT)
    Q_PROPERTY(panel::RowModel* jobs READ jobs CONSTANT)
    Q_PROPERTY(panel::RowModel* inbox READ inbox CONSTANT)
    Q_PROPERTY(panel::RowModel* requests READ requests CONSTANT)
    // Requests that ended without an answer, newest first, until dismissed.
    Q_PROPERTY(panel::RowModel* missed READ missed CONSTANT)
    // Texts received, newest first, until dismissed: textId, title ("Text from Alpha"), text, and
    // link (the text when it is one http(s) link, else empty).
    Q_PROPERTY(panel::RowModel* texts READ texts CONSTANT)

public:
    enum class Scheme { system, light, dark };

    explicit UiBridge(AppModel* model, QObject* parent = nullptr);
    ~UiBridge() override;

    // Makes `this` the `Ui` singleton of `engine`, before the engine loads the window. Each
    // engine has its own bridge, so several windows can live in one process.
    void install(QQmlEngine* engine);
    // The `Ui` singleton of `engine`: the bridge installed there (QML calls this).
    static UiBridge* create(QQmlEngine* engine, QJSEngine*);

    QVariant txt() const { return m_texts; }
    QString lang() const { return m_lang; }
    QString langName() const;
    QVariantList languages() const;
    QString deviceLine() const { return m_deviceLine; }
    QString deviceName() const { return m_deviceName; }
    qmlenum::ReceiveMode::Value receiveMode() const { return m_receiveMode; }
    int port() const { return m_port; }
    QString deviceKey() const { return m_deviceKey; }
    bool hasTrusted() const { return m_hasTrusted; }
    bool keepReceiving() const { return m_model && m_model->keepReceiving(); }
    void setKeepReceiving(bool on);
    bool startAtLogin() const;
    bool localSend() const { return m_model && m_model->localSend(); }
    void setLocalSend(bool on);
    void setStartAtLogin(bool on);
    QString trustedLine() const { return m_trustedLine; }
    QString footer() const { return m_footer; }
    QString portHint() const { return m_portHint; }
    bool peersEmpty() const { return m_peersEmpty; }
    bool searching() const;
    int searchMs() const { return Timing::ms(30'000); }
    QString inboxHint() const { return m_inboxHint; }
    QStringList problems() const { return m_problems; }
    bool wide() const { return m_wide; }
    void setWide(bool wide);
    bool dark() const;
    QVariantMap scheme() const;
    void setScheme(Scheme scheme);

    RowModel* myDevices() const { return m_myDevices; }
    RowModel* nearby() const { return m_nearby; }
    RowModel* jobs() const { return m_jobs; }
    RowModel* inbox() const { return m_inbox; }
    RowModel* requests() const { return m_requests; }
    RowModel* missed() const { return m_missed; }
    RowModel* texts() const { return m_texts_; }

    // Model operations for the pages.
    Q_INVOKABLE void addDevice(const QString& name);

    // `name` cut in its middle to what a title or a toast shows whole, keeping its extension.
    Q_INVOKABLE QString shortName(const QString& name) const;
    static constexpr int kToastName = 48;
    static constexpr int kTitleName = 56;

    // The catalogue text `key` of the current language with its "%@" filled in order, each
    // argument taken as it is (a "%@" inside a name stays there).
    Q_INVOKABLE QString format(const QString& key, const QStringList& args) const;
    // The counted text of `stem` (see the catalogue's plural forms) with `count` filled in.
    Q_INVOKABLE QString plural(const QString& stem, int count) const;
    // The port to receive on, as typed: empty when it is taken, else why not.
    Q_INVOKABLE QString setPort(const QString& text);
    // This device's addresses as another device would type them, read when asked.
    Q_INVOKABLE QStringList localAddresses() const;
    Q_INVOKABLE void copyText(const QString& text);

    // Adding a device by address: checkAddress reads the key the address shows (reported by
    // addressChecked) and returns empty, or returns why the text is not an address.
    Q_INVOKABLE QString checkAddress(const QString& text);
    Q_INVOKABLE void stopAddressCheck();
    // After the user compared the key: adds the device. False when it could not be kept.
    Q_INVOKABLE bool addDeviceByAddress(const QString& name, const QString& address,
                                        const QString& key);
    // Stops a running transfer, either direction.
    Q_INVOKABLE bool cancelJob(const QString& id);
    // Continues a send that the network cut off, from what the other device kept: the id of
    // the transfer that takes its place, or empty when it cannot.
    Q_INVOKABLE QString resumeJob(const QString& id);
    Q_INVOKABLE void dismissJob(const QString& id);
    Q_INVOKABLE void removeDevice(const QString& name);
    // Sends the local files among `urls` (file URLs or paths) to `device`: a name (of "My
    // devices" or a nearby device), the device that its row stands for, or a key that
    // onlineDevices() gave. False when no file remains or the device is not online.
    Q_INVOKABLE bool sendUrls(const QVariantList& urls, const QString& device);
    // Sends `text` to `device` (as sendUrls() names it). False when the text is empty or too
    // long, or the device is not online.
    Q_INVOKABLE bool sendText(const QString& text, const QString& device);
    // Why `text` cannot be sent (too long), in the current language; empty when it can.
    Q_INVOKABLE QString textProblem(const QString& text) const;
    // Opens the link that the received text `textId` is, on the user's click: nothing opens
    // anything by itself. False when the text is gone or is not one http(s) link.
    Q_INVOKABLE bool openLink(const QString& textId);
    Q_INVOKABLE void dismissText(const QString& textId);
    // Whether `urls` (dragged from a file manager) name at least one local file or folder.
    Q_INVOKABLE bool hasLocalFiles(const QVariantList& urls) const;
    // The devices that can be sent to now, those of "My devices" first: each a label (its name,
    // told apart from another of the same name) and the key that sendUrls() takes.
    Q_INVOKABLE QVariantList onlineDevices() const;
    // A send to a LocalSend device asked for a PIN (pinRequested) or waits for the user's consent
    // to go without encryption (unencryptedConfirmRequested): sent again with the answer. False
    // when the job or its device is gone.
    Q_INVOKABLE bool retryWithPin(const QString& jobId, const QString& pin);
    Q_INVOKABLE bool sendUnencrypted(const QString& jobId);
    // Looks for devices again (ours, and LocalSend's by an announcement).
    Q_INVOKABLE void refreshDevices();
    // Asks the user which device to send `paths` to (files given on the command line).
    void chooseDeviceFor(const QStringList& paths);
    // The title and body of the pending request `requestId` in the current language (its dialog
    // reads them again when the texts change); empty when it is no longer pending.
    Q_INVOKABLE QVariant requestTexts(const QString& requestId) const;
    // Asks again (requestArrived) about every request still waiting for an answer, oldest first:
    // for a window made after they came.
    void replayPendingRequests();
    // Answers the pending request `id`. Does nothing when it is no longer pending.
    Q_INVOKABLE bool respond(const QString& id, panel::qmlenum::Answer::Value answer);
    // Moves a received item to the trash (itemTrashed tells, with an undo); where its file
    // system has no trash, asks first (deleteConfirmRequested) and deleteForever deletes it.
    Q_INVOKABLE void deleteItem(const QString& path);
    Q_INVOKABLE void deleteForever(const QString& path);
    // Brings the item last moved to the trash back; false when it cannot come back.
    Q_INVOKABLE bool undoTrash(const QString& path);
    Q_INVOKABLE void dismissMissed(const QString& requestId);
    Q_INVOKABLE void openItem(const QString& path);
    // Devices that a send to several could not start for (gone offline meanwhile): said in the
    // window and on standard error.
    Q_INVOKABLE void notReached(const QStringList& names);
    // Opens the save folder in the file manager.
    Q_INVOKABLE void openSaveFolder();
    // Hands a received item to the desktop: shown selected in the file manager. A folder without
    // any file is not handed on.
    Q_INVOKABLE bool shareItem(const QString& path);
    Q_INVOKABLE void setDeviceName(const QString& name);
    Q_INVOKABLE void setReceiveMode(panel::qmlenum::ReceiveMode::Value mode);
    Q_INVOKABLE void clearTrusted();
    Q_INVOKABLE void setLang(const QString& code);
    Q_INVOKABLE QColor jobColor(panel::qmlenum::JobState::Value state, const QColor& error) const;

    // The file chooser: the desktop's own (the portal's) where there is one, else the window's
    // (ownChooserRequested). `mode` is "files", "media" or "folder"; `patterns` ("*.jpg") with
    // their `filterName` narrow what is shown. The answer comes as filesChosen or chooseEnded.
    Q_INVOKABLE void chooseFiles(const QString& mode, const QString& title,
                                 const QString& filterName, const QStringList& patterns);
    // Where a chooser opens: the folder used last while it is there, else the home folder.
    Q_INVOKABLE QString startFolder() const;
    // The folder a choice was made in, to open there next time.
    Q_INVOKABLE void rememberFolder(const QString& folder);
    // The folder holding `path` (itself at the root), the home folder, and a path as a file URL,
    // for the window's own chooser.
    Q_INVOKABLE QString parentFolder(const QString& path) const;
    Q_INVOKABLE QString homeFolder() const;
    Q_INVOKABLE QUrl fileUrl(const QString& path) const;
    // A date as the current language writes it, short.
    Q_INVOKABLE QString shortDate(const QDateTime& when) const;
    // The bus the desktop's portal is asked on (the session bus unless set; tests set theirs).
    void setPortalBus(const QDBusConnection& bus);

    // Brings everything shown up to date with the model now (a pending refresh is dropped).
    Q_INVOKABLE void refreshNow();
    bool refreshPending() const { return m_frame.isActive(); }
    int refreshCount() const { return m_refreshCount; }
    // How often the ages of received items and missed requests ("2 min ago") are said anew.
    void setAgeInterval(int ms) { m_ages.setInterval(ms); }

    // The window whose frames pace the refreshes and that a new request alerts.
    void setWindow(QWindow* window);

    bool softwareDrawn() const { return m_softwareDrawn; }
    void setSoftwareDrawn(bool software);
    // Whether an OpenGL renderer string names a software rasterizer.
    static bool isSoftwareRenderer(const QByteArray& glRenderer);

    // The desktop services; tests put recorders here.
    // Opens a file or folder with the desktop's application for it; false when none takes it.
    std::function<bool(const QUrl&)> openUrl;
    std::function<void(const QStringList&)> showItems;
    // Where a new problem is told besides the window (standard error in the app).
    std::function<void(const QString&)> reportProblem;

signals:
    void textsChanged();
    void stateChanged();
    void schemeChanged();
    void drawingChanged();
    // After every refresh.
    void refreshed();
    // A new incoming request to ask about: requestId, title, body, hasKey, and trustable (false
    // for an unverified LocalSend device, which "Always accept" cannot trust).
    void requestArrived(const QVariantMap& request);
    // A LocalSend receiver wants a PIN for the send `jobId`: jobId, title, body, and wrong (the
    // PIN given was not taken).
    void pinRequested(const QVariantMap& request);
    // The send `jobId` goes to a LocalSend device without encryption: jobId, title, body and
    // action (the button's text) of the question whether to send anyway.
    void unencryptedConfirmRequested(const QVariantMap& request);
    // The window asks which device to send `urls` to.
    void sendChooserRequested(const QVariantList& urls);
    // The request is no longer pending; its dialog closes.
    void requestEnded(const QString& requestId);
    // A received item went to the trash: `text` says so, and undoTrash(path) brings it back.
    void itemTrashed(const QString& path, const QString& text);
    // Something the user asked for could not be done: `text` says what (also on standard error).
    void noteShown(const QString& text);
    // The item cannot go to a trash: the window asks whether to delete it for good.
    void deleteConfirmRequested(const QString& path, const QString& title, const QString& body);
    // The outcome of checkAddress: address (as kept), key and keyText (grouped) when the device
    // answered, else error; known: the name of a device of the list with that key already.
    void addressChecked(const QVariantMap& result);
    // What the file chooser gave (file URLs), or that it ended with nothing chosen.
    void filesChosen(const QVariantList& urls);
    void chooseEnded();
    // No desktop chooser answered: the window draws its own, for `mode`, opening in `folder`.
    void ownChooserRequested(const QString& mode, const QString& folder);

private:
    void modelChanged();
    void problemsChanged();
    void refresh();
    const InboxItem* findItem(const QString& path) const;
    void askAbout(const IncomingRequest& request);
    void askAboutSend(const QString& id, const std::optional<TransferError>& error);

    QPointer<AppModel> m_model;
    QPointer<QWindow> m_window;
    QTimer m_frame;
    int m_frameMs = 16;
    QTimer m_ages;
    QElapsedTimer m_sinceRefresh;  // since the last refresh
    bool m_softwareDrawn = false;
    SystemScheme* m_systemScheme = nullptr;
    Scheme m_scheme = Scheme::system;
    int m_refreshCount = 0;

    QVariantMap m_texts;
    QString m_lang;
    QString m_deviceLine;
    QString m_deviceName;
    qmlenum::ReceiveMode::Value m_receiveMode = qmlenum::ReceiveMode::Everyone;
    int m_port = 0;
    QString m_deviceKey;
    QPointer<KeyProbe> m_addressCheck;
    PortalChooser* m_portal = nullptr;
    QString m_choosing;  // the chooser's mode while the portal is asked
    bool m_hasTrusted = false;
    // As last refreshed: its default follows the status area, so it changes without a toggle.
    bool m_keepReceiving = false;
    QString m_trustedLine;
    QString m_footer;
    QString m_portHint;
    bool m_peersEmpty = true;
    QString m_inboxHint;
    QStringList m_problems;
    QList<Problem> m_reported;  // problems already told through reportProblem
    bool m_wide = false;
    int m_inboxCount = 0;

    RowModel* m_myDevices;
    RowModel* m_nearby;
    RowModel* m_jobs;
    RowModel* m_inbox;
    RowModel* m_requests;
    RowModel* m_missed;
    RowModel* m_texts_;
    // Items moved to the trash from here, by their path: what to bring back on undo.
    QHash<QString, QPair<InboxItem, QString>> m_trashed;
};

}  // namespace panel
