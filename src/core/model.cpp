#include "core/model.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QSysInfo>
#include <algorithm>

#include "l10n/l10n.h"
#include "localsend/localsend.h"
#include "protocol/address.h"
#include "protocol/identity.h"
#include "protocol/keyprobe.h"
#include "protocol/names.h"
#include "protocol/sender.h"
#include "protocol/server.h"
#include "protocol/wire.h"
#include "util/ids.h"
#include "util/privatefile.h"

namespace {

const QString kLang = QStringLiteral("lang");
const QString kDeviceName = QStringLiteral("deviceName");
const QString kReceiveMode = QStringLiteral("receiveMode");
// The port to listen on: the one the user chose, or the first one this device listened on.
const QString kPort = QStringLiteral("port");
const QString kMyDevices = QStringLiteral("myDevices");
const QString kKeepReceiving = QStringLiteral("keepReceiving");
const QString kLastFolder = QStringLiteral("lastFolder");

}  // namespace

// ---------------------------------------------------------------------------------------------
// Platform defaults

std::unique_ptr<QSettings> Platform::openSettings() {
    return std::make_unique<QSettings>(QStringLiteral("Tidewright"), QStringLiteral("Tidewright"));
}

std::optional<QString> Platform::downloadsFolder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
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

QString Platform::hostName() {
    return QSysInfo::machineHostName();
}

quint16 Platform::firstPort() {
    return kDefaultPort;
}

void Platform::debugLine(const QString& line) {
    qDebug().noquote() << line;
}

std::unique_ptr<LocalSendFinder> Platform::localSendFinder(std::shared_ptr<Identity>) {
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Construction, start-up, settings

AppModel::AppModel(std::shared_ptr<Platform> platform, QObject* parent)
    : QObject(parent),
      m_platform(std::move(platform)),
      m_settings([platform = m_platform.get()] { return platform->openSettings(); }),
      m_transfers(new Transfers(this)),
      m_addressBook(new AddressBook(this)) {
    qRegisterMetaType<RequestPtr>();
    qRegisterMetaType<MissedRequest>();
    qRegisterMetaType<std::optional<TransferError>>();
    m_discovery = new Discovery(m_platform->dnssdBackend(), this);
    m_settings.onWrite = [this](bool kept) {
        if (kept)
            clearProblem(Problem::Kind::settings);
        else
            setProblem(Problem::Kind::settings, m_settings.fileName());
    };
    connect(m_transfers, &Transfers::changed, this, &AppModel::changed);
    connect(m_addressBook, &AddressBook::changed, this, [this] {
        mergePeers();
        notify();
    });
    connect(m_transfers, &Transfers::jobFinished, this, &AppModel::jobFinished);
    connect(m_transfers, &Transfers::requestAdded, this, &AppModel::requestAdded);
    connect(m_transfers, &Transfers::requestEnded, this, &AppModel::requestEnded);
    connect(m_transfers, &Transfers::requestMissed, this, &AppModel::requestMissed);
}

AppModel::~AppModel() {
    for (const QPointer<KeyProbe>& probe : std::as_const(m_renameProbes)) delete probe.data();
}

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
    if (m_problems.removeIf([kind](const Problem& p) { return p.kind == kind; }) == 0) return;
    emit problemsChanged();
    notify();
}

void AppModel::loadMyDevices() {
    if (m_settings.contains(kMyDevices)) {
        m_myDevices = m_settings.value(kMyDevices).toStringList();
    } else {
        QStringList names = m_trust.knownKeys().keys();
        std::sort(names.begin(), names.end(),
                  [](const QString& a, const QString& b) { return a < b; });
        m_myDevices = names;
    }
}

// Another process of this user (the command line, or the app beside it) changed the settings:
// the devices and trust it may have changed are read again.
void AppModel::reloadShared() {
    m_settings.reload();
    const OrderedMap knownKeys = m_trust.knownKeys();
    const QStringList trusted = m_trust.trusted();
    const OrderedMap trustedNames = m_trust.trustedNames();
    const QStringList myDevices = m_myDevices;
    const OrderedMap addresses = m_addressBook->entries();
    m_trust.load(m_settings);
    loadMyDevices();
    m_addressBook->load(m_settings);
    if (knownKeys == m_trust.knownKeys() && trusted == m_trust.trusted() &&
        trustedNames == m_trust.trustedNames() && myDevices == m_myDevices &&
        addresses == m_addressBook->entries())
        return;
    mergePeers();
    notify();
}

void AppModel::watchSettings() {
    const QString file = m_settings.fileName();
    if (file.isEmpty()) return;
    m_settingsWatch = new QFileSystemWatcher(this);
    // The file is replaced as a whole when it is written: its folder is watched as well, and
    // the file again once it is back.
    m_settingsWatch->addPath(QFileInfo(file).absolutePath());
    if (QFileInfo::exists(file)) m_settingsWatch->addPath(file);
    m_settingsSettle.setSingleShot(true);
    m_settingsSettle.setInterval(kSettingsSettleMs);
    connect(&m_settingsSettle, &QTimer::timeout, this, &AppModel::reloadShared);
    const auto changed = [this, file] {
        if (!m_settingsWatch->files().contains(file) && QFileInfo::exists(file))
            m_settingsWatch->addPath(file);
        m_settingsSettle.start();
    };
    connect(m_settingsWatch, &QFileSystemWatcher::fileChanged, this, changed);
    connect(m_settingsWatch, &QFileSystemWatcher::directoryChanged, this, changed);
}

// The kernel tells of changes (inotify): nothing runs while the folder is left alone.
void AppModel::watchSaveFolder() {
    m_saveFolderWatch = new QFileSystemWatcher(QStringList{m_saveDir}, this);
    m_saveFolderSettle.setSingleShot(true);
    m_saveFolderSettle.setInterval(kSaveFolderSettleMs);
    connect(&m_saveFolderSettle, &QTimer::timeout, this, [this] {
        if (m_inbox.dropMissing()) notify();
    });
    connect(m_saveFolderWatch, &QFileSystemWatcher::directoryChanged, this,
            [this] { m_saveFolderSettle.start(); });
}

QString AppModel::sendersFile() const {
    return m_platform->appSupportFolder() + QStringLiteral("/senders.json");
}

QString AppModel::textsFile() const {
    return m_platform->appSupportFolder() + QStringLiteral("/texts.json");
}

// Read with suspicion, like the senders' file: what does not look right is left out. The file
// is shared with the command line's receive (the background service): it is read again before
// every change, so that neither drops what the other received or brings back what was dismissed.
// Without a file to read, what is held stays.
void AppModel::loadTexts() {
    QFile file(textsFile());
    constexpr qint64 kMaxBytes = 8 * 1024 * 1024;
    if (!file.open(QIODevice::ReadOnly)) return;
    m_texts.clear();
    if (file.size() > kMaxBytes) return;
    const QJsonArray rows = QJsonDocument::fromJson(file.readAll()).array();
    for (const QJsonValue& row : rows) {
        const QJsonObject o = row.toObject();
        ReceivedText text{
            o.value(QLatin1String("id")).toString(), o.value(QLatin1String("from")).toString(),
            o.value(QLatin1String("text")).toString(),
            QDateTime::fromMSecsSinceEpoch(qint64(o.value(QLatin1String("at")).toDouble()))};
        if (text.id.isEmpty() || !Ext::validText(text.text)) continue;
        text.from = Names::limitName(text.from);  // kept as it was shown, at most a name's length
        m_texts.append(text);
        if (m_texts.size() == kTextsKept) break;
    }
}

