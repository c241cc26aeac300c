/*
 * Publishes this device through a DNS-SD backend and turns what its browser reports into a sorted
 * list of peers. A found name goes through _resolve to the browser; the answer reaches onResolved,
 * which stores a Peer under its instance name in m_peersByService. Changes to that table end in
 * _emit, which leaves out this device and hands the rest to onPeers. Failed resolutions are
 * retried with growing delays, and m_resolving tells a retry that is still wanted from a stale
 * one.
 */
#include "core/discovery.h"

#include <QCollator>
#include <QHash>
#include <QHostAddress>
#include <QLocale>
#include <QPointer>
#include <QTimer>
#include <algorithm>

#include "l10n/l10n.h"
#include "protocol/address.h"
#include "protocol/names.h"
#include "protocol/wire.h"
#include "util/timing.h"

namespace {
constexpr int kMaxResolveAttempt = 3;  // attempts 0..3: four in all
// Counted in QString code units; a key of any other length is ignored, not trimmed.
constexpr int kKeyLength = 64;
}  // namespace

Discovery::Discovery(std::unique_ptr<DnsSd::Backend> backend, QObject* parent)
    : QObject(parent), m_backend(std::move(backend)) {}

Discovery::~Discovery() = default;

void Discovery::setOwnKey(const std::optional<QString>& key) {
    if (key == m_ownKey) return;
    m_ownKey = key;
    _emit();
}

void Discovery::advertise(const QString& name, quint16 port, const std::optional<QString>& key) {
    // The old registration must go before the new one is made. Otherwise it would still hold the
    // instance name, and the new one could be renamed, such as to "x #2" on the fake network.
    m_broadcast.reset();
    // Without a key, version 3 is advertised, but a key set earlier stays in force for filtering.
    if (key) m_ownKey = key;
    const QString instance = Names::asciiName(name);
    DnsSd::TxtRecord txt{{QStringLiteral("v"), key ? QStringLiteral("4") : QStringLiteral("3")},
                         {QStringLiteral("n"), name}};
    if (key) txt.append({QStringLiteral("k"), *key});
    // What this copy speaks beyond the base protocol; other implementations ignore the key.
    txt.append({QStringLiteral("x"), Ext::all().join(u',')});
    m_broadcast = m_backend->registerService(instance, kServiceType, port, txt);
    // Both signals carry the name now in force. A backend may send conflict and then established
    // for one registration, so onServiceName can be called twice with the same name.
    const auto nameInForce = [this](const QString& serviceName) {
        m_ownServiceName = serviceName;
        if (onServiceName) onServiceName(serviceName);
        // Our own entry may have reached the table under this name before it was known.
        if (m_peersByService.contains(serviceName)) _emit();
    };
    connect(m_broadcast.get(), &DnsSd::Registration::established, this, nameInForce);
    connect(m_broadcast.get(), &DnsSd::Registration::conflict, this, nameInForce);
    // m_broadcast is kept after a failure, so that a later established signal from the same handle
    // can still set the name again.
    connect(m_broadcast.get(), &DnsSd::Registration::failed, this, [this](const QString& reason) {
        m_ownServiceName.reset();
        if (onAdvertiseFailed) onAdvertiseFailed(reason);
    });
}

void Discovery::stopAdvertising() {
    m_broadcast.reset();
    m_ownServiceName.reset();
}

void Discovery::browse() {
    m_browser.reset();
    // Chains belong to the browser that was just destroyed; the new one reports its services from
    // the start.
    m_resolving.clear();
    m_browser = m_backend->browse(kServiceType);
    DnsSd::Browser* browser = m_browser.get();
    // The connection ends with the browser, so the captured pointer is not used after it is
    // destroyed.
    connect(browser, &DnsSd::Browser::found, this,
            [this, browser](const QString& name) { _resolve(name, browser, 0); });
    connect(browser, &DnsSd::Browser::resolved, this, &Discovery::onResolved);
    connect(browser, &DnsSd::Browser::updated, this, &Discovery::onResolved);
    connect(browser, &DnsSd::Browser::lost, this, &Discovery::onLost);
    connect(browser, &DnsSd::Browser::resolveFailed, this,
            [this](const QString& name) { onResolveFailed(name); });
}

