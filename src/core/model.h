#pragma once
// The application core: the whole state of the running app in one observable model. The model
// is a thin front over its rooms (settings, trust, inbox, transfers, discovery and the transfer
// server); views read it and call its operations, and it notifies them after every change.

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "core/addressbook.h"
#include "core/discovery.h"
#include "core/inbox.h"
#include "core/localsendfinder.h"
#include "core/senders.h"
#include "core/settingsstore.h"
#include "core/transfers.h"
#include "core/truststore.h"
#include "protocol/server.h"
#include "protocol/wire.h"

class Identity;
class KeyProbe;
class QFileSystemWatcher;

// Something that keeps part of the app from working, shown until it is mended.
struct Problem {
    enum class Kind {
        settings,     // the settings store cannot be read or written; detail: its file
        saveFolder,   // the save folder cannot be made; detail: its path
        listening,    // no port to receive on; detail: the system's reason
        advertising,  // this device is not announced on the network; detail: the reason
        portMoved,    // the port this device keeps is used by another program, so it receives
                      // on another one for now; detail: the two ports, "kept in-use"
        elsewhere,    // the command line receives as this device, so this copy does not
        localSendPortMoved,  // another program (LocalSend itself, perhaps) holds LocalSend's
                             // port: LocalSend devices reach this one on the next free one;
                             // detail: the two ports, "usual in-use"
        localSend,           // LocalSend devices can neither find this one nor send to it;
                             // detail: the system's reason
    };
    Kind kind;
    QString detail;
    bool operator==(const Problem&) const = default;
};

// What the model needs from the platform. The app, the command line and the tests give their
// own.
class Platform {
public:
    virtual ~Platform() = default;
    // The key-value store ($XDG_CONFIG_HOME/Tidewright/Tidewright.conf by default).
    virtual std::unique_ptr<QSettings> openSettings();
    // The user's downloads folder; nullopt where the platform has none.
    virtual std::optional<QString> downloadsFolder();
    virtual QString documentsFolder();
    virtual QString appSupportFolder();
    virtual QString hostName();
    // The port to listen on when none is remembered; 0 lets the system pick.
    virtual quint16 firstPort();
    // DNS-SD: the system's service for the app and the command line, a fake for tests.
    virtual std::unique_ptr<DnsSd::Backend> dnssdBackend() = 0;
    // A new incoming request wants the user's attention.
    virtual void heavyPulse() {}
    // A receipt finished.
    virtual void mediumPulse() {}
    // A line of diagnostic output.
    virtual void debugLine(const QString& line);
    // LocalSend's discovery: the beacon on the network for the app and the command line, a fake
    // for tests. None (the default) leaves LocalSend out: no server, no devices.
    virtual std::unique_ptr<LocalSendFinder> localSendFinder(std::shared_ptr<Identity> identity);
    // The port that LocalSend devices send to; 0 lets the system pick.
    virtual quint16 localSendPort() { return LocalSend::kPort; }
};

// What the user chose for one send to a LocalSend device: the PIN its receiver asked for, and
// whether it may go without encryption (to a device whose encryption is off).
struct SendChoices {
    std::optional<QString> pin;
    bool unencrypted = false;
};

// A text (a note, a link) that another device sent, kept in sight until the user dismisses it.
struct ReceivedText {
    QString id;
    QString from;
    QString text;
    QDateTime at;
    bool operator==(const ReceivedText&) const = default;
};

// The link that `text` is when, without the blanks around it, it is one http:// or https://
// address and nothing else; nullopt otherwise. Such a text may be offered to be opened, never
// opened by itself.
std::optional<QUrl> singleLink(const QString& text);

class AppModel : public QObject {
    Q_OBJECT
public:
    explicit AppModel(std::shared_ptr<Platform> platform, QObject* parent = nullptr);
    ~AppModel() override;