void AppModel::saveTexts() {
    QJsonArray rows;
    for (const ReceivedText& text : std::as_const(m_texts))
        rows.append(QJsonObject{{QStringLiteral("id"), text.id},
                                {QStringLiteral("from"), text.from},
                                {QStringLiteral("text"), text.text},
                                {QStringLiteral("at"), double(text.at.toMSecsSinceEpoch())}});
    QString error;
    if (!makePrivateFolder(m_platform->appSupportFolder(), &error) ||
        !writePrivateFile(textsFile(), QJsonDocument(rows).toJson(QJsonDocument::Compact), &error))
        m_platform->debugLine(QStringLiteral("[tidewright] could not keep the received texts: ") +
                              error);
}

QString AppModel::_defaultName() const {
    QString name = m_platform->hostName();
    name.remove(QStringLiteral(".local"));
    name.replace(u'-', u' ');
    return name;
}

bool AppModel::start(bool receive) {
    bool complete = true;
    // 1. Settings store. One that cannot be read gives the defaults; writes are still tried.
    if (!m_settings.open()) {
        setProblem(Problem::Kind::settings, m_settings.fileName());
        complete = false;
    }

    // 2. Language.
    const QVariant lang = m_settings.value(kLang);
    L::lang = lang.isValid() ? lang.toString() : L::systemDefault();

    // 3. Save folder. Without it nothing can be received; sending and finding devices still
    // work.
    QString base;
    if (const auto downloads = m_platform->downloadsFolder())
        base = *downloads;
    else
        base = m_platform->documentsFolder();
    m_saveDir = (base.isEmpty() ? QDir::homePath() : base) + QStringLiteral("/Tidewright");
    const bool haveSaveDir = QDir().mkpath(m_saveDir) && QFileInfo(m_saveDir).isDir();
    if (!haveSaveDir) {
        setProblem(Problem::Kind::saveFolder, m_saveDir);
        complete = false;
    }

    // 4. Device name.
    const QVariant name = m_settings.value(kDeviceName);
    m_deviceName = Names::limitName(name.isValid() ? name.toString() : _defaultName());

    // 5. Receiving mode: exact names only.
    const QString mode = m_settings.value(kReceiveMode).toString();
    m_receiveMode = ReceiveMode::everyone;
    for (ReceiveMode candidate : {ReceiveMode::everyone, ReceiveMode::known, ReceiveMode::off}) {
        if (receiveModeName(candidate) == mode) {
            m_receiveMode = candidate;
            break;
        }
    }

    // 6, 7. Trusted fingerprints and the two trust maps.
    m_trust.load(m_settings);

    // 8. Own devices.
    loadMyDevices();

    // 9. Identity, loaded or made; without one the app receives over plain TCP.
    {
        QString error;
        m_identity = Identity::init(m_platform->appSupportFolder(), &error);
        if (!m_identity)
            m_platform->debugLine(
                QStringLiteral("[tidewright] identity unavailable — legacy plaintext receiver: ") +
                error);
    }

    m_discovery->setOwnKey(deviceKey());

    // 10. Received files, with their senders as far as they are known, and received texts.
    loadTexts();
    if (haveSaveDir) m_senders.load(sendersFile(), m_saveDir);
    if (haveSaveDir && !m_inbox.scan(m_saveDir, m_senders.senders())) {
        setProblem(Problem::Kind::saveFolder, m_saveDir);
        complete = false;
    }
    if (haveSaveDir) watchSaveFolder();

    // 11. Discovery callbacks.
    m_discovery->onPeers = [this](const QList<Peer>& list) {
        m_discovered = list;
        for (const Peer& peer : list)
            if (peer.key) m_ourKeys.insert(*peer.key);
        mergePeers();
        checkRenames();
        notify();
    };
    m_discovery->onServiceName = [this](const QString& serviceName) {
        m_serviceName = serviceName;
        clearProblem(Problem::Kind::advertising);
        notify();
    };
    m_discovery->onAdvertiseFailed = [this](const QString& reason) {
        setProblem(Problem::Kind::advertising, reason);
    };

    // 12. Receiving.
    if (receive && !m_elsewhere && m_receiveMode != ReceiveMode::off && otherReceiver &&
        otherReceiver())
        setReceivingElsewhere(true);
    if (receive && !m_elsewhere && m_receiveMode != ReceiveMode::off) {
        if (haveSaveDir && _startServer())
            m_discovery->advertise(m_deviceName, m_port, deviceKey());
        else
            complete = false;
    }

    // 13. Browsing, in every mode, and the devices added by address.
    m_discovery->browse();
    m_addressBook->load(m_settings);
    m_addressBook->startChecking();
    watchSettings();

    // 14.
    m_started = true;
    // LocalSend's devices, found and received from beside ours, as the setting says.
    if (m_identity) {
        m_lsFinder = m_platform->localSendFinder(m_identity);
        if (m_lsFinder) {
            connect(m_lsFinder.get(), &LocalSendFinder::deviceSeen, this, &AppModel::localSendSeen);
            connect(m_lsFinder.get(), &LocalSendFinder::deviceGone, this,
                    [this](const QString& fingerprint) {
                        if (m_lsPeers.remove(fingerprint.toUpper()) == 0) return;
                        mergePeers();
                        notify();
                    });
        }
    }
    followLocalSend();
    m_lsCheck.setInterval(AddressBook::kCheckEveryMs);
    connect(&m_lsCheck, &QTimer::timeout, this, &AppModel::checkLocalSendAddresses);
    if (m_lsFinder) m_lsCheck.start();
    notify();
    return complete;
}

void AppModel::setDeviceName(const QString& name) {
    const QString trimmed = Names::limitName(name.trimmed());
    if (trimmed.isEmpty() || trimmed == m_deviceName) return;
    m_deviceName = trimmed;
    if (!m_settings.write(kDeviceName, m_deviceName)) return;
    if (m_receiveMode != ReceiveMode::off && m_server)
        m_discovery->advertise(m_deviceName, m_port, deviceKey());
    // LocalSend devices hear the new name at once.
    if (m_lsServer) m_lsServer->setAlias(m_deviceName);
    if (m_lsFinder && m_lsFinder->isRunning())
        if (const auto own = ownLocalSendInfo()) {
            m_lsFinder->setOwn(*own);
            m_lsFinder->announce();
        }
    notify();
}

bool AppModel::keepReceiving() const {
    if (!m_settings.contains(kKeepReceiving)) return m_keepReceivingDefault;
    return m_settings.value(kKeepReceiving).toBool();
}

// A choice that matches the default is stored too: it stays when the default changes.
void AppModel::setKeepReceiving(bool on) {
    if (m_settings.contains(kKeepReceiving) && on == keepReceiving()) return;
    if (!m_settings.write(kKeepReceiving, on)) return;
    notify();
}

QString AppModel::lastFolder() const {
    return m_settings.value(kLastFolder).toString();
}

