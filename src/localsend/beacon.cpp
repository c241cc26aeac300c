/*
 * Keeps a list of the devices found on the local network, fed by multicast datagrams, by register
 * answers, by probes and by callers of heard(). These paths end in update(), which files a device
 * under its lower-case fingerprint and emits deviceSeen when something other than its time
 * changed. start() binds the socket, joins the group and sets the timer going; until then nothing
 * is read, sent or aged. The timer probes devices that have gone quiet and drops those quiet for
 * too long. Network answers arrive later from the event loop, so their callbacks hold a QPointer
 * to the shared BeaconPrivate.
 */
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTimer>
#include <QUdpSocket>

#include "localsend/client.h"
#include "localsend/internal.h"
#include "localsend/localsend.h"
#include "protocol/identity.h"
#include "util/timing.h"

namespace LocalSend {

namespace {

// The largest announcement read; the most devices kept; how often the list is looked over;
// how soon a device's announcement is answered again.
constexpr qsizetype kMaxDatagram = 64 * 1024;
constexpr int kMaxDevices = 256;
constexpr int kLookEveryMs = 10000;
constexpr int kAnswerAgainMs = 2000;
// Counted by the exchange from the moment the request is written; connecting has a limit of its
// own. It is passed on raw because the exchange applies Timing::ms itself.
constexpr int kRegisterLimitMs = 5000;

}  // namespace

class BeaconPrivate : public QObject {
public:
    // The clock starts here, not in start(), so heard() can stamp entries before the beacon runs
    // and the stamps stay comparable across restarts.
    BeaconPrivate(Beacon* q, std::shared_ptr<Identity> identity)
        : QObject(q), q(q), identity(std::move(identity)) {
        look.setSingleShot(false);
        connect(&look, &QTimer::timeout, this, &BeaconPrivate::lookOver);
        clock.start();
    }

    struct Entry {
        Beacon::Device device;
        // Ageing goes by this steady clock; device.lastSeen is wall-clock time, which can jump.
        qint64 heardAt = 0;  // clock's time
        // -1 means never answered, so that a first announcement near clock time 0 is not taken for
        // one just answered.
        qint64 answeredAt = -1;
        // True from the start of a probe until its result, so that lookOver() does not start a
        // second one meanwhile.
        bool probing = false;
    };

    Beacon* q;
    std::shared_ptr<Identity> identity;
    DeviceInfo own;
    QUdpSocket* socket = nullptr;
    QList<QNetworkInterface> joined;
    QHostAddress group;
    quint16 udpPort = kMulticastPort;
    // stop() leaves the entries in place: they stay listed, without ageing, until the next
    // start().
    QHash<QString, Entry> devices;  // by fingerprint, lower case
    QTimer look;
    QElapsedTimer clock;

