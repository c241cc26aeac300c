#pragma once
// The application core: the whole state of the running app in one observable model.

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QPair>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "discovery.h"
#include "protocol/wire.h"

class Identity;
class OutgoingTransfer;
class TransferServer;
class QTimer;

enum class ReceiveMode { everyone, known, off };
QString receiveModeName(ReceiveMode mode);

enum class JobState { running, done, failed };

struct TransferJob {
    QString id;
    QString title;
    QString peerName;
    bool outgoing = false;
    double progress = 0.0;
    JobState state = JobState::running;
    std::optional<TransferError> error;
};

// Something that keeps part of the app from working, shown until it is mended.
struct Problem {
    enum class Kind {
        settings,    // the settings store cannot be read or written; detail: its file
        saveFolder,  // the save folder cannot be made; detail: its path
        listening,   // no port to receive on; detail: the system's reason
        advertising  // this device is not announced on the network; detail: the reason
    };
    Kind kind;
    QString detail;
    bool operator==(const Problem&) const = default;
};

// A pending question to the user about one incoming transfer. Its answer completes at most once.
class IncomingRequest {
public:
    IncomingRequest(QString id, QString from, std::optional<QString> senderKey, QString name,
                    int fileCount, qint64 size);
    QString id;
    QString from;
    std::optional<QString> senderKey;
    QString name;
    int fileCount;
    qint64 size;

    bool answered() const { return m_answered; }
    // Completes the answer once; later calls do nothing.
    void complete(bool accept);
    // Called with the answer when it completes.
    std::function<void(bool)> onAnswer;

private:
    bool m_answered = false;
};
using RequestPtr = std::shared_ptr<IncomingRequest>;

struct InboxItem {
    QString path;
    QString from;
    QDateTime modified;
    qint64 size = 0;
    bool isDir = false;
};

// Byte counts in decimal units: "999 B", "1.5 KB", "13 KB", "1000 KB", "2.5 GB".
QString formatBytes(qint64 bytes);

// Insertion-ordered string map with compact JSON text in that order.
class OrderedMap {
public:
    const QList<QPair<QString, QString>>& entries() const { return m_entries; }
    std::optional<QString> value(const QString& key) const;
    void set(const QString& key, const QString& value);  // replaces in place or appends
    QStringList keys() const;
    bool isEmpty() const { return m_entries.isEmpty(); }
    int size() const { return m_entries.size(); }
    void clear() { m_entries.clear(); }
    QString toJson() const;
    // A JSON object whose values are all strings, keys in text order; nullopt otherwise.
    static std::optional<OrderedMap> fromJson(const QString& text);
    bool operator==(const OrderedMap&) const = default;

private:
    QList<QPair<QString, QString>> m_entries;
};

// What the model needs from the platform. Tests and the app give their own.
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
    virtual std::unique_ptr<DnsSd::Backend> dnssdBackend();
    // A new incoming request wants the user's attention.
    virtual void heavyPulse() {}
    // A receipt finished.
    virtual void mediumPulse() {}
    // A line of diagnostic output.
    virtual void debugLine(const QString& line);
};

class AppModel : public QObject {
    Q_OBJECT
public:
    explicit AppModel(std::shared_ptr<Platform> platform = nullptr, QObject* parent = nullptr);
    ~AppModel() override;

    // Start-up. A step that fails is recorded in problems() and start-up goes on with what does
    // not depend on it; returns false when anything failed.
    bool start();
    void setDeviceName(const QString& name);
    void setLang(const QString& code);
    void setReceiveMode(ReceiveMode mode);

    // Jobs and requests. sendPaths returns the new job's id (empty when nothing is sent).
    QString sendPaths(const QStringList& paths, const Peer& peer);
    void respond(const RequestPtr& request, bool accept, bool always);
    // Stops a running job, either direction; it ends as failed with the code cancelled. False
    // when no such job runs.
    bool cancelJob(const QString& id);

    // Received files.
    void deleteItem(const InboxItem& item);

    // Devices and trust.
    QList<Peer> nearbyPeers() const;
    void addDevice(const QString& name);
    void removeDevice(const QString& name);
    void clearTrusted();
    QString trustedDisplay() const;
    std::optional<QString> deviceKey() const;