void AppModel::setLastFolder(const QString& path) {
    if (path.isEmpty() || path == lastFolder()) return;
    m_settings.write(kLastFolder, path);
}

void AppModel::setKeepReceivingDefault(bool on) {
    if (on == m_keepReceivingDefault) return;
    const bool before = keepReceiving();
    m_keepReceivingDefault = on;
    if (keepReceiving() != before) notify();
}

void AppModel::setLang(const QString& code) {
    L::lang = code;
    if (!m_settings.write(kLang, code)) return;
    notify();
}

void AppModel::setReceiveMode(ReceiveMode mode) {
    m_receiveMode = mode;
    if (!m_settings.write(kReceiveMode, receiveModeName(mode))) return;
    if (mode == ReceiveMode::off) {
        stopServing();
    } else if (!m_elsewhere && !m_server && otherReceiver && otherReceiver()) {
        setReceivingElsewhere(true);
    } else if (!m_elsewhere && !m_server && _startServer()) {
        m_discovery->advertise(m_deviceName, m_port, deviceKey());
    }
    followLocalSend();
    notify();
}

void AppModel::stopServing() {
    m_discovery->stopAdvertising();
    if (m_server) {
        // Running transfers keep their own connection handlers, which outlive the server.
        m_server->stop();
        m_server->deleteLater();
    }
    m_server = nullptr;
    m_serviceName.clear();
    m_port = 0;
    clearProblem(Problem::Kind::listening);
    clearProblem(Problem::Kind::advertising);
    clearProblem(Problem::Kind::portMoved);
}

void AppModel::setReceivingElsewhere(bool elsewhere) {
    if (elsewhere == m_elsewhere) return;
    m_elsewhere = elsewhere;
    emit receivingElsewhereChanged(elsewhere);
    if (elsewhere) {
        stopServing();
        setProblem(Problem::Kind::elsewhere, QString());
    } else {
        clearProblem(Problem::Kind::elsewhere);
        // What the command line received meanwhile.
        if (m_started) loadTexts();
        if (m_started && m_receiveMode != ReceiveMode::off && QFileInfo(m_saveDir).isDir() &&
            !m_server && _startServer())
            m_discovery->advertise(m_deviceName, m_port, deviceKey());
    }
    followLocalSend();
    notify();
}

TransferServer* AppModel::_newServer() {
    // A running transfer outlives the server and may outlive this model too (a model torn down
    // while a sender is still talking to it): then what it reports reaches nobody, and a
    // question it asks is refused by rule.
    const QPointer<AppModel> self(this);
    auto* server = new TransferServer(
        m_saveDir, m_identity,
        [self](const FileHeader& header, const std::optional<QString>& key,
               const TransferServer::Answer& answer) {
            if (self)
                self->ask(header, key, answer);
            else
                answer.refuseByRule();
        },
        [self](const QString& id, const FileHeader& header) {
            if (self) self->onStart(id, header);
        },
        [self](const QString& id, double fraction) {
            if (self) self->m_transfers->setProgress(id, fraction);
        },
        [self](const QString& id, const std::optional<QStringList>& paths,
               const std::optional<TransferError>& err) {
            if (self) self->onDone(id, paths, err);
        },
        this);
    server->setOnRefused([self](const FileHeader& header, const std::optional<QString>& senderKey,
                                const TransferError& why) {
        if (self) self->onRefused(header, senderKey, why);
    });
    // Only a sender that the receiving rules would let ask is told why it is refused.
    server->setAdmits([self](const std::optional<QString>& senderKey) {
        return self && Transfers::decide(self->m_receiveMode, self->m_trust.isTrusted(senderKey),
                                         0) != Transfers::Decision::refuse;
    });
    return server;
}

bool AppModel::_startServer() {
    if (m_server) {
        m_server->stop();
        m_server->deleteLater();
    }
    m_server = _newServer();
    // The same port at every start, so that an address typed on another device stays right: the
    // one the user chose or had before, else the platform's usual one. When something else holds
    // it the system picks one; a port picked in place of the usual one is remembered (and written
    // only then, so a first start on a free usual port writes nothing). A port picked in place of
    // a remembered one is not, so the next start tries the remembered one again.
    const std::optional<quint16> preferred = preferredPort();
    QString error;
    bool taken = false;
    const quint16 port =
        m_server->start(preferred.value_or(m_platform->firstPort()), true, &error, &taken);
    if (port == 0) {
        m_server->deleteLater();
        m_server = nullptr;
        setProblem(Problem::Kind::listening, error);
        return false;
    }
    m_port = port;
    if (!preferred && taken) m_settings.write(kPort, int(port));
    clearProblem(Problem::Kind::listening);
    // The port other devices know is not this one now: said, until the device is on it again.
    if (preferred && taken)
        setProblem(Problem::Kind::portMoved, QStringLiteral("%1 %2").arg(*preferred).arg(port));
    else
        clearProblem(Problem::Kind::portMoved);
    return true;
}

std::optional<quint16> AppModel::preferredPort() const {
    bool ok = false;
    const int port = m_settings.value(kPort).toInt(&ok);
    if (!ok || port < kMinUserPort || port > 65535) return std::nullopt;
    return quint16(port);
}

AppModel::PortChange AppModel::setPort(int port) {
    if (port < kMinUserPort || port > 65535) return PortChange::invalid;
    if (port == m_port) {
        // Already listening there (perhaps as a fallback): keep it from now on.
        if (!m_settings.write(kPort, port)) return PortChange::notSaved;
        clearProblem(Problem::Kind::portMoved);
        return PortChange::done;
    }
    if (m_server) {
        // Listen on the new port before letting go of the old one: a taken port changes nothing.
        TransferServer* server = _newServer();
        QString error;
        bool taken = false;
        if (server->start(quint16(port), false, &error, &taken) == 0) {
            delete server;
            return taken ? PortChange::taken : PortChange::failed;
        }
        // Running transfers keep their own connection handlers, which outlive the server.
        m_server->stop();
        m_server->deleteLater();
        m_server = server;
        m_port = quint16(port);
        m_discovery->advertise(m_deviceName, m_port, deviceKey());
        clearProblem(Problem::Kind::portMoved);
    }
    const bool saved = m_settings.write(kPort, port);
    notify();
    return saved ? PortChange::done : PortChange::notSaved;
}

// ---------------------------------------------------------------------------------------------
// Devices and trust

std::optional<QString> AppModel::deviceKey() const {
    if (!m_identity) return std::nullopt;
    return m_identity->fingerprint();
}

AppModel::NameMatch AppModel::peerForName(const QString& name) const {
    QList<const Peer*> candidates;
    for (const Peer& peer : m_peers)
        if (peer.name == name) candidates.append(&peer);
    if (candidates.isEmpty()) return {};
    const std::optional<QString> pinned = m_trust.pinnedKey(name);
    if (pinned) {
        for (const Peer* peer : candidates)
            if (peer->key == pinned) return {*peer, false};
        if (candidates.size() == 1) return {*candidates.first(), false};  // its key changed
        return {std::nullopt, true};
    }
    return {*candidates.first(), candidates.size() > 1};
}

QList<Peer> AppModel::nearbyPeers() const {
    QList<Peer> stand;  // the devices that rows of "My devices" stand for
    for (const QString& name : m_myDevices)
        if (const NameMatch match = peerForName(name); match.peer) stand.append(*match.peer);
    QList<Peer> result;
    for (const Peer& peer : m_peers)
        if (!stand.contains(peer)) result.append(peer);
    return result;
}