Peer Discovery::peerFrom(const DnsSd::ResolvedService& service) {
    Peer peer;
    const std::optional<QString> n = DnsSd::txtValue(service.txt, QStringLiteral("n"));
    peer.name = n && !n->isEmpty() ? *n : service.name;
    peer.host = service.host;
    // Texts that do not parse as addresses are skipped. If none parse, the list stays empty and
    // host keeps the service's own value, which Peer::hosts() then falls back to.
    if (service.addresses.size() > 1) {
        QList<QHostAddress> addresses;
        for (const QString& text : service.addresses)
            if (QHostAddress a; a.setAddress(text)) addresses.append(a);
        for (const QHostAddress& a : orderAddresses(addresses))
            peer.addresses.append(addressText(a));
        if (!peer.addresses.isEmpty()) peer.host = peer.addresses.first();
    }
    peer.port = service.port;
    // ok stays false when "v" is absent or not a number, so both "v=abc" and no "v" at all give
    // version 2.
    bool ok = false;
    const std::optional<QString> v = DnsSd::txtValue(service.txt, QStringLiteral("v"));
    const int version = v ? v->toInt(&ok) : 0;
    peer.version = ok ? version : 2;
    const std::optional<QString> k = DnsSd::txtValue(service.txt, QStringLiteral("k"));
    if (peer.version >= 4 && k && k->size() == kKeyLength) peer.key = *k;
    if (const std::optional<QString> x = DnsSd::txtValue(service.txt, QStringLiteral("x")))
        peer.features = Ext::parse(*x);
    return peer;
}

void Discovery::onResolved(const DnsSd::ResolvedService& service) {
    // Ends the chain: a retry timer still pending finds no entry and does nothing.
    m_resolving.remove(service.name);
    if (service.host.isEmpty() || service.name == m_ownServiceName) return;
    m_peersByService.insert(service.name, peerFrom(service));
    _emit();
}

void Discovery::onLost(const QString& name) {
    m_peersByService.remove(name);
    _emit();
}

void Discovery::_resolve(const QString& service, DnsSd::Browser* browser, int attempt) {
    Resolving& r = m_resolving[service];
    // Only a fresh "found" gets a new number; retries keep theirs. The state is set before
    // resolve() because onResolveFailed reads it.
    if (attempt == 0) r.chain = ++m_nextChain;
    r.attempt = attempt;
    r.waiting = false;
    browser->resolve(service);
}

void Discovery::onResolveFailed(const QString& name) {
    const auto it = m_resolving.find(name);
    if (it == m_resolving.end() || it->waiting) return;  // not one that we asked for
    if (it->attempt >= kMaxResolveAttempt) {
        m_resolving.erase(it);  // given up until the service is reported again
        return;
    }
    it->waiting = true;
    const int next = it->attempt + 1;
    const quint64 chain = it->chain;
    QPointer<DnsSd::Browser> browser = m_browser.get();
    // The waits passed to Timing::ms are 1000, 2000 and 3000 for attempts 1, 2 and 3.
    QTimer::singleShot(Timing::ms(next * 1000), this, [this, name, next, chain, browser] {
        // The QPointer turns null when its browser is destroyed, so a new browser at the same
        // memory address is not mistaken for it.
        if (!browser || browser != m_browser.get()) return;
        const auto it = m_resolving.constFind(name);
        // The chain number matters when a service is found again during a wait. If the new chain
        // also fails, its entry is waiting too, and without this check the old timer would retry
        // it early and with the wrong attempt number.
        if (it == m_resolving.constEnd() || it->chain != chain || !it->waiting) return;
        _resolve(name, browser, next);
    });
}

bool nameBefore(const QString& a, const QString& b) {
    // One collator per language, made when the language is first used.
    static QHash<QString, QCollator> collators;
    auto it = collators.find(L::lang);
    if (it == collators.end()) {
        // Turns a tag such as "pt-BR" into the "pt_BR" form of locale names.
        QCollator collator{QLocale(QString(L::lang).replace(u'-', u'_'))};
        collator.setNumericMode(true);
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        it = collators.insert(L::lang, collator);
    }
    const int order = it->compare(a, b);
    // "Peer" and "peer" collate as equal, so code units decide and "Peer" comes first.
    return order != 0 ? order < 0 : a < b;
}

void Discovery::_emit() {
    QList<Peer> peers;
    // m_ownKey is tested first because two empty optionals compare equal: without that, every peer
    // lacking a key would be hidden while no own key is set.
    for (auto it = m_peersByService.cbegin(); it != m_peersByService.cend(); ++it) {
        // This device: its own instance name, or its key under any name.
        if (it.key() == m_ownServiceName || (m_ownKey && it->key == m_ownKey)) continue;
        peers.append(*it);
    }
    // Peers with the same display name keep the map's order, which is by instance name.
    std::stable_sort(peers.begin(), peers.end(),
                     [](const Peer& a, const Peer& b) { return nameBefore(a.name, b.name); });
    if (onPeers) onPeers(peers);
}
