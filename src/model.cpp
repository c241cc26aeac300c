/*
 * Holds the application's state and connects settings, device discovery, sending and receiving.
 * start() loads the settings in steps that build on one another, hooks up the discovery callbacks,
 * and then starts the server and browsing. Sends begin in sendPaths() and receipts in onStart();
 * both become entries in m_jobs that onProgress() updates and _setState() ends and later removes
 * by id. An incoming transfer passes through ask(), which answers at once or queues a request that
 * the user or a timer completes. Setters change memory first and then go through write(), which
 * also raises or clears the settings problem.
 */
#include "model.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>
#include <algorithm>
#include <filesystem>

#include "dnssd/avahi.h"
#include "identity.h"
#include "l10n.h"
#include "protocol/names.h"
#include "protocol/sender.h"
#include "protocol/server.h"
#include "timing.h"

namespace {

const QString kLang = QStringLiteral("lang");
const QString kDeviceName = QStringLiteral("deviceName");
const QString kReceiveMode = QStringLiteral("receiveMode");
const QString kTrusted = QStringLiteral("trusted");
const QString kTrustedNames = QStringLiteral("trustedNames");
const QString kKnownKeys = QStringLiteral("knownKeys");
const QString kMyDevices = QStringLiteral("myDevices");

constexpr int kRequestTimeoutMs = 60000;
constexpr int kDoneLingerMs = 3000;
constexpr int kFailedLingerMs = 8000;

// A JSON string literal for `text`.
QString jsonString(const QString& text) {
    // Serialises a one-element array and cuts off its brackets, so the escaping is Qt's own: ["a"]
    // becomes "a" with its quotes.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// Reads one JSON string token starting at text[pos] == '"'; moves pos past it.
std::optional<QString> readJsonString(const QString& text, qsizetype& pos) {
    if (pos >= text.size() || text[pos] != u'"') return std::nullopt;
    qsizetype end = pos + 1;
    while (end < text.size() && text[end] != u'"') {
        if (text[end] == u'\\') ++end;
        ++end;
    }
    // Reached when no closing quote was found, also when a final backslash pushed `end` past the
    // text; `pos` has not moved then.
    if (end >= text.size()) return std::nullopt;
    const QString token = text.mid(pos, end - pos + 1);
    pos = end + 1;
    const QJsonDocument doc = QJsonDocument::fromJson(("[" + token + "]").toUtf8());
    if (!doc.isArray() || doc.array().size() != 1 || !doc.array().at(0).isString())
        return std::nullopt;
    return doc.array().at(0).toString();
}

void skipSpace(const QString& text, qsizetype& pos) {
    while (pos < text.size() &&
           (text[pos] == u' ' || text[pos] == u'\t' || text[pos] == u'\n' || text[pos] == u'\r'))
        ++pos;
}

}  // namespace

// These names are what is written to the settings, and start() compares the stored text with them,
// so a changed name would no longer match settings saved earlier.
QString receiveModeName(ReceiveMode mode) {
    switch (mode) {
        case ReceiveMode::everyone: return QStringLiteral("everyone");
        case ReceiveMode::known: return QStringLiteral("known");
        case ReceiveMode::off: return QStringLiteral("off");
    }
    return QStringLiteral("everyone");
}

// ---------------------------------------------------------------------------------------------
// IncomingRequest

IncomingRequest::IncomingRequest(QString id, QString from, std::optional<QString> senderKey,
                                 QString name, int fileCount, qint64 size)
    : id(std::move(id)),
      from(std::move(from)),
      senderKey(std::move(senderKey)),
      name(std::move(name)),
      fileCount(fileCount),
      size(size) {}

void IncomingRequest::complete(bool accept) {
    if (m_answered) return;
    // Set before the callback runs, so that a complete() made from inside it returns at once.
    m_answered = true;
    if (onAnswer) {
        // Moved to a local because the callback may drop the last reference to this request; the
        // closure then lives until the call returns, and no member is touched after it.
        auto callback = std::move(onAnswer);
        onAnswer = nullptr;
        callback(accept);
    }
}

// ---------------------------------------------------------------------------------------------
// formatBytes

QString formatBytes(qint64 bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    int index = 0;
    double value = static_cast<double>(bytes);
    // Stays equal to 1000 to the power of `index`, the exact counterpart of the repeated division
    // of `value`, which is only used to pick the unit and the format.
    __int128 divisor = 1;
    // The limit on `index` keeps TB as the largest unit, so 5,000,000,000,000,000 bytes give "5000
    // TB".
    while (value >= 1000 && index < 4) {
        value /= 1000;
        ++index;
        divisor *= 1000;
    }
    if (index == 0) return QString::number(bytes) + QStringLiteral(" B");
    // Round in integers so that ties (12.5, 1.25) always go to the larger result.
    const __int128 b = bytes;
    // Below ten units one decimal is shown. For 1250 bytes the divisor is 1000, so tenths = (25000
    // + 1000) / 2000 = 13 and the text is "1.3 KB". The 128-bit type keeps the factor of 20 from
    // overflowing for large sizes.
    if (value < 10) {
        const qint64 tenths = static_cast<qint64>((b * 20 + divisor) / (divisor * 2));
        return QStringLiteral("%1.%2 %3")
            .arg(tenths / 10)
            .arg(tenths % 10)
            .arg(QLatin1String(units[index]));
    }
    // The same half-up rounding without a decimal: 12500 bytes give (25000 + 1000) / 2000 = 13,
    // shown as "13 KB".
    const qint64 whole = static_cast<qint64>((b * 2 + divisor) / (divisor * 2));
    return QStringLiteral("%1 %2").arg(whole).arg(QLatin1String(units[index]));
}

// ---------------------------------------------------------------------------------------------
// OrderedMap

std::optional<QString> OrderedMap::value(const QString& key) const {
    for (const auto& [k, v] : m_entries)
        if (k == key) return v;
    return std::nullopt;
}

void OrderedMap::set(const QString& key, const QString& value) {
    // A linear search keeps the keys unique, and replacing in place means that an updated key does
    // not move to the end.
    for (auto& entry : m_entries) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    m_entries.append({key, value});
}

QStringList OrderedMap::keys() const {
    QStringList result;
    for (const auto& entry : m_entries) result.append(entry.first);
    return result;
}

QString OrderedMap::toJson() const {
    QString text = QStringLiteral("{");
    bool first = true;
    for (const auto& [k, v] : m_entries) {
        if (!first) text += u',';
        first = false;
        text += jsonString(k) + u':' + jsonString(v);
    }
    return text + u'}';
}

std::optional<OrderedMap> OrderedMap::fromJson(const QString& text) {
    // Validate with the real parser, then walk the text again for the key order.
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject object = doc.object();
    // One value that is not a string rejects the whole text, so callers get either a complete map
    // or nullopt, not a part of one.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!it.value().isString()) return std::nullopt;

    OrderedMap map;
    qsizetype pos = 0;
    skipSpace(text, pos);
    if (pos >= text.size() || text[pos] != u'{') return std::nullopt;
    ++pos;
    skipSpace(text, pos);
    if (pos < text.size() && text[pos] == u'}') return map;
    while (pos < text.size()) {
        skipSpace(text, pos);
        const auto key = readJsonString(text, pos);
        if (!key) return std::nullopt;
        skipSpace(text, pos);
        if (pos >= text.size() || text[pos] != u':') return std::nullopt;
        ++pos;
        skipSpace(text, pos);
        const auto value = readJsonString(text, pos);
        if (!value) return std::nullopt;
        map.set(*key, object.value(*key).toString());  // a repeated key keeps the parser's value
        skipSpace(text, pos);
        // The parser has already refused malformed text such as a trailing comma, so this walk
        // only has to tell "another pair" from "the end".
        if (pos < text.size() && text[pos] == u',') {
            ++pos;
            continue;
        }
        if (pos < text.size() && text[pos] == u'}') return map;
        return std::nullopt;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Platform defaults

std::unique_ptr<QSettings> Platform::openSettings() {
    return std::make_unique<QSettings>(QStringLiteral("Tidewright"), QStringLiteral("Tidewright"));
}

std::optional<QString> Platform::downloadsFolder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Qt reports an unknown location as an empty string; nullopt makes start() fall back to the
    // documents folder and, if that is empty too, to the home folder.
    if (folder.isEmpty()) return std::nullopt;
    return folder;
}

QString Platform::documentsFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

QString Platform::appSupportFolder() {
    // $XDG_DATA_HOME/Tidewright/Tidewright, whatever the application object says.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Tidewright/Tidewright");
}

QString Platform::hostName() { return QSysInfo::machineHostName(); }

std::unique_ptr<DnsSd::Backend> Platform::dnssdBackend() {
    return std::make_unique<DnsSd::AvahiBackend>();
}

void Platform::debugLine(const QString& line) { qDebug().noquote() << line; }

// ---------------------------------------------------------------------------------------------
// AppModel: construction, start-up, settings

AppModel::AppModel(std::shared_ptr<Platform> platform, QObject* parent)
    : QObject(parent), m_platform(platform ? std::move(platform) : std::make_shared<Platform>()) {
    // Registered so that these types can travel as arguments of queued signal connections.
    qRegisterMetaType<RequestPtr>();
    qRegisterMetaType<std::optional<TransferError>>();
    m_discovery = new Discovery(m_platform->dnssdBackend(), this);
}

AppModel::~AppModel() = default;

QString AppModel::newId() {
    // Microseconds since the epoch, kept strictly increasing so two ids never collide.
    qint64 now = QDateTime::currentMSecsSinceEpoch() * 1000;
    // Two calls within one millisecond read the same clock value, so the second takes the last id
    // plus one: after 5000 comes 5001. A clock set back is covered in the same way.
    now = std::max(now, m_lastId + 1);
    m_lastId = now;
    return QString::number(now);
}

bool AppModel::write(const QString& key, const QVariant& value) {
    if (!m_settingsStore) return true;  // not yet available: the change lives in memory
    // A settings object keeps reporting its first failure whatever later writes do, so a write
    // after a failed one starts on a fresh object and is judged on its own.
    if (m_settingsStore->status() != QSettings::NoError) m_settingsStore = m_platform->openSettings();
    m_settingsStore->setValue(key, value);
    // setValue() alone only changes the object in memory; sync() forces the write, so that the
    // status read next tells whether it reached the file.
    m_settingsStore->sync();
    if (m_settingsStore->status() == QSettings::NoError) {
        clearProblem(Problem::Kind::settings);
        return true;
    }
    setProblem(Problem::Kind::settings, m_settingsStore->fileName());
    return false;
}

// Keeps at most one problem per kind: a new detail replaces the old one in place, and an identical
// report returns without a signal, so repeated failures do not announce themselves again.
void AppModel::setProblem(Problem::Kind kind, const QString& detail) {
    const Problem problem{kind, detail};
    for (Problem& p : m_problems) {
        if (p.kind != kind) continue;
        if (p == problem) return;
        p = problem;
        emit problemsChanged();
        notify();
        return;
    }
    m_problems.append(problem);
    emit problemsChanged();
    notify();
}

void AppModel::clearProblem(Problem::Kind kind) {
    // removeIf() returns how many entries went; with none there is no signal, which lets callers
    // clear a problem after each success at no cost to listeners.
    if (m_problems.removeIf([kind](const Problem& p) { return p.kind == kind; }) == 0) return;
    emit problemsChanged();
    notify();
}

// Makes a readable name from the host name: "my-laptop.local" becomes "my laptop".
QString AppModel::_defaultName() const {
    QString name = m_platform->hostName();
    name.remove(QStringLiteral(".local"));
    name.replace(u'-', u' ');
    return name;
}

// Returns false when the settings cannot be read, the save folder cannot be used or listed, or the
// server does not start; the remaining steps run all the same. A missing identity does not count,
// and neither does an advertising failure, which arrives later through a callback.
bool AppModel::start() {
    bool complete = true;
    // 1. Settings store. One that cannot be read gives the defaults; writes are still tried.
    m_settingsStore = m_platform->openSettings();
    if (m_settingsStore->status() != QSettings::NoError) {
        setProblem(Problem::Kind::settings, m_settingsStore->fileName());
        complete = false;
    }
    QSettings& store = *m_settingsStore;

    // 2. Language.
    const QVariant lang = store.value(kLang);
    // isValid() tells a missing setting from a stored one, so the system's language is only used
    // until a language has been stored.
    L::lang = lang.isValid() ? lang.toString() : L::systemDefault();

    // 3. Save folder.
    QString base;
    if (const auto downloads = m_platform->downloadsFolder())
        base = *downloads;
    else
        base = m_platform->documentsFolder();
    m_saveDir = (base.isEmpty() ? QDir::homePath() : base) + QStringLiteral("/Tidewright");
    // Without a save folder nothing can be received; sending and finding devices still work.
    const bool haveSaveDir = QDir().mkpath(m_saveDir) && QFileInfo(m_saveDir).isDir();
    if (!haveSaveDir) {
        setProblem(Problem::Kind::saveFolder, m_saveDir);
        complete = false;
    }

    // 4. Device name.
    const QVariant name = store.value(kDeviceName);
    m_deviceName = name.isValid() ? name.toString() : _defaultName();

    // 5. Receiving mode: exact names only.
    const QString mode = store.value(kReceiveMode).toString();
    // Stays in force when nothing is stored or the text matches no name exactly; "Known", for
    // example, does not match "known".
    m_receiveMode = ReceiveMode::everyone;
    for (ReceiveMode candidate : {ReceiveMode::everyone, ReceiveMode::known, ReceiveMode::off}) {
        if (receiveModeName(candidate) == mode) {
            m_receiveMode = candidate;
            break;
        }
    }

    // 6. Trusted fingerprints.
    m_trusted = store.value(kTrusted).toStringList();

    // 7. Trust maps, one guarded step: a bad "trustedNames" leaves both empty.
    [&] {
        // The lambda gives these returns a narrow reach: bad text abandons the trust maps but not
        // the rest of start().
        const auto names = OrderedMap::fromJson(store.value(kTrustedNames, "{}").toString());
        if (!names) return;
        m_trustedNames = *names;
        const auto keys = OrderedMap::fromJson(store.value(kKnownKeys, "{}").toString());
        if (!keys) return;
        m_knownKeys = *keys;
    }();

    // 8. Own devices.
    if (store.contains(kMyDevices)) {
        m_myDevices = store.value(kMyDevices).toStringList();
    } else {
        // Without a stored list the pinned device names stand in for it, so this must come after
        // step 7. The key's presence decides, not its content: a stored empty list stays empty.
        QStringList names = m_knownKeys.keys();
        std::sort(names.begin(), names.end(),
                  [](const QString& a, const QString& b) { return a < b; });
        m_myDevices = names;
    }

    // 9. Identity, loaded or made; without one the app receives over plain TCP.
    {
        QString error;
        // Must come before receiving starts, since the server is given m_identity and advertising
        // carries the key taken from it.
        m_identity = Identity::init(m_platform->appSupportFolder(), &error);
        if (!m_identity)
            m_platform->debugLine(
                QStringLiteral("[tidewright] identity unavailable — legacy plaintext receiver: ") +
                error);
    }

    // 10. Received files.
    if (haveSaveDir && !_refreshInbox()) {
        setProblem(Problem::Kind::saveFolder, m_saveDir);
        complete = false;
    }

    // 11. Discovery callbacks.
    m_discovery->onPeers = [this](const QList<Peer>& list) {
        // The callbacks are set before advertise() and browse() are called, so that no result can
        // arrive while they are still empty.
        m_peers = list;
        notify();
    };
    m_discovery->onServiceName = [this](const QString& serviceName) {
        m_serviceName = serviceName;
        // A service name arrives when advertising has worked, so an earlier failure is over.
        clearProblem(Problem::Kind::advertising);
        notify();
    };
    m_discovery->onAdvertiseFailed = [this](const QString& reason) {
        setProblem(Problem::Kind::advertising, reason);
    };

    // 12. Receiving.
    if (m_receiveMode != ReceiveMode::off && !haveSaveDir) {
        complete = false;
    } else if (m_receiveMode != ReceiveMode::off) {
        if (_startServer())
            m_discovery->advertise(m_deviceName, m_port, deviceKey());
        else
            complete = false;
    }

    // 13. Browsing, in every mode.
    m_discovery->browse();

    // 14.
    m_started = true;
    notify();
    return complete;
}

void AppModel::setDeviceName(const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || trimmed == m_deviceName) return;
    m_deviceName = trimmed;
    // On a failed write the new name holds in memory, but the steps below are skipped; the other
    // setters stop in the same way.
    if (!writeString(kDeviceName, m_deviceName)) return;
    if (m_receiveMode != ReceiveMode::off) m_discovery->advertise(m_deviceName, m_port, deviceKey());
    notify();
}

void AppModel::setLang(const QString& code) {
    L::lang = code;
    if (!writeString(kLang, code)) return;
    notify();
}

void AppModel::setReceiveMode(ReceiveMode mode) {
    m_receiveMode = mode;
    if (!writeString(kReceiveMode, receiveModeName(mode))) return;
    if (mode == ReceiveMode::off) {
        m_discovery->stopAdvertising();
        if (m_server) {
            // Running transfers keep their own connection handlers, which outlive the server.
            m_server->stop();
            m_server->deleteLater();
        }
        // A null server is what the branch below takes as "not receiving", so it has to be reset
        // for a later switch back to start a new one.
        m_server = nullptr;
        m_serviceName.clear();
        m_port = 0;
        clearProblem(Problem::Kind::listening);
        // Changing between "everyone" and "known" leaves a running server alone: ask() reads
        // m_receiveMode for each transfer, so the new mode applies without a restart.
        clearProblem(Problem::Kind::advertising);
    } else if (!m_server) {
        if (!_startServer()) {
            notify();
            return;
        }
        m_discovery->advertise(m_deviceName, m_port, deviceKey());
    }
    notify();
}

// Replaces any running server with a new one whose callbacks lead to ask(), onStart(),
// onProgress() and onDone(). It only sets up listening and m_port; advertising is left to the
// caller, which needs the port first.
bool AppModel::_startServer(QString* error) {
    if (m_server) {
        m_server->stop();
        m_server->deleteLater();
    }
    m_server = new TransferServer(
        m_saveDir, m_identity,
        [this](const FileHeader& header, const std::optional<QString>& key,
               TransferServer::Answer answer) { ask(header, key, std::move(answer)); },
        [this](const QString& id, const FileHeader& header) { onStart(id, header); },
        [this](const QString& id, double fraction) { onProgress(id, fraction); },
        [this](const QString& id, const std::optional<QStringList>& paths,
               const std::optional<TransferError>& err) { onDone(id, paths, err); },
        this);
    QString startError;
    const quint16 port = m_server->start(&startError);
    // Port 0 means that the server could not start. It is dropped, so that m_server is non-null
    // only for one that listens.
    if (port == 0) {
        if (error) *error = startError;
        m_server->deleteLater();
        m_server = nullptr;
        setProblem(Problem::Kind::listening, startError);
        return false;
    }
    m_port = port;
    clearProblem(Problem::Kind::listening);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Devices and trust

std::optional<QString> AppModel::deviceKey() const {
    if (!m_identity) return std::nullopt;
    return m_identity->fingerprint();
}

QList<Peer> AppModel::nearbyPeers() const {
    QList<Peer> result;
    // Devices are matched by name alone, so one that the user has added is left out here whatever
    // its address or key.
    for (const Peer& peer : m_peers)
        if (!m_myDevices.contains(peer.name)) result.append(peer);
    return result;
}

void AppModel::addDevice(const QString& name) {
    if (m_myDevices.contains(name)) return;
    m_myDevices = QStringList(m_myDevices) << name;
    if (!writeList(kMyDevices, m_myDevices)) return;
    notify();
}

void AppModel::removeDevice(const QString& name) {
    QStringList kept;
    for (const QString& device : m_myDevices)
        if (device != name) kept.append(device);
    m_myDevices = kept;
    if (!writeList(kMyDevices, m_myDevices)) return;
    notify();
}

void AppModel::clearTrusted() {
    m_trusted = QStringList();
    m_trustedNames = OrderedMap();
    m_knownKeys = OrderedMap();
    m_myDevices = QStringList();
    if (!writeList(kTrusted, {})) return;
    if (!writeString(kTrustedNames, QStringLiteral("{}"))) return;
    if (!writeString(kKnownKeys, QStringLiteral("{}"))) return;
    // An empty list is written and the key is not removed, because start() would answer a missing
    // key by building the list from the pinned names.
    if (!writeList(kMyDevices, {})) return;
    notify();
}

QString AppModel::trustedDisplay() const {
    QStringList parts;
    for (const QString& key : m_trusted) {
        const auto name = m_trustedNames.value(key);
        // A key without a stored name is shown by its first eight characters.
        parts.append(name ? *name : key.left(8));
    }
    return parts.join(QStringLiteral(", "));
}

// ---------------------------------------------------------------------------------------------
// Received files

bool AppModel::_refreshInbox() {
    // Rebuilds the list from disk. A missing folder returns false and leaves m_inbox as it was.
    // Senders are not stored with the files, so entries made here have an empty `from`, unlike
    // those of addReceived().
    QDir dir(m_saveDir);
    if (!dir.exists()) return false;
    QList<InboxItem> items;
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                          QDir::NoSort);
    for (const QFileInfo& info : entries) {
        if (info.fileName().startsWith(u'.')) continue;
        InboxItem item;
        item.path = m_saveDir + u'/' + info.fileName();
        item.from = QString();
        item.modified = info.lastModified();
        item.isDir = info.isDir();
        item.size = info.isFile() ? info.size() : 0;
        items.append(item);
    }
    // Newest first; the stable sort leaves entries with equal times in the order of the listing.
    std::stable_sort(items.begin(), items.end(), [](const InboxItem& a, const InboxItem& b) {
        return a.modified > b.modified;
    });
    // Cut only after sorting, so that the oldest entries go and not whichever were listed last.
    if (items.size() > kInboxLimit) items.resize(kInboxLimit);
    m_inbox = items;
    return true;
}

void AppModel::addReceived(const QStringList& paths, const QString& from) {
    // Each item is put at the front, so walking backwards keeps the order of `paths`: for a, b the
    // list first gets b, then a before it, and starts a, b.
    for (qsizetype i = paths.size() - 1; i >= 0; --i) {
        const QString& path = paths[i];
        const QFileInfo info(path);
        InboxItem item;
        item.path = path;
        item.from = from;
        item.modified = QDateTime::currentDateTime();
        item.isDir = info.isDir();
        item.size = item.isDir ? 0 : info.size();
        // A path received again would otherwise appear twice; the old entry gives way to the new
        // one at the front.
        m_inbox.removeIf([&](const InboxItem& old) { return old.path == path; });
        m_inbox.prepend(item);
    }
    if (m_inbox.size() > kInboxLimit) m_inbox.resize(kInboxLimit);
}

void AppModel::deleteItem(const InboxItem& item) {
    // Only what lies directly in the save folder is deleted. A symbolic link is removed itself,
    // never what it points to, and nothing inside a folder is followed out of it.
    const QFileInfo info(item.path);
    // Both sides are made absolute and cleaned before they are compared, so a doubled slash or a
    // "." part does not make the same folder look different.
    const QString folder = QDir::cleanPath(info.absolutePath());
    if (!m_saveDir.isEmpty() && folder == QDir::cleanPath(QFileInfo(m_saveDir).absoluteFilePath()) &&
        !info.fileName().isEmpty() && info.fileName() != u"." && info.fileName() != u"..") {
        // With an error code passed, remove_all reports failures through it and does not throw
        // filesystem errors.
        std::error_code ec;
        std::filesystem::remove_all(QFile::encodeName(item.path).toStdString(), ec);
    }
    m_inbox.removeIf([&](const InboxItem& old) { return old.path == item.path; });
    notify();
}

// ---------------------------------------------------------------------------------------------
// Jobs and requests

TransferJob* AppModel::_job(const QString& id) {
    // The pointer leads into m_jobs and may dangle once the list changes, so it is looked up again
    // by id each time and not kept.
    for (TransferJob& job : m_jobs)
        if (job.id == id) return &job;
    return nullptr;
}

void AppModel::_setState(const QString& id, JobState state, std::optional<TransferError> error) {
    // Removed before the job is looked up, so that the handle of an ended send goes even when its
    // job is no longer listed.
    m_sends.remove(id);
    TransferJob* job = _job(id);
    if (!job) return;
    job->state = state;
    job->error = std::move(error);
    if (state == JobState::done) job->progress = 1.0;
    emit jobFinished(id, job->error);
    notify();
    // The ended job stays visible for a while, longer after a failure (8000 ms against 3000 ms
    // before Timing::ms). The timer keeps the id and not the pointer, and with `this` as context
    // it does not fire after the model is gone.
    QTimer::singleShot(Timing::ms(state == JobState::done ? kDoneLingerMs : kFailedLingerMs), this,
                       [this, id] {
                           m_jobs.removeIf([&](const TransferJob& j) { return j.id == id; });
                           notify();
                       });
}

// Returns the job's id, also when the send is refused at once, and an empty string only when there
// is nothing to send.
QString AppModel::sendPaths(const QStringList& paths, const Peer& peer) {
    if (paths.isEmpty()) return QString();
    const QString id = newId();
    QString title;
    if (paths.size() == 1)
        title = paths.first().section(u'/', -1);
    else
        title = L::f(QStringLiteral("batch.name"), {QString::number(paths.size())});
    // Listed before the key checks, so that a refusal shows up as a failed job and _setState() has
    // an entry to work on.
    m_jobs.append(TransferJob{id, title, peer.name, true, 0.0, JobState::running, std::nullopt});
    notify();

    // Key pinning: a device name keeps the key it had at the first successful send.
    const std::optional<QString> pinned = m_knownKeys.value(peer.name);
    std::optional<QString> expected;
    if (peer.version < 4 || !peer.key) {
        // A device that was pinned earlier but now shows no key, or a version below 4, is refused
        // as a changed identity. Without a pin the send goes on with `expected` empty, and nothing
        // is pinned afterwards.
        if (pinned) {
            _setState(id, JobState::failed, TransferError(TransferError::Code::identityChanged));
            return id;
        }
    } else {
        // Only a different key is refused. With no pin yet, the advertised key is taken as the
        // expected one and is pinned once the send has succeeded.
        if (pinned && *pinned != *peer.key) {
            _setState(id, JobState::failed, TransferError(TransferError::Code::identityChanged));
            return id;
        }
        expected = peer.key;
    }

    // The callbacks can run after the model is destroyed, so they test this guarded pointer first.
    // They also copy the peer's name, because `peer` is a reference that is only good during this
    // call.
    QPointer<AppModel> self(this);
    const QString peerName = peer.name;
    FileSender::Options options;
    options.identity = m_identity;
    options.batchName = L::f(QStringLiteral("batch.name"), {QString::number(paths.size())});
    m_sends[id] = FileSender::sendMany(
        paths, peer.host, static_cast<quint16>(peer.port), m_deviceName,
        [self, id](double fraction) {
            if (self) self->onProgress(id, fraction);
        },
        expected, peer.version >= 3,
        [self, id, expected, peerName](const std::optional<TransferError>& error) {
            if (!self) return;
            if (error) {
                self->_setState(id, JobState::failed, *error);
                return;
            }
            if (expected) {
                self->m_knownKeys.set(peerName, *expected);
                // A key that cannot be stored ends the job as failed, with the settings file's
                // name as detail. write() returns true when there is no store, so m_settingsStore
                // is set whenever this branch reads it.
                if (!self->writeString(kKnownKeys, self->m_knownKeys.toJson())) {
                    self->_setState(id, JobState::failed,
                                    TransferError(TransferError::Code::settingsWrite,
                                                  self->m_settingsStore->fileName()));
                    return;
                }
            }
            self->_setState(id, JobState::done);
        },
        options);
    return id;
}

// Only passes the wish to cancel on; the job's state is not changed here. False means that the job
// is unknown, has already ended, or is a send whose handle is gone.
bool AppModel::cancelJob(const QString& id) {
    const TransferJob* job = _job(id);
    if (!job || job->state != JobState::running) return false;
    if (job->outgoing) {
        const QPointer<OutgoingTransfer> send = m_sends.value(id);
        if (!send) return false;
        send->cancel();
        return true;
    }
    // Receipts are cancelled by id through a static call, which does not need m_server and so also
    // works after receiving was switched off.
    return TransferServer::cancel(id);
}

void AppModel::ask(const FileHeader& header, const std::optional<QString>& senderKey,
                   std::function<void(bool)> answer) {
    // A sender without a key cannot be trusted, whatever name it gives.
    const bool trustedSender = senderKey && m_trusted.contains(*senderKey);
    // Three outcomes are settled without a question: "off" refuses, "known" accepts trusted
    // senders only, and "everyone" accepts trusted ones and refuses others once the limit of
    // waiting questions is reached.
    switch (m_receiveMode) {
        case ReceiveMode::off: answer(false); return;
        case ReceiveMode::known: answer(trustedSender); return;
        case ReceiveMode::everyone:
            if (trustedSender) {
                answer(true);
                return;
            }
            if (m_requests.size() >= kMaxPendingRequests) {
                answer(false);
                return;
            }
            break;
    }

    auto request = std::make_shared<IncomingRequest>(newId(), header.from, senderKey, header.name,
                                                     header.fileCount(), header.size);
    QPointer<QTimer> timer = new QTimer(this);
    timer->setSingleShot(true);
    QPointer<AppModel> self(this);
    const QString requestId = request->id;
    // Captures the request's id and not its shared pointer: the request owns this closure, so
    // holding it here would form a cycle that keeps both alive.
    request->onAnswer = [self, timer, requestId, answer = std::move(answer)](bool accept) {
        if (timer) timer->deleteLater();
        if (self) {
            const auto before = self->m_requests.size();
            self->m_requests.removeIf([&](const RequestPtr& r) { return r->id == requestId; });
            // requestEnded is sent only when this call really took the request off the list, so
            // that listeners hear of it once.
            if (self->m_requests.size() != before) {
                emit self->requestEnded(requestId);
                self->notify();
            }
        }
        // Outside the check on `self`, so the waiting transfer gets its answer even when the model
        // no longer exists.
        answer(accept);
    };
    // The timer must not keep an answered request alive; if the request is gone when it fires,
    // nothing happens.
    std::weak_ptr<IncomingRequest> weak = request;
    connect(timer, &QTimer::timeout, this, [weak] {
        if (auto r = weak.lock()) r->complete(false);
    });
    // In the list before requestAdded is sent, so that a slot which looks at the pending requests
    // finds it there.
    m_requests.append(request);
    m_platform->heavyPulse();
    emit requestAdded(request);
    notify();
    timer->start(Timing::ms(kRequestTimeoutMs));
}

void AppModel::respond(const RequestPtr& request, bool accept, bool always) {
    if (!request) return;
    // Trust is only recorded together with an acceptance and for a sender that has a key; "always"
    // on a refusal has no effect.
    if (accept && always && request->senderKey) {
        const QString& key = *request->senderKey;
        if (!m_trusted.contains(key)) {
            m_trusted.append(key);
            writeList(kTrusted, m_trusted);
        }
        // Set even when the key was trusted before, so the display follows the name the device
        // uses now.
        m_trustedNames.set(key, request->from);
        writeString(kTrustedNames, m_trustedNames.toJson());
    }
    // Copied because complete() can remove the request from m_requests, and `request` may refer to
    // that very element.
    const QString requestId = request->id;
    request->complete(accept);
    // onAnswer has normally taken the request off the list already, so this finds nothing and
    // requestEnded is not sent a second time.
    if (m_requests.removeIf([&](const RequestPtr& r) { return r->id == requestId; }) > 0)
        emit requestEnded(requestId);
    notify();
}

void AppModel::onStart(const QString& id, const FileHeader& header) {
    // Remembered by id because onDone() is given only the paths; the name is needed there for the
    // inbox entries.
    m_incomingSenders.insert(id, header.from);
    m_jobs.append(
        TransferJob{id, header.name, header.from, false, 0.0, JobState::running, std::nullopt});
    notify();
}

// Serves both directions, since sends and receipts share the list. Progress for a job that is no
// longer listed is ignored.
void AppModel::onProgress(const QString& id, double fraction) {
    TransferJob* job = _job(id);
    if (!job) return;
    job->progress = fraction;
    notify();
}

void AppModel::onDone(const QString& id, const std::optional<QStringList>& paths,
                      const std::optional<TransferError>& error) {
    // take() also removes the entry, on failure as well as success, so that ended transfers leave
    // nothing behind in the map.
    const std::optional<QString> from = m_incomingSenders.contains(id)
                                            ? std::optional<QString>(m_incomingSenders.take(id))
                                            : std::nullopt;
    // Missing paths mark a failure; `error` is passed on as it came and may be empty.
    if (!paths) {
        _setState(id, JobState::failed, error);
    } else {
        // jobFinished is therefore sent before the inbox holds the files; code that needs the new
        // entries should wait for itemsReceived, which follows addReceived().
        _setState(id, JobState::done);
        m_platform->mediumPulse();
        const QString sender = from.value_or(QStringLiteral("?"));
        addReceived(*paths, sender);
        emit itemsReceived(id, *paths, sender);
    }
    // _setState() notified before the inbox was updated, so a second notice is needed for the new
    // items to show.
    notify();
}