    // Start-up. A step that fails is recorded in problems() and start-up goes on with what does
    // not depend on it; returns false when anything failed. Without `receive` nothing listens
    // or is advertised, whatever the receiving mode (a command that only looks or sends).
    bool start(bool receive = true);
    void setDeviceName(const QString& name);
    void setLang(const QString& code);
    // Whether closing the window leaves the app running and receiving: the user's choice once
    // made (and stored), else the default.
    bool keepReceiving() const;
    void setKeepReceiving(bool on);
    // The folder the file chooser opened in last (to open there again); empty until one was used.
    QString lastFolder() const;
    void setLastFolder(const QString& path);
    // What keepReceiving() is while the user has not chosen: off, unless the desktop has a status
    // area whose icon brings the window back. Notifies when that changes keepReceiving().
    void setKeepReceivingDefault(bool on);
    void setReceiveMode(ReceiveMode mode);
    // Whether this device talks to LocalSend devices (phones, Windows, macOS): finds them,
    // announces itself to them and receives from them as the receiving mode says. On unless the
    // user switched it off (settings key "localSend"); off, none is listed and nothing of
    // LocalSend's runs.
    static inline const QString kLocalSendKey = QStringLiteral("localSend");
    bool localSend() const;
    void setLocalSend(bool on);
    // While the command line receives as this device (the background service), this copy
    // neither listens nor announces itself, whatever its mode, and says why; once it has
    // ended, receiving starts as the mode says.
    void setReceivingElsewhere(bool elsewhere);
    bool receivingElsewhere() const { return m_elsewhere; }
    // Asked whenever receiving is about to start (start-up, a mode that receives): whether the
    // command line receives as this device now. Unset: never.
    std::function<bool()> otherReceiver;
    // Fixes the port to listen on from now on. While receiving, the device moves to it at once
    // (running transfers go on) and is announced there; a port that something else holds
    // changes nothing. While not receiving, the port is kept for when receiving starts.
    enum class PortChange { done, invalid, taken, failed, notSaved };
    static constexpr int kMinUserPort = 1024;
    PortChange setPort(int port);
    // The port the user chose or the device first listened on; nullopt before the first start.
    std::optional<quint16> preferredPort() const;

    // Jobs and requests. sendPaths returns the new job's id (empty when nothing is sent).
    QString sendPaths(const QStringList& paths, const Peer& peer, const SendChoices& choices = {});
    // Sends a text: in the header to a device that takes texts, as a file "Text <date>.txt" to
    // any other. A text longer than Ext::kMaxTextBytes ends the job at once (textTooLong).
    QString sendText(const QString& text, const Peer& peer, const SendChoices& choices = {});
    // Sends again what a failed send to a LocalSend device sent, to the same device, with the
    // PIN or the consent that its failure asked for. The new job's id; empty when there is no
    // such job or the device is not there.
    QString retryJob(const QString& id, const SendChoices& choices);
    // Whether the user agreed that what goes to this LocalSend device without encryption could
    // be read by anyone on the network; asked once per device (kept by its fingerprint).
    bool unencryptedAllowed(const Peer& peer) const;
    void allowUnencrypted(const Peer& peer);
    static inline const QString kPlainAllowedKey = QStringLiteral("localSendUnencrypted");
    // Where each LocalSend device of "My devices" was last found ("host:port"), by its name.
    static inline const QString kLocalSendAddresses = QStringLiteral("localSendAddresses");
    std::optional<QString> localSendAddress(const QString& name) const;
    // Looks for devices again: our own by DNS-SD, and LocalSend's by an announcement, which
    // they answer.
    void refreshDevices();
    // Finds LocalSend devices in a model started without receiving (a command that lists or
    // sends by name): this device announces itself to them once, so that they answer.
    void findLocalSend();
    void respond(const RequestPtr& request, bool accept, bool always);
    // Stops a running job, either direction; it ends as failed with the code cancelled. False
    // when no such job runs.
    bool cancelJob(const QString& id);
    // Sends again what a send that the network cut off was sending, to the same device, which
    // continues from what it kept. The new job's id; empty when the job cannot be resumed (not
    // such a job, or the device is not online).
    QString resumeJob(const QString& id);
    // Takes an ended job off the list (a failed one stays there until then).
    void dismissJob(const QString& id) { m_transfers->dismiss(id); }
    // A request from a sender accepted this recently, for a transfer that continues one cut off
    // earlier, is taken without asking again.
    static constexpr qint64 kResumeWithoutAskingMs = 24LL * 3600 * 1000;

    // Received files. Deleting moves an item to the desktop's trash (its place there, nullopt
    // where its file system has none: nothing happened then); deleteItem deletes it for good.
    std::optional<QString> trashItem(const InboxItem& item);
    bool restoreItem(const InboxItem& item, const QString& inTrash);
    void deleteItem(const InboxItem& item);