    // Fields (read-only outside the model).
    const QList<Peer>& peers() const { return m_peers; }
    const QStringList& myDevices() const { return m_myDevices; }
    const QList<TransferJob>& jobs() const { return m_jobs; }
    const QList<InboxItem>& inbox() const { return m_inbox; }
    const QList<RequestPtr>& requests() const { return m_requests; }
    ReceiveMode receiveMode() const { return m_receiveMode; }
    const QStringList& trusted() const { return m_trusted; }
    const OrderedMap& trustedNames() const { return m_trustedNames; }
    const OrderedMap& knownKeys() const { return m_knownKeys; }
    const std::shared_ptr<Identity>& identity() const { return m_identity; }
    const QString& deviceName() const { return m_deviceName; }
    const QString& serviceName() const { return m_serviceName; }
    quint16 port() const { return m_port; }
    const QString& saveDir() const { return m_saveDir; }
    Discovery* discovery() const { return m_discovery; }
    TransferServer* server() const { return m_server; }
    const QMap<QString, QString>& incomingSenders() const { return m_incomingSenders; }
    bool started() const { return m_started; }
    const QList<Problem>& problems() const { return m_problems; }

    static constexpr int kInboxLimit = 40;
    static constexpr int kMaxPendingRequests = 3;

signals:
    // The model changed; every view rebuilds from it.
    void changed();
    // Events, each beside a change: a request waits for an answer; a receipt put items at the
    // top of the inbox; a job ended (error none when it ended well); the problems changed.
    void requestAdded(const RequestPtr& request);
    // The request is no longer pending: answered, timed out, or its sender went away.
    void requestEnded(const QString& requestId);
    void itemsReceived(const QString& jobId, const QStringList& paths, const QString& from);
    void jobFinished(const QString& id, const std::optional<TransferError>& error);
    void problemsChanged();

private:
    void notify() { emit changed(); }
    bool _startServer(QString* error = nullptr);
    QString _defaultName() const;
    bool _refreshInbox();
    void addReceived(const QStringList& paths, const QString& from);
    TransferJob* _job(const QString& id);
    void _setState(const QString& id, JobState state,
                   std::optional<TransferError> error = std::nullopt);
    void setProblem(Problem::Kind kind, const QString& detail);
    void clearProblem(Problem::Kind kind);
    QString newId();

    // Server callbacks.
    void ask(const FileHeader& header, const std::optional<QString>& senderKey,
             std::function<void(bool)> answer);
    void onStart(const QString& id, const FileHeader& header);
    void onProgress(const QString& id, double fraction);
    void onDone(const QString& id, const std::optional<QStringList>& paths,
                const std::optional<TransferError>& error);

    // Settings writes: false when the store reports a failure (the operation then stops).
    bool writeString(const QString& key, const QString& value) { return write(key, value); }
    bool writeList(const QString& key, const QStringList& value) { return write(key, value); }
    bool write(const QString& key, const QVariant& value);

    std::shared_ptr<Platform> m_platform;
    QList<Peer> m_peers;
    QStringList m_myDevices;
    QList<TransferJob> m_jobs;
    QList<InboxItem> m_inbox;
    QList<RequestPtr> m_requests;
    ReceiveMode m_receiveMode = ReceiveMode::everyone;
    QStringList m_trusted;
    OrderedMap m_trustedNames;
    OrderedMap m_knownKeys;
    std::shared_ptr<Identity> m_identity;
    QString m_deviceName;
    QString m_serviceName;
    quint16 m_port = 0;
    QString m_saveDir;
    Discovery* m_discovery = nullptr;
    TransferServer* m_server = nullptr;
    QMap<QString, QString> m_incomingSenders;
    std::unique_ptr<QSettings> m_settingsStore;
    bool m_started = false;
    qint64 m_lastId = 0;
    QList<Problem> m_problems;
    QHash<QString, QPointer<OutgoingTransfer>> m_sends;  // running sends by job id
};

Q_DECLARE_METATYPE(RequestPtr)
Q_DECLARE_METATYPE(std::optional<TransferError>)