// Changes to "My devices" are made to what is stored now, one name at a time (see
// SettingsStore::change).
void AppModel::addDevice(const QString& name) {
    bool added = false;
    const bool kept = m_settings.change([&] {
        if (m_settings.isOpen()) loadMyDevices();
        if (m_myDevices.contains(name)) return true;
        added = true;
        m_myDevices = QStringList(m_myDevices) << name;
        return m_settings.write(kMyDevices, m_myDevices);
    });
    if (!added || !kept) return;
    // A LocalSend device is kept by its fingerprint from now on (whatever it calls itself later)
    // and by the address it was last at.
    if (const NameMatch match = peerForName(name); match.peer && match.peer->isLocalSend()) {
        if (match.peer->key && !m_trust.pinnedKey(name))
            m_trust.pin(name, *match.peer->key, m_settings);
        keepLocalSendAddress(name, *match.peer);
        mergePeers();
    }
    notify();
}

void AppModel::keepLocalSendAddress(const QString& name, const Peer& peer) {
    const QString address = DeviceAddress{peer.host, quint16(peer.port)}.toString();
    m_settings.change([&] {
        OrderedMap addresses =
            OrderedMap::fromJson(m_settings.value(kLocalSendAddresses).toString())
                .value_or(OrderedMap());
        if (addresses.value(name) == address) return true;
        addresses.set(name, address);
        return m_settings.write(kLocalSendAddresses, addresses.toJson());
    });
}

std::optional<QString> AppModel::localSendAddress(const QString& name) const {
    return OrderedMap::fromJson(m_settings.value(kLocalSendAddresses).toString())
        .value_or(OrderedMap())
        .value(name);
}

bool AppModel::addDeviceByAddress(const QString& name, const QString& address, const QString& key) {
    const QString trimmed = name.trimmed();
    const std::optional<DeviceAddress> where = parseAddress(address);
    if (trimmed.isEmpty() || !where || key.isEmpty()) return false;
    Peer seen;
    seen.name = trimmed;
    seen.host = where->host;
    seen.port = where->port.value_or(kDefaultPort);
    seen.version = 4;
    seen.key = key;
    bool kept = m_trust.pin(trimmed, key, m_settings);
    kept = m_addressBook->add(trimmed, where->toString(), seen, m_settings) && kept;
    kept = m_settings.change([&] {
        if (m_settings.isOpen()) loadMyDevices();
        if (m_myDevices.contains(trimmed)) return true;
        m_myDevices = QStringList(m_myDevices) << trimmed;
        return m_settings.write(kMyDevices, m_myDevices);
    }) && kept;
    mergePeers();
    notify();
    return kept;
}

std::optional<QString> AppModel::formerName(const QString& deviceName) const {
    const std::optional<QString> key = m_trust.pinnedKey(deviceName);
    if (!key) return std::nullopt;
    return m_trust.formerName(*key, QDateTime::currentDateTime());
}

// What a device advertises is only its claim: the rename is followed once a handshake with it
// showed the key, so that nobody takes a row of "My devices" by advertising another's key.
void AppModel::checkRenames() {
    const QStringList byAddress = m_addressBook->entries().keys();
    // A check that failed is tried again once the device has gone and come back.
    m_renameFailed.removeIf([this](const auto& failed) {
        return std::none_of(m_discovered.cbegin(), m_discovered.cend(), [&](const Peer& p) {
            return p.key == failed.key() && p.name == failed.value();
        });
    });
    for (const Peer& peer : std::as_const(m_discovered)) {
        if (peer.version < 4 || !peer.key || byAddress.contains(peer.name)) continue;
        const QString& key = *peer.key;
        QStringList before = m_trust.otherNamesOf(key, peer.name);
        const bool trustedElsewhere =
            m_trust.isTrusted(key) &&
            m_trust.trustedNames().value(key).value_or(peer.name) != peer.name;
        if (before.isEmpty() && !trustedElsewhere) continue;
        // Still found under an old name as well, or the user named it: left as it is.
        const bool stays = std::any_of(before.cbegin(), before.cend(), [&](const QString& name) {
            if (byAddress.contains(name)) return true;
            return std::any_of(m_discovered.cbegin(), m_discovered.cend(),
                               [&](const Peer& p) { return p.name == name && p.key == key; });
        });
        if (const auto held = m_trust.pinnedKey(peer.name); stays || (held && *held != key))
            continue;
        if (m_renameProbes.value(key) || m_renameFailed.value(key) == peer.name) continue;
        const QString name = peer.name;
        const QPointer<AppModel> self(this);
        m_renameProbes.insert(key, new KeyProbe(
                                       peer.host, quint16(peer.port),
                                       [self, key, name](const std::optional<QString>& shown,
                                                         const std::optional<TransferError>&) {
                                           if (!self) return;
                                           self->m_renameProbes.remove(key);
                                           if (shown != key) {
                                               self->m_renameFailed.insert(key, name);
                                               return;
                                           }
                                           self->m_renameFailed.remove(key);
                                           self->followRename(key, name);
                                       },
                                       this));
    }
}

void AppModel::followRename(const QString& key, const QString& name) {
    // Only while it is still found under the name it showed the key under.
    const bool found = std::any_of(m_discovered.cbegin(), m_discovered.cend(),
                                   [&](const Peer& p) { return p.name == name && p.key == key; });
    if (!found) return;
    const bool kept = m_settings.change([&] {
        if (m_settings.isOpen()) loadMyDevices();
        const QStringList before = m_trust.otherNamesOf(key, name);
        if (!m_trust.follow(key, name, m_settings)) return false;
        if (!m_trust.otherNamesOf(key, name).isEmpty()) return true;  // the name is another's
        QStringList devices;
        for (const QString& device : std::as_const(m_myDevices)) {
            const QString now = before.contains(device) ? name : device;
            if (!devices.contains(now)) devices.append(now);
        }
        if (devices == m_myDevices) return true;
        m_myDevices = devices;
        return m_settings.write(kMyDevices, m_myDevices);
    });
    if (!kept)
        m_platform->debugLine(QStringLiteral("[tidewright] could not keep the new name of ") +
                              name);
    mergePeers();
    notify();
}

// Discovery's devices and the address book's, each device once: a device that discovery finds
// with the key pinned for a device added by address takes that device's name. A device that
// only shares the name (another key, or none) is another device, and both are listed.
void AppModel::mergePeers() {
    QList<Peer> merged;
    QSet<QString> reached;  // devices of the address book that discovery found
    for (const Peer& found : std::as_const(m_discovered)) {
        Peer peer = found;
        bool again = false;  // a device of the address book found at another place already
        for (const QString& name : m_addressBook->entries().keys()) {
            if (!found.key || m_trust.pinnedKey(name) != found.key) continue;
            peer.name = name;
            again = reached.contains(name);
            reached.insert(name);
            break;
        }
        if (!again) merged.append(peer);
    }
    for (const Peer& peer : m_addressBook->online())
        if (!reached.contains(peer.name)) merged.append(peer);
    // LocalSend devices beside ours. A copy of this app that speaks both is listed once, as
    // ours: the same key is the same device.
    for (Peer peer : std::as_const(m_lsPeers)) {
        // One of My devices by its fingerprint keeps the name it has there.
        if (peer.key)
            for (const QString& name : std::as_const(m_myDevices))
                if (m_trust.pinnedKey(name) == peer.key) {
                    peer.name = name;
                    break;
                }
        const bool ours =
            peer.key && (m_ourKeys.contains(*peer.key) ||
                         std::any_of(merged.cbegin(), merged.cend(), [&](const Peer& p) {
                             return !p.isLocalSend() && p.key == peer.key;
                         }));
        if (!ours) merged.append(peer);
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const Peer& a, const Peer& b) { return nameBefore(a.name, b.name); });
    m_peers = merged;
}