    // Devices and trust.
    // The device a name stands for now. Several devices may show one name (host names such as
    // "ubuntu" are everywhere): the one whose key is pinned for the name is it; without a pin,
    // or when none of them shows the pinned key, a single device of that name is it. Ambiguous
    // when several devices of the name remain and none is picked out by the pin: `peer` is then
    // the first of them where no key is pinned, none where one is (the pinned device is not
    // there).
    struct NameMatch {
        std::optional<Peer> peer;
        bool ambiguous = false;
    };
    NameMatch peerForName(const QString& name) const;
    // The found devices that no entry of "My devices" stands for.
    QList<Peer> nearbyPeers() const;
    void addDevice(const QString& name);
    // Adds a device that discovery does not find, as the user confirmed it after a KeyProbe of
    // `address`: under `name` in "My devices", with `address` kept and `key` pinned. Online
    // while its address answers; shown once when discovery finds the same key too. False when
    // the name is empty or the settings could not be written.
    bool addDeviceByAddress(const QString& name, const QString& address, const QString& key);
    const AddressBook& addressBook() const { return *m_addressBook; }
    // A device is its key, whatever it calls itself: one that discovery finds under a new name
    // with the key pinned (or trusted) under an old one keeps its place in "My devices", its pin
    // and its trust, under the new name, once a TLS handshake proved the key. Names the user gave
    // a device added by address stay. The name it had, for a while after (TrustStore).
    std::optional<QString> formerName(const QString& deviceName) const;
    // What the device that was called `former` is called now, while its rename is recent (a
    // name typed from memory still reaches it); nullopt when `former` is pinned itself.
    std::optional<QString> renamedFrom(const QString& former) const {
        return m_trust.renamedFrom(former, QDateTime::currentDateTime());
    }
    void removeDevice(const QString& name);
    void clearTrusted();
    QString trustedDisplay() const { return m_trust.display(); }
    std::optional<QString> deviceKey() const;

    // Fields (read-only outside the model).
    const QList<Peer>& peers() const { return m_peers; }
    const QStringList& myDevices() const { return m_myDevices; }
    const QList<TransferJob>& jobs() const { return m_transfers->jobs(); }
    const QList<InboxItem>& inbox() const { return m_inbox.items(); }
    // Texts received, newest first, at most kTextsKept. They are kept in textsFile() (the
    // owner's alone) until dismissed, so a restart keeps them in sight.
    const QList<ReceivedText>& receivedTexts() const { return m_texts; }
    void dismissText(const QString& id);
    static constexpr int kTextsKept = 20;
    QString textsFile() const;
    const QList<RequestPtr>& requests() const { return m_transfers->requests(); }
    const QList<MissedRequest>& missedRequests() const { return m_transfers->missed(); }
    void dismissMissed(const QString& requestId) { m_transfers->dismissMissed(requestId); }
    ReceiveMode receiveMode() const { return m_receiveMode; }
    const QStringList& trusted() const { return m_trust.trusted(); }
    const OrderedMap& trustedNames() const { return m_trust.trustedNames(); }
    const OrderedMap& knownKeys() const { return m_trust.knownKeys(); }
    const std::shared_ptr<Identity>& identity() const { return m_identity; }
    const QString& deviceName() const { return m_deviceName; }
    const QString& serviceName() const { return m_serviceName; }
    quint16 port() const { return m_port; }
    const QString& saveDir() const { return m_saveDir; }
    Discovery* discovery() const { return m_discovery; }
    TransferServer* server() const { return m_server; }
    // Receiving from LocalSend devices (null while it does not) and finding them.
    LocalSend::Server* localSendServer() const { return m_lsServer; }
    LocalSendFinder* localSendFinder() const { return m_lsFinder.get(); }
    const QMap<QString, QString>& incomingSenders() const { return m_incomingSenders; }
    bool started() const { return m_started; }
    const QList<Problem>& problems() const { return m_problems; }