    void read();
    void heardAnnouncement(const QJsonObject& object, const QHostAddress& from);
    void answer(const DeviceInfo& info, const QHostAddress& address);
    void multicast(bool announce);
    void update(const DeviceInfo& info, const QHostAddress& address, bool verified);
    void lookOver();
    void probe(const QString& key);
};

void BeaconPrivate::read() {
    // One readyRead may stand for several datagrams, so the queue is drained. The socket is tested
    // each round because a receiver of deviceSeen may call stop(), which clears it.
    while (socket && socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket->receiveDatagram(kMaxDatagram);
        if (!datagram.isValid()) continue;
        const QJsonDocument document = QJsonDocument::fromJson(datagram.data());
        if (!document.isObject()) continue;
        heardAnnouncement(document.object(), datagram.senderAddress());
    }
}

void BeaconPrivate::heardAnnouncement(const QJsonObject& object, const QHostAddress& from) {
    const std::optional<DeviceInfo> info = DeviceInfo::fromJson(object);
    if (!info || info->fingerprint.isEmpty()) return;
    // start() turns multicast loopback on, so our own datagrams come back here.
    if (sameFingerprint(info->fingerprint, own.fingerprint)) return;  // ourselves
    QHostAddress address = from;
    // An IPv4 sender as IPv4, however the socket reported it.
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    if (ok) address = QHostAddress(v4);
    const QString key = info->fingerprint.toLower();
    // Guards the lookups below: operator[] on an unknown key would insert an empty entry.
    const bool known = devices.contains(key);
    update(*info, address,
           known && devices[key].device.verified && sameHost(devices[key].device.address, address));
    // Comes after update(), because answer() needs the entry. Answers by multicast carry
    // "announce" false, and a missing field counts as false, so two devices do not answer each
    // other's answers without end.
    if (object.value(QStringLiteral("announce")).toBool(false)) answer(*info, address);
}

// Answers an announcement: register with the device (its server), else our own announcement
// by multicast with "announce" false.
void BeaconPrivate::answer(const DeviceInfo& info, const QHostAddress& address) {
    const QString key = info.fingerprint.toLower();
    auto it = devices.find(key);
    // There is no entry when the list was full; such a device gets no answer.
    if (it == devices.end()) return;
    const qint64 now = clock.elapsed();
    // If Timing::ms leaves 2000 as it is, a device answered at 10000 is passed over at 11500 and
    // answered again at 12000.
    if (it->answeredAt >= 0 && now - it->answeredAt < Timing::ms(kAnswerAgainMs)) return;
    // Set before the outcome is known, so a failed attempt also counts and is not repeated at
    // once.
    it->answeredAt = now;
    const QString expected = info.fingerprint;
    // Ties the TLS connection to the announced fingerprint. A mismatch ends the handshake, which
    // leads to the failure callback and so to the multicast answer. Plain HTTP never calls it.
    Exchange::CertCheck check = [expected](const QByteArray& der) -> std::optional<TransferError> {
        if (!sameFingerprint(expected, fingerprintOf(der)))
            return TransferError(TransferError::Code::badPeerKey);
        return std::nullopt;
    };
    auto* exchange =
        new Exchange({address.toString()}, info.port, info.https(), identity, check, this);
    QPointer<BeaconPrivate> self(this);
    exchange->request(
        "POST", kApi + "register", own.toBytes(), kRegisterLimitMs,
        [self, exchange, info, address](const Response& response) {
            exchange->deleteLater();
            if (!self) return;
            const auto theirs =
                DeviceInfo::fromJson(QJsonDocument::fromJson(response.body).object());
            if (response.status != 200) {
                self->multicast(false);
                return;
            }
            // What it says of itself in its answer, with the port and protocol it was reached on.
            DeviceInfo merged =
                theirs && sameFingerprint(theirs->fingerprint, info.fingerprint) ? *theirs : info;
            merged.port = info.port;
            merged.protocol = info.protocol;
            // Over HTTPS the certificate has passed the check above, which makes the device
            // verified. Over HTTP false is passed, and update() decides whether an earlier
            // verification still holds.
            self->update(merged, address, info.https());
        },
        [self, exchange](const TransferError&) {
            exchange->deleteLater();
            if (self) self->multicast(false);
        });
}

void BeaconPrivate::multicast(bool announce) {
    if (!socket) return;
    const QByteArray bytes = own.toBytes(announce);
    for (const QNetworkInterface& iface : std::as_const(joined)) {
        // The outgoing interface is a setting of the whole socket, so it is set anew before each
        // send; otherwise the datagrams would all leave by the same one.
        socket->setMulticastInterface(iface);
        socket->writeDatagram(bytes, group, udpPort);
    }
}

void BeaconPrivate::update(const DeviceInfo& info, const QHostAddress& address, bool verified) {
    const QString key = info.fingerprint.toLower();
    auto it = devices.find(key);
    if (it == devices.end()) {
        // A full list turns newcomers away until lookOver() frees a place; known devices are still
        // updated.
        if (devices.size() >= kMaxDevices) return;
        it = devices.insert(key, Entry());
    }
    Entry& entry = *it;
    // A copy, as the entry is overwritten next. For a new entry it is a default Device.
    const Beacon::Device before = entry.device;
    entry.device.info = info;
    entry.device.address = address;
    entry.device.lastSeen = QDateTime::currentDateTimeUtc();
    // Verified stays so only while the device is where it was verified.
    entry.device.verified =
        verified || (before.verified && sameHost(before.address, address) &&
                     before.info.port == info.port && before.info.protocol == info.protocol);
    // Renewed even when nothing changed, so regular announcements hold off both probing and
    // removal.
    entry.heardAt = clock.elapsed();
    // lastSeen is left out of the comparison: it moves on with the time, and repeated
    // announcements would each emit a signal.
    const bool changed = before.info != entry.device.info ||
                         before.address != entry.device.address ||
                         before.verified != entry.device.verified;
    if (changed) emit q->deviceSeen(entry.device);
}

void BeaconPrivate::lookOver() {
    const qint64 now = clock.elapsed();
    // Goes through a copy of the keys and looks each one up again, because the erase below and the
    // receivers of deviceGone may change the hash.
    const QStringList keys = devices.keys();
    for (const QString& key : keys) {
        auto it = devices.find(key);
        if (it == devices.end()) continue;
        const qint64 silent = now - it->heardAt;
        if (silent >= Timing::ms(Beacon::kForgetMs)) {
            // Erased before the signal, so a receiver that asks for devices() no longer finds it.
            devices.erase(it);
            emit q->deviceGone(key);
            continue;
        }
        if (silent >= Timing::ms(Beacon::kRecheckMs) && !it->probing) probe(key);
    }
}

// Asks a silent device for its info: an answer keeps it listed.
void BeaconPrivate::probe(const QString& key) {
    Entry& entry = devices[key];
    entry.probing = true;
    // A copy for the callback: the hash may have moved or lost the entry by the time the result
    // comes.
    const Beacon::Device device = entry.device;
    QPointer<BeaconPrivate> self(this);
    LocalSend::probe({device.address.toString()}, device.info.port, identity, this,
                     [self, key, device](const ProbeResult& result) {
                         if (!self) return;
                         auto it = self->devices.find(key);
                         if (it == self->devices.end()) return;
                         // Cleared whatever the result, so a device that did not answer is probed
                         // again at a later look-over.
                         it->probing = false;
                         // The address may have passed to another device, so only an answer with
                         // the expected fingerprint renews the entry.
                         if (!result.info || !sameFingerprint(result.info->fingerprint, key))
                             return;  // dropped when its time is up
                         self->update(*result.info, device.address, result.https);
                     });
}

// ---------------------------------------------------------------------------------------------

Beacon::Beacon(std::shared_ptr<Identity> identity, QObject* parent)
    : QObject(parent), d(new BeaconPrivate(this, std::move(identity))) {}

Beacon::~Beacon() {
    stop();
}

bool Beacon::start(const DeviceInfo& own, const QStringList& interfaces, quint16 udpPort,
                   QString* error, const QHostAddress& group) {
    stop();
    d->own = own;
    d->group = group;
    d->udpPort = udpPort;
    auto* socket = new QUdpSocket(d);
    // Sharing the port lets other programs on this machine listen for the same announcements.
    if (!socket->bind(QHostAddress::AnyIPv4, udpPort,
                      QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        if (error) *error = socket->errorString();
        delete socket;
        return false;
    }
    socket->setSocketOption(QAbstractSocket::MulticastLoopbackOption, 1);
    // A TTL of 1 keeps the datagrams from being forwarded beyond the local network.
    socket->setSocketOption(QAbstractSocket::MulticastTtlOption, 1);
    QList<QNetworkInterface> candidates;
    if (interfaces.isEmpty()) {
        for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
            const auto flags = iface.flags();
            if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack) ||
                !(flags & QNetworkInterface::CanMulticast))
                continue;
            bool hasIpv4 = false;
            for (const QNetworkAddressEntry& entry : iface.addressEntries())
                hasIpv4 = hasIpv4 || entry.ip().protocol() == QAbstractSocket::IPv4Protocol;
            if (hasIpv4) candidates.append(iface);
        }
    } else {
        // Interfaces given by name skip the tests on flags and addresses; unknown names are passed
        // over.
        for (const QString& name : interfaces) {
            const QNetworkInterface iface = QNetworkInterface::interfaceFromName(name);
            if (iface.isValid()) candidates.append(iface);
        }
    }
    // Stays the message when there was no candidate at all; otherwise the last failed join
    // replaces it.
    QString lastError = QStringLiteral("no interface to join");
    for (const QNetworkInterface& iface : std::as_const(candidates)) {
        if (socket->joinMulticastGroup(group, iface))
            d->joined.append(iface);
        else
            lastError = socket->errorString();
    }
    // One joined interface is enough; failures on the others are not reported.
    if (d->joined.isEmpty()) {
        if (error) *error = lastError;
        delete socket;
        return false;
    }
    // Set only after a join has succeeded, so isRunning() stays false after a failed start.
    d->socket = socket;
    connect(socket, &QUdpSocket::readyRead, d, &BeaconPrivate::read);
    d->look.start(Timing::ms(kLookEveryMs));
    return true;
}

void Beacon::stop() {
    d->look.stop();
    if (d->socket) {
        d->socket->close();
        // Deleted later because stop() can be reached from read(), while this socket is still
        // delivering its signal.
        d->socket->deleteLater();
        d->socket = nullptr;
    }
    d->joined.clear();
}

bool Beacon::isRunning() const {
    return d->socket != nullptr;
}

// Sends nothing by itself; the new values go out with the next announcement or answer.
void Beacon::setOwn(const DeviceInfo& own) {
    d->own = own;
}

void Beacon::announce() {
    d->multicast(true);
}

void Beacon::heard(const DeviceInfo& info, const QHostAddress& address, bool verified) {
    if (info.fingerprint.isEmpty() || sameFingerprint(info.fingerprint, d->own.fingerprint)) return;
    d->update(info, address, verified);
}

// The order is that of the hash, so it is arbitrary and may change between calls.
QList<Beacon::Device> Beacon::devices() const {
    QList<Device> all;
    for (const auto& entry : std::as_const(d->devices)) all.append(entry.device);
    return all;
}

}  // namespace LocalSend