void AppModel::removeDevice(const QString& name) {
    const bool kept = m_settings.change([&] {
        if (m_settings.isOpen()) loadMyDevices();
        QStringList others;
        for (const QString& device : m_myDevices)
            if (device != name) others.append(device);
        m_myDevices = others;
        return m_settings.write(kMyDevices, m_myDevices);
    });
    if (!kept) return;
    m_settings.change([&] {
        const std::optional<OrderedMap> addresses =
            OrderedMap::fromJson(m_settings.value(kLocalSendAddresses).toString());
        if (!addresses || !addresses->value(name)) return true;
        OrderedMap rest;
        for (const auto& [device, address] : addresses->entries())
            if (device != name) rest.set(device, address);
        return m_settings.write(kLocalSendAddresses, rest.toJson());
    });
    if (!m_addressBook->remove(name, m_settings)) return;
    notify();
}

void AppModel::clearTrusted() {
    m_myDevices = QStringList();
    if (!m_trust.clear(m_settings)) return;
    if (!m_settings.change([this] { return m_settings.write(kMyDevices, QStringList()); })) return;
    if (!m_addressBook->clear(m_settings)) return;
    notify();
}

// ---------------------------------------------------------------------------------------------
// Received files

std::optional<QString> AppModel::trashItem(const InboxItem& item) {
    const std::optional<QString> inTrash = m_inbox.trash(item, m_saveDir);
    if (inTrash) notify();
    return inTrash;
}

bool AppModel::restoreItem(const InboxItem& item, const QString& inTrash) {
    if (!m_inbox.restore(item, inTrash)) return false;
    notify();
    return true;
}

void AppModel::deleteItem(const InboxItem& item) {
    m_inbox.remove(item, m_saveDir);
    notify();
}

// ---------------------------------------------------------------------------------------------
// Jobs and requests

std::optional<QUrl> singleLink(const QString& text) {
    const QString trimmed = text.trimmed();
    for (const QChar c : trimmed)
        if (c.isSpace() || c.category() == QChar::Other_Control) return std::nullopt;
    const QUrl url(trimmed, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty() ||
        !trimmed.startsWith(scheme + QStringLiteral("://"), Qt::CaseInsensitive))
        return std::nullopt;
    return url;
}

QString AppModel::sendPaths(const QStringList& paths, const Peer& peer,
                            const SendChoices& choices) {
    if (paths.isEmpty()) return QString();
    return startSend(paths, std::nullopt, peer, choices);
}

QString AppModel::sendText(const QString& text, const Peer& peer, const SendChoices& choices) {
    if (text.isEmpty()) return QString();
    return startSend({}, text, peer, choices);
}

void AppModel::dismissText(const QString& id) {
    loadTexts();
    m_texts.removeIf([&](const ReceivedText& t) { return t.id == id; });
    saveTexts();
    notify();
}

QString AppModel::startSend(const QStringList& paths, const std::optional<QString>& text,
                            const Peer& peer, const SendChoices& choices) {
    const QString id = newTimeId();
    const QString title = text ? L::t(QStringLiteral("text.job"))
                          : paths.size() == 1
                              ? paths.first().section(u'/', -1)
                              : L::f(QStringLiteral("batch.name"), {QString::number(paths.size())});
    TransferJob job;
    job.id = id;
    job.title = title;
    job.peerName = peer.name;
    job.outgoing = true;
    job.text = text.has_value();
    for (const QString& path : paths) job.items.append(path.section(u'/', -1));
    m_transfers->add(std::move(job));

    // Key pinning: a device name keeps the key it had at the first successful send. Another
    // device of the same name that is there too (the pinned one among them) is not the pinned
    // device with a new key: it is sent to under its own key, and the pin stays as it is.
    const std::optional<QString> pinned = m_trust.pinnedKey(peer.name);
    const bool another = pinned && peer.key != pinned && [&] {
        for (const Peer& p : m_peers)
            if (p.name == peer.name && p.key == pinned) return true;
        return false;
    }();
    std::optional<QString> expected;
    // A LocalSend device has a key exactly when HTTPS proves its fingerprint.
    if ((!peer.isLocalSend() && peer.version < 4) || !peer.key) {
        if (pinned && !another) {
            m_transfers->finish(id, JobState::failed,
                                TransferError(TransferError::Code::identityChanged));
            return id;
        }
    } else {
        if (pinned && *pinned != *peer.key && !another) {
            m_transfers->finish(id, JobState::failed,
                                TransferError(TransferError::Code::identityChanged));
            return id;
        }
        expected = peer.key;
    }
    // Written only for a name without a pin: a pin that would not change is not written again.
    const bool pinAfter = expected && !pinned;

    if (TransferJob* job = m_transfers->job(id)) {
        job->paths = paths;
        job->peerKey = peer.key.value_or(QString());
        if (text) job->textSent = *text;
    }
    if (peer.isLocalSend())
        return startLocalSend(id, paths, text, peer, expected, pinAfter, choices);
    QPointer<AppModel> self(this);
    const QString peerName = peer.name;
    // A text is sent again whole: there is nothing to continue.
    const bool isText = text.has_value();
    FileSender::Options options;
    options.identity = m_identity;
    options.batchName = L::f(QStringLiteral("batch.name"), {QString::number(paths.size())});
    options.receiverSpeaks = peer.features;
    auto onProgress = [self, id](double fraction) {
        if (self) self->m_transfers->setProgress(id, fraction);
    };
    auto onDone = [self, id, expected, pinAfter, peerName,
                   isText](const std::optional<TransferError>& error) {
        if (!self) return;
        if (error) {
            // Cut off by the network (or the other device stopped receiving, or its disk filled):
            // the other device kept what arrived.
            using Code = TransferError::Code;
            const Code code = error->code();
            // Continued only where the other device agreed to it in the handshake, not because
            // something on the network said it would.
            const OutgoingTransfer* send = self->m_transfers->send(id);
            const bool peerKeeps = !isText && send && send->agreedWords().contains(Ext::kResume);
            if (TransferJob* job = self->m_transfers->job(id))
                job->resumable = peerKeeps && (code == Code::closed || code == Code::network ||
                                               code == Code::timeout || code == Code::diskFull ||
                                               code == Code::receiverStopped);
            self->m_transfers->finish(id, JobState::failed, *error);
            return;
        }
        self->delivered(id, pinAfter ? expected : std::nullopt, peerName);
    };
    OutgoingTransfer* send =
        text ? FileSender::sendText(*text, peer.hosts(), static_cast<quint16>(peer.port),
                                    m_deviceName, onProgress, expected, peer.version >= 3, onDone,
                                    options)
             : FileSender::sendMany(paths, peer.hosts(), static_cast<quint16>(peer.port),
                                    m_deviceName, onProgress, expected, peer.version >= 3, onDone,
                                    options);
    // A receiver that answers first may be asking its user: the row says so until "GO".
    follow(id, send, peer.version >= 3);
    return id;
}