    static constexpr int kInboxLimit = Inbox::kLimit;
    // Where the senders of received items are kept, in the app's own data folder.
    QString sendersFile() const;
    static constexpr int kMaxPendingRequests = Transfers::kMaxPendingRequests;

signals:
    // Receiving elsewhere began or ended (see setReceivingElsewhere).
    void receivingElsewhereChanged(bool elsewhere);
    // The model changed; every view rebuilds from it.
    void changed();
    // Events, each beside a change: a request waits for an answer, and is no longer pending
    // (answered, timed out, or its sender went away); a receipt put items at the top of the
    // inbox; a job ended (error none when it ended well); the problems changed.
    void requestAdded(const RequestPtr& request);
    void requestEnded(const QString& requestId);
    // A request ended without an answer (before requestEnded tells that it is no longer pending).
    void requestMissed(const MissedRequest& missed);
    void itemsReceived(const QString& jobId, const QStringList& paths, const QString& from);
    // A text arrived; it is at the top of receivedTexts().
    void textReceived(const ReceivedText& text);
    void jobFinished(const QString& id, const std::optional<TransferError>& error);
    void problemsChanged();

private:
    void notify() { emit changed(); }
    bool _startServer();
    TransferServer* _newServer();
    QString _defaultName() const;
    void setProblem(Problem::Kind kind, const QString& detail);
    // Neither listening nor announced; transfers under way go on.
    void stopServing();
    void clearProblem(Problem::Kind kind);
    void mergePeers();
    void checkRenames();
    void followRename(const QString& key, const QString& name);
    void loadMyDevices();
    // Starts or stops what LocalSend needs, as the setting, the receiving mode and start-up say.
    void followLocalSend();
    bool startLocalSendServer();
    void stopLocalSendServer();
    std::optional<LocalSend::DeviceInfo> ownLocalSendInfo() const;
    void keepLocalSendAddress(const QString& name, const Peer& peer);
    void checkLocalSendAddresses();
    // A send's job follows it (its size, whether it waits for the receiver's user); it ends
    // well with `pin` pinned for the device's name where one is to be pinned.
    void follow(const QString& id, OutgoingTransfer* send, bool waiting);
    void delivered(const QString& id, const std::optional<QString>& pin, const QString& peerName);
    void localSendSeen(const LocalSendFinder::Device& device);
    void askLocalSend(const LocalSend::Offer& offer, const TransferServer::Answer& answer);
    // Answers by the receiving rules (trusted, or the mode refuses); false when the user is to
    // be asked, which askUser() does.
    bool answeredByRule(const std::optional<QString>& senderKey,
                        const TransferServer::Answer& answer);
    void askUser(const FileHeader& header, const std::optional<QString>& senderKey,
                 const TransferServer::Answer& answer, double alreadyHere,
                 const std::optional<QString>& localSendFingerprint = std::nullopt);
    void localSendText(const LocalSend::Offer& offer, const QString& text);
    QString startLocalSend(const QString& id, const QStringList& paths,
                           const std::optional<QString>& text, const Peer& peer,
                           const std::optional<QString>& expected, bool pinAfter,
                           const SendChoices& choices);
    void watchSettings();
    void watchSaveFolder();
    void reloadShared();
    void loadTexts();
    void saveTexts();

    // Server callbacks.
    void ask(const FileHeader& header, const std::optional<QString>& senderKey,
             const TransferServer::Answer& answer);
    void onStart(const QString& id, const FileHeader& header);
    void onRefused(const FileHeader& header, const std::optional<QString>& senderKey,
                   const TransferError& why);
    void onDone(const QString& id, const std::optional<QStringList>& paths,
                const std::optional<TransferError>& error);
    QString startSend(const QStringList& paths, const std::optional<QString>& text,
                      const Peer& peer, const SendChoices& choices);

    std::shared_ptr<Platform> m_platform;
    SettingsStore m_settings;
    TrustStore m_trust;
    Inbox m_inbox;
    SenderLog m_senders;
    Transfers* m_transfers;
    QList<Peer> m_peers;       // what discovery finds, merged with the address book
    QList<Peer> m_discovered;  // what discovery finds
    AddressBook* m_addressBook;
    QStringList m_myDevices;
    ReceiveMode m_receiveMode = ReceiveMode::everyone;
    bool m_elsewhere = false;
    bool m_keepReceivingDefault = false;
    std::shared_ptr<Identity> m_identity;
    QString m_deviceName;
    QString m_serviceName;
    quint16 m_port = 0;
    QString m_saveDir;
    Discovery* m_discovery = nullptr;
    TransferServer* m_server = nullptr;
    QMap<QString, QString> m_incomingSenders;
    QMap<QString, QString> m_incomingTexts;  // texts being received, by job id
    QList<ReceivedText> m_texts;
    bool m_started = false;
    QList<Problem> m_problems;
    // Changes another process makes to the settings file; read once it has been quiet this long.
    static constexpr int kSettingsSettleMs = 100;
    QFileSystemWatcher* m_settingsWatch = nullptr;
    // Handshakes that check the key of a device found under a new name, by key; and the name
    // each key was last checked under without success, so that it is not checked again and again.
    QMap<QString, QPointer<KeyProbe>> m_renameProbes;
    QMap<QString, QString> m_renameFailed;
    QTimer m_settingsSettle;
    // The save folder, for items that another program deletes or moves away: looked at once its
    // changes have been quiet this long (a receipt changes it many times).
    static constexpr int kSaveFolderSettleMs = 300;
    QFileSystemWatcher* m_saveFolderWatch = nullptr;
    QTimer m_saveFolderSettle;
    bool m_lookingOnly = false;  // findLocalSend() without receiving
    std::unique_ptr<LocalSendFinder> m_lsFinder;
    LocalSend::Server* m_lsServer = nullptr;
    QMap<QString, Peer> m_lsPeers;  // LocalSend devices found, by fingerprint
    // Keys that discovery found copies of this app under: such a device heard of through
    // LocalSend too is reached by our own protocol, and listed once.
    QSet<QString> m_ourKeys;
    QSet<QString> m_lsIncoming;  // receipts from LocalSend devices, by job id
    QTimer m_lsCheck;            // asks My devices at their last address
};