// Delivered, whatever becomes of the pin: a key that cannot be remembered is a warning beside
// the success, never a failure (a retry would deliver twice).
void AppModel::delivered(const QString& id, const std::optional<QString>& pin,
                         const QString& peerName) {
    if (pin && !m_trust.pin(peerName, *pin, m_settings)) {
        if (TransferJob* job = m_transfers->job(id))
            job->warning = TransferError(TransferError::Code::settingsWrite, m_settings.fileName());
    }
    m_transfers->finish(id, JobState::done);
}

void AppModel::follow(const QString& id, OutgoingTransfer* send, bool waiting) {
    m_transfers->track(id, send);
    TransferJob* job = m_transfers->job(id);
    if (!job || job->state != JobState::running) return;
    job->totalBytes = send->totalBytes();
    job->waiting = waiting;
    const QPointer<AppModel> self(this);
    // What the receiver holds of a cut attempt is known once its offer was checked.
    connect(send, &OutgoingTransfer::held, this, [self, id](qint64 bytes) {
        if (TransferJob* j = self ? self->m_transfers->job(id) : nullptr; j && j->totalBytes > 0)
            j->alreadyHere = double(bytes) / double(j->totalBytes);
    });
    connect(send, &OutgoingTransfer::accepted, this, [self, id] {
        if (!self) return;
        if (TransferJob* j = self->m_transfers->job(id); j && j->waiting) {
            j->waiting = false;
            self->notify();
        }
    });
    notify();
}

bool AppModel::cancelJob(const QString& id) {
    const TransferJob* job = m_transfers->job(id);
    if (!job || job->state != JobState::running) return false;
    if (job->outgoing) {
        OutgoingTransfer* send = m_transfers->send(id);
        if (!send) return false;
        send->cancel();
        return true;
    }
    if (m_lsIncoming.contains(id)) return m_lsServer && m_lsServer->cancel(id);
    return TransferServer::cancel(id);
}

QString AppModel::resumeJob(const QString& id) {
    const TransferJob* job = m_transfers->job(id);
    if (!job || !job->outgoing || job->state != JobState::failed || !job->resumable) return {};
    // The same device: by its key where it has one, else by its name.
    const QString key = job->peerKey, name = job->peerName;
    const QStringList paths = job->paths;
    std::optional<Peer> peer;
    for (const Peer& p : std::as_const(m_peers))
        if (!p.isLocalSend() && (key.isEmpty() ? p.name == name : p.key == key)) peer = p;
    if (!peer) return {};
    m_transfers->dismiss(id);
    return sendPaths(paths, *peer);
}

bool AppModel::answeredByRule(const std::optional<QString>& senderKey,
                              const TransferServer::Answer& answer) {
    switch (Transfers::decide(m_receiveMode, m_trust.isTrusted(senderKey),
                              m_transfers->requests().size())) {
        case Transfers::Decision::accept:
            answer.acceptByRule();
            return true;
        case Transfers::Decision::refuse:
            answer.refuseByRule();
            return true;
        case Transfers::Decision::ask:
            break;
    }
    return false;
}

void AppModel::askUser(const FileHeader& header, const std::optional<QString>& senderKey,
                       const TransferServer::Answer& answer, double alreadyHere,
                       const std::optional<QString>& localSendFingerprint) {
    m_platform->heavyPulse();
    const std::weak_ptr<IncomingRequest> request =
        m_transfers->ask(header, senderKey, answer, alreadyHere, localSendFingerprint);
    // The sender stopped waiting: its question goes, and the user finds it among the missed.
    QPointer<Transfers> transfers = m_transfers;
    answer.onWithdrawn([request, transfers] {
        if (const RequestPtr r = request.lock(); r && transfers) transfers->withdraw(r);
    });
}

void AppModel::ask(const FileHeader& header, const std::optional<QString>& senderKey,
                   const TransferServer::Answer& answer) {
    const std::optional<TransferServer::Answer::Resume>& resume = answer.resume();
    if (answeredByRule(senderKey, answer)) return;
    // The rest of a transfer that the user accepted a little while ago, by an answer, and has
    // not withdrawn trust since: taken as it was. A time in the future is no "little while".
    if (resume && resume->byAnswer && resume->acceptedAt.isValid()) {
        const qint64 age = resume->acceptedAt.msecsTo(QDateTime::currentDateTime());
        const QDateTime& withdrawn = m_trust.withdrawnAt();
        if (age >= 0 && age < kResumeWithoutAskingMs &&
            (!withdrawn.isValid() || resume->acceptedAt > withdrawn)) {
            answer.acceptContinuation();
            return;
        }
    }
    askUser(header, senderKey, answer,
            resume && resume->total > 0 ? double(resume->bytesHere) / double(resume->total) : 0.0);
}

void AppModel::respond(const RequestPtr& request, bool accept, bool always) {
    if (!request) return;
    if (accept && always && request->senderKey)
        m_trust.trust(*request->senderKey, request->from, m_settings);
    m_transfers->respond(request, accept);
    notify();
}

void AppModel::onStart(const QString& id, const FileHeader& header) {
    m_incomingSenders.insert(id, header.from);
    if (header.text) m_incomingTexts.insert(id, *header.text);
    TransferJob job;
    job.id = id;
    job.title = header.name;
    job.text = header.text.has_value();
    if (!job.text) job.items = itemNames(header);
    job.peerName = header.from;
    job.totalBytes = std::max<qint64>(header.size, 0);
    if (job.totalBytes > 0)
        job.alreadyHere = double(TransferServer::alreadyHere(id)) / double(job.totalBytes);
    m_transfers->add(std::move(job));
}

// Refused before anyone was asked: the save folder cannot take it. The user sees why, as a
// failed receipt.
void AppModel::onRefused(const FileHeader& header, const std::optional<QString>& senderKey,
                         const TransferError& why) {
    // Only about senders that the receiving mode would have let ask: nobody else gets a row.
    if (Transfers::decide(m_receiveMode, m_trust.isTrusted(senderKey), 0) ==
        Transfers::Decision::refuse)
        return;
    TransferJob job;
    job.id = newTimeId();
    job.title = header.name;
    job.items = itemNames(header);
    job.peerName = header.from;
    job.totalBytes = std::max<qint64>(header.size, 0);
    const QString id = job.id;
    m_transfers->add(std::move(job));
    m_transfers->finish(id, JobState::failed, why);
}

void AppModel::onDone(const QString& id, const std::optional<QStringList>& paths,
                      const std::optional<TransferError>& error) {
    const std::optional<QString> from = m_incomingSenders.contains(id)
                                            ? std::optional<QString>(m_incomingSenders.take(id))
                                            : std::nullopt;
    const std::optional<QString> text = m_incomingTexts.contains(id)
                                            ? std::optional<QString>(m_incomingTexts.take(id))
                                            : std::nullopt;
    if (!paths) {
        m_transfers->finish(id, JobState::failed, error);
    } else if (text) {
        m_transfers->finish(id, JobState::done);
        m_platform->mediumPulse();
        loadTexts();
        m_texts.prepend(
            {id, from.value_or(QStringLiteral("?")), *text, QDateTime::currentDateTime()});
        while (m_texts.size() > kTextsKept) m_texts.removeLast();
        saveTexts();
        emit textReceived(m_texts.first());
    } else {
        if (TransferJob* job = m_transfers->job(id)) {
            job->savedAs.clear();
            for (const QString& path : *paths) job->savedAs.append(path.section(u'/', -1));
            job->renamedInside = TransferServer::renamedInside(id) > 0;
        }
        m_transfers->finish(id, JobState::done);
        m_platform->mediumPulse();
        const QString sender = from.value_or(QStringLiteral("?"));
        QList<bool> renamed;
        bool renamedInside = false;
        if (const TransferJob* job = m_transfers->job(id)) {
            for (qsizetype i = 0; i < paths->size(); ++i)
                renamed.append(job->savedAs.value(i) != job->items.value(i));
            renamedInside = job->renamedInside;
        }
        m_inbox.add(*paths, sender, renamed, renamedInside);
        // What a receipt cut off earlier failed to bring has now arrived whole, continued or
        // sent again: its failed row goes.
        if (const TransferJob* job = m_transfers->job(id)) {
            QStringList replaced;
            for (const TransferJob& earlier : m_transfers->jobs())
                if (!earlier.outgoing && earlier.state == JobState::failed && earlier.id != id &&
                    earlier.peerName == job->peerName && earlier.items == job->items &&
                    earlier.text == job->text)
                    replaced.append(earlier.id);
            for (const QString& earlier : replaced) m_transfers->dismiss(earlier);
        }
        if (from && !m_senders.record(*paths, sender))
            m_platform->debugLine(QStringLiteral("[tidewright] could not keep the senders in ") +
                                  sendersFile());
        emit itemsReceived(id, *paths, sender);
    }
    notify();
}

// ---------------------------------------------------------------------------------------------
// LocalSend devices

namespace {

// A LocalSend device as the lists show it. Its fingerprint is a key only with HTTPS, where every
// connection proves it; without, it is any string the device chose.
Peer localSendPeer(const LocalSendFinder::Device& device) {
    Peer peer;
    peer.name = Names::limitName(device.info.alias);
    peer.host = device.address.toString();
    peer.port = device.info.port;
    peer.protocol = PeerProtocol::localSend;
    peer.localSendVersion = device.info.version.left(16);
    peer.fingerprint = device.info.fingerprint.left(128);
    peer.https = device.info.https();
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    if (peer.https && hex.match(device.info.fingerprint).hasMatch())
        peer.key = device.info.fingerprint.toLower();
    return peer;
}

}  // namespace

bool AppModel::localSend() const {
    return !m_settings.contains(kLocalSendKey) || m_settings.value(kLocalSendKey).toBool();
}

void AppModel::setLocalSend(bool on) {
    if (on == localSend()) return;
    if (!m_settings.write(kLocalSendKey, on)) return;
    followLocalSend();
    notify();
}

std::optional<LocalSend::DeviceInfo> AppModel::ownLocalSendInfo() const {
    if (!m_identity) return std::nullopt;
    const quint16 port = m_lsServer ? m_lsServer->port() : m_platform->localSendPort();
    return LocalSend::ownInfo(*m_identity, m_deviceName, port ? port : LocalSend::kPort);
}

// The server runs while this device receives (our own server runs: the mode is not "Off" and
// the command line does not receive as this device) and LocalSend is on. The finder runs then
// too, and where a command that lists or sends by name asks for it (findLocalSend): it has to
// announce itself to hear who is there. The mode "Off" announces nothing.
void AppModel::followLocalSend() {
    const bool on = m_started && m_lsFinder && localSend();
    const bool receiving = on && m_server != nullptr;
    const bool serverWas = m_lsServer != nullptr;
    if (receiving && !m_lsServer)
        startLocalSendServer();
    else if (!receiving && m_lsServer)
        stopLocalSendServer();
    const bool finding = on && (receiving || m_lookingOnly);
    if (finding) {
        const std::optional<LocalSend::DeviceInfo> own = ownLocalSendInfo();
        if (!m_lsFinder->isRunning()) {
            QString error;
            if (!own || !m_lsFinder->start(*own, &error)) {
                setProblem(Problem::Kind::localSend, error);
            } else {
                // The server's own failure stays in sight.
                if (!receiving || m_lsServer) clearProblem(Problem::Kind::localSend);
                m_lsFinder->announce();
            }
        } else if (own && m_lsServer && !serverWas) {
            // Receiving was switched on: said at once, with the port it is on.
            m_lsFinder->setOwn(*own);
            m_lsFinder->announce();
        }
    } else {
        if (m_lsFinder && m_lsFinder->isRunning()) m_lsFinder->stop();
        clearProblem(Problem::Kind::localSend);
        if (!m_lsPeers.isEmpty()) {
            m_lsPeers.clear();
            mergePeers();
        }
    }
}

bool AppModel::startLocalSendServer() {
    const QPointer<AppModel> self(this);
    auto* server = new LocalSend::Server(
        m_saveDir, m_identity,
        [self](const LocalSend::Offer& offer, const TransferServer::Answer& answer) {
            if (self)
                self->askLocalSend(offer, answer);
            else
                answer.refuseByRule();
        },
        [self](const QString& id, const LocalSend::Offer& offer) {
            if (!self) return;
            self->m_lsIncoming.insert(id);
            self->onStart(id, offer.header);
        },
        [self](const QString& id, double fraction) {
            if (self) self->m_transfers->setProgress(id, fraction);
        },
        [self](const QString& id, const std::optional<QStringList>& paths,
               const std::optional<TransferError>& error) {
            if (!self) return;
            self->m_lsIncoming.remove(id);
            self->onDone(id, paths, error);
        },
        this);
    server->setOnText([self](const LocalSend::Offer& offer, const QString& text) {
        if (self) self->localSendText(offer, text);
    });
    server->setOnRefused([self](const LocalSend::Offer& offer, const TransferError& why) {
        if (!self) return;
        const std::optional<QString> key =
            offer.verified ? std::optional<QString>(offer.sender.fingerprint.toLower())
                           : std::nullopt;
        self->onRefused(offer.header, key, why);
    });
    // A device that registers with us is one that is there: listed like one that answered.
    connect(server, &LocalSend::Server::registered, this,
            [self](const LocalSend::DeviceInfo& info, const QHostAddress& address, bool verified) {
                if (self && self->m_lsFinder) self->m_lsFinder->heard(info, address, verified);
            });
    server->setAlias(m_deviceName);
    const quint16 usual = m_platform->localSendPort();
    QString error;
    const quint16 port = server->start(usual, &error);
    if (port == 0) {
        delete server;
        setProblem(Problem::Kind::localSend, error);
        return false;
    }
    m_lsServer = server;
    clearProblem(Problem::Kind::localSend);
    // Another program holds the usual port (LocalSend itself may run here): said until it is
    // free again at a later start.
    if (usual != 0 && port != usual)
        setProblem(Problem::Kind::localSendPortMoved, QStringLiteral("%1 %2").arg(usual).arg(port));
    else
        clearProblem(Problem::Kind::localSendPortMoved);
    return true;
}

void AppModel::stopLocalSendServer() {
    if (!m_lsServer) return;
    // Sessions under way end with the server: a LocalSend sender cannot continue one later.
    m_lsServer->stop();
    m_lsServer->deleteLater();
    m_lsServer = nullptr;
    clearProblem(Problem::Kind::localSendPortMoved);
}

void AppModel::localSendSeen(const LocalSendFinder::Device& device) {
    if (!localSend()) return;
    Peer peer = localSendPeer(device);
    // This device itself, heard through its own announcement.
    if (peer.key && peer.key == deviceKey()) return;
    if (peer.name.isEmpty() || peer.port <= 0) return;
    const QString id = device.info.fingerprint.toUpper();
    if (m_lsPeers.value(id) == peer) return;
    m_lsPeers.insert(id, peer);
    // One of My devices, perhaps at a new address: kept for when it is not heard of.
    if (peer.key)
        for (const QString& name : std::as_const(m_myDevices))
            if (m_trust.pinnedKey(name) == peer.key) keepLocalSendAddress(name, peer);
    mergePeers();
    notify();
}

// LocalSend devices of "My devices" that are not heard of are asked at their last address; one
// that answers there with its certificate is listed as found.
void AppModel::checkLocalSendAddresses() {
    if (!m_lsFinder || !m_lsFinder->isRunning()) return;
    for (const QString& name : std::as_const(m_myDevices)) {
        const std::optional<QString> key = m_trust.pinnedKey(name);
        const std::optional<QString> address = localSendAddress(name);
        if (!key || !address) continue;
        bool found = false;
        for (const Peer& peer : std::as_const(m_lsPeers)) found = found || peer.key == key;
        const std::optional<DeviceAddress> where = parseAddress(*address);
        if (found || !where) continue;
        const QPointer<AppModel> self(this);
        LocalSend::probe({where->host}, where->port.value_or(LocalSend::kPort), m_identity, this,
                         [self, key, host = where->host](const LocalSend::ProbeResult& result) {
                             if (!self || !self->m_lsFinder || !result.info || !result.https ||
                                 result.certFingerprint.toLower() != key)
                                 return;
                             self->m_lsFinder->heard(*result.info, QHostAddress(host), true);
                         });
    }
}

void AppModel::findLocalSend() {
    m_lookingOnly = true;
    followLocalSend();
}

void AppModel::refreshDevices() {
    m_discovery->browse();
    if (m_lsFinder && m_lsFinder->isRunning()) m_lsFinder->announce();
}

void AppModel::askLocalSend(const LocalSend::Offer& offer, const TransferServer::Answer& answer) {
    // Only a device that proved its fingerprint has it as its key: an unverified one is never
    // trusted, so "Known only" refuses it and "Ask me" asks about it.
    const std::optional<QString> key =
        offer.verified ? std::optional<QString>(offer.sender.fingerprint.toLower()) : std::nullopt;
    if (answeredByRule(key, answer)) return;
    // A message is asked about as a text, as from our own devices.
    FileHeader header = offer.header;
    if (offer.text) header.text = offer.text;
    askUser(header, key, answer, 0.0, offer.sender.fingerprint.left(128));
}

// A text from a LocalSend device, once accepted: a text card, as from our own devices, and a
// row that says it arrived.
void AppModel::localSendText(const LocalSend::Offer& offer, const QString& text) {
    const QString id = newTimeId();
    const QString from = Names::limitName(offer.sender.alias);
    TransferJob job;
    job.id = id;
    job.title = L::t(QStringLiteral("text.job"));
    job.text = true;
    job.peerName = from;
    m_transfers->add(std::move(job));
    m_incomingSenders.insert(id, from);
    m_incomingTexts.insert(id, text);
    onDone(id, QStringList(), std::nullopt);
}

bool AppModel::unencryptedAllowed(const Peer& peer) const {
    return peer.isLocalSend() && !peer.fingerprint.isEmpty() &&
           m_settings.value(kPlainAllowedKey).toStringList().contains(peer.fingerprint);
}

void AppModel::allowUnencrypted(const Peer& peer) {
    if (!peer.isLocalSend() || peer.https || peer.fingerprint.isEmpty()) return;
    m_settings.change([&] {
        QStringList allowed = m_settings.value(kPlainAllowedKey).toStringList();
        if (allowed.contains(peer.fingerprint)) return true;
        allowed.append(peer.fingerprint);
        return m_settings.write(kPlainAllowedKey, allowed);
    });
}

QString AppModel::retryJob(const QString& id, const SendChoices& choices) {
    const TransferJob* job = m_transfers->job(id);
    if (!job || !job->outgoing || job->state != JobState::failed) return {};
    const QString key = job->peerKey, name = job->peerName;
    const QStringList paths = job->paths;
    const std::optional<QString> text =
        job->text ? std::optional<QString>(job->textSent) : std::nullopt;
    std::optional<Peer> peer;
    for (const Peer& p : std::as_const(m_peers))
        if (p.isLocalSend() && (key.isEmpty() ? p.name == name : p.key == key)) peer = p;
    if (!peer) return {};
    m_transfers->dismiss(id);
    return text ? sendText(*text, *peer, choices) : sendPaths(paths, *peer, choices);
}

QString AppModel::startLocalSend(const QString& id, const QStringList& paths,
                                 const std::optional<QString>& text, const Peer& peer,
                                 const std::optional<QString>& expected, bool pinAfter,
                                 const SendChoices& choices) {
    // Anyone on the network could read it: not a byte goes before the user agreed.
    if (!peer.https && !choices.unencrypted && !unencryptedAllowed(peer)) {
        m_transfers->finish(id, JobState::failed, TransferError(TransferError::Code::unencrypted));
        return id;
    }
    LocalSend::Target target;
    target.hosts = peer.hosts();
    target.port = quint16(peer.port);
    target.https = peer.https;
    target.fingerprint = peer.https ? peer.fingerprint : QString();
    if (expected) target.pinned = expected->toUpper();
    LocalSend::SendOptions options;
    options.identity = m_identity;
    options.alias = m_deviceName;
    options.ownPort = m_lsServer ? m_lsServer->port() : LocalSend::kPort;
    options.pin = choices.pin;
    options.allowPlain = choices.unencrypted || unencryptedAllowed(peer);

    QPointer<AppModel> self(this);
    const QString peerName = peer.name;
    auto onProgress = [self, id](double fraction) {
        if (self) self->m_transfers->setProgress(id, fraction);
    };
    auto onDone = [self, id, expected, pinAfter,
                   peerName](const std::optional<TransferError>& error) {
        if (!self) return;
        if (error) {
            self->m_transfers->finish(id, JobState::failed, *error);
            return;
        }
        self->delivered(id, pinAfter ? expected : std::nullopt, peerName);
    };
    OutgoingTransfer* send = text ? LocalSend::sendText(*text, target, onProgress, onDone, options)
                                  : LocalSend::send(paths, target, onProgress, onDone, options);
    // Its receiver may be asking its user: the row says so until the answer.
    follow(id, send, true);
    return id;
}
