#include "avahi/avahi.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <net/if.h>

#include <QHostAddress>
#include <algorithm>

#include "util/timing.h"

namespace DnsSd {

namespace {

// Pause before connecting again after the connection to the daemon failed, and between attempts
// while the system bus itself cannot be reached. Waiting for a daemon that is not running yet
// needs no polling: the client hears about it on the bus.
constexpr int kReconnectAfterFailureMs = 1000;
constexpr int kRetryWithoutBusMs = 5000;
// How long a device's first resolution waits for the answers of its other places.
constexpr int kGatherMs = 300;

// Signals leave the backend on a later turn of the event loop, never from inside a libavahi
// callback: a receiver may then destroy the handle (and free the avahi object) safely. Nothing is
// delivered once `target` is gone.
template <typename F>
void later(QObject* target, F f) {
    QMetaObject::invokeMethod(target, std::move(f), Qt::QueuedConnection);
}

// Avahi's reason in its own words, except the one a user can mend and must be told in theirs:
// the daemon is not running.
QString reasonText(int error) {
    if (error == AVAHI_ERR_NO_DAEMON) return DnsSd::kServiceMissing;
    return QString::fromUtf8(avahi_strerror(error));
}

QString errorText(AvahiClient* client) {
    return reasonText(client ? avahi_client_errno(client) : AVAHI_ERR_FAILURE);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Client

AvahiBackend::AvahiBackend(QObject* parent) : Backend(parent) {
    m_reconnect.setSingleShot(true);
    connect(&m_reconnect, &QTimer::timeout, this, &AvahiBackend::connectToDaemon);
}

AvahiBackend::~AvahiBackend() {
    for (AvahiRegistration* r : std::as_const(m_registrations)) {
        r->drop();
        r->m_backend = nullptr;
    }
    for (AvahiBrowser* b : std::as_const(m_browsers)) {
        b->drop(false);
        b->m_backend = nullptr;
    }
    if (m_client) avahi_client_free(m_client);
}

std::unique_ptr<Registration> AvahiBackend::registerService(const QString& name,
                                                            const QString& type, quint16 port,
                                                            const TxtRecord& txt) {
    std::unique_ptr<AvahiRegistration> r(new AvahiRegistration);
    r->m_backend = this;
    r->m_name = name;
    r->m_type = type;
    r->m_port = port;
    r->m_txt = encodeTxt(txt);
    m_registrations.append(r.get());
    connectToDaemon();
    later(r.get(), [reg = r.get()] { reg->start(); });
    return r;
}

std::unique_ptr<Browser> AvahiBackend::browse(const QString& type) {
    std::unique_ptr<AvahiBrowser> b(new AvahiBrowser);
    b->m_backend = this;
    b->m_type = type;
    m_browsers.append(b.get());
    connectToDaemon();
    later(b.get(), [browser = b.get()] { browser->start(); });
    return b;
}

bool AvahiBackend::isRunning() const {
    return runningClient() != nullptr;
}

AvahiClient* AvahiBackend::runningClient() const {
    return m_client && avahi_client_get_state(m_client) == AVAHI_CLIENT_S_RUNNING ? m_client
                                                                                  : nullptr;
}

void AvahiBackend::connectToDaemon() {
    if (m_client || m_reconnect.isActive()) return;
    int error = AVAHI_OK;
    // With NO_FAIL a daemon that is not running yet is no error: the client waits for it.
    AvahiClient* client =
        avahi_client_new(m_poll.api(), AVAHI_CLIENT_NO_FAIL, clientCallback, this, &error);
    m_client = client;  // the callback may have seen it already; avahi freed it on failure
    if (!client) {
        m_unavailable = reasonText(error);
        later(this, [this] { reportUnavailable(); });
        m_reconnect.start(Timing::ms(kRetryWithoutBusMs));
    }
}

// Tells every registration that it cannot be made now; it is made once the daemon runs.
void AvahiBackend::reportUnavailable() {
    if (runningClient() || m_unavailable.isEmpty()) return;
    for (AvahiRegistration* r : std::as_const(m_registrations))
        later(r, [r, reason = m_unavailable] { emit r->failed(reason); });
}

void AvahiBackend::clientCallback(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiBackend*>(userdata);
    self->m_client = client;  // first call may come from inside avahi_client_new
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self->m_unavailable.clear();
            later(self, [self] { self->startAll(); });
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is being (re)established; our records go back up once it runs.
            for (AvahiRegistration* r : std::as_const(self->m_registrations)) r->reset();
            break;
        case AVAHI_CLIENT_FAILURE:
            // Daemon or bus gone. The client cannot recover by itself: make a new one.
            self->m_unavailable = errorText(client);
            later(self, [self, client] {
                self->reportUnavailable();
                if (self->m_client != client) return;
                self->dropClient();
                self->m_reconnect.start(Timing::ms(kReconnectAfterFailureMs));
            });
            break;
        case AVAHI_CLIENT_CONNECTING:
            // No daemon yet: the client waits for one to appear on the bus.
            self->m_unavailable = DnsSd::kServiceMissing;
            later(self, [self] { self->reportUnavailable(); });
            break;
    }
}

void AvahiBackend::dropClient() {
    for (AvahiRegistration* r : std::as_const(m_registrations)) r->drop();
    for (AvahiBrowser* b : std::as_const(m_browsers)) b->drop(true);
    if (m_client) avahi_client_free(m_client);
    m_client = nullptr;
}

void AvahiBackend::startAll() {
    if (!runningClient()) return;
    for (AvahiRegistration* r : QList(m_registrations)) r->start();
    for (AvahiBrowser* b : QList(m_browsers)) b->start();
}

// ---------------------------------------------------------------------------------------------
// Registration

AvahiRegistration::~AvahiRegistration() {
    drop();  // freeing the entry group withdraws the service
    if (m_backend) m_backend->m_registrations.removeOne(this);
}

void AvahiRegistration::start() {
    AvahiClient* client = m_backend ? m_backend->runningClient() : nullptr;
    if (!client) {
        // Made once the daemon runs; until then it is reported as not made.
        if (m_backend && !m_backend->m_unavailable.isEmpty()) emit failed(m_backend->m_unavailable);
        return;
    }
    if (!m_group) {
        m_group = avahi_entry_group_new(client, groupCallback, this);
        if (!m_group) {
            later(this, [this, e = errorText(client)] { emit failed(e); });
            return;
        }
    }
    if (avahi_entry_group_is_empty(m_group)) addService(false);
}

void AvahiRegistration::reset() {
    if (m_group) avahi_entry_group_reset(m_group);
}

void AvahiRegistration::drop() {
    if (m_group) avahi_entry_group_free(m_group);
    m_group = nullptr;
}

void AvahiRegistration::rename() {
    char* next = avahi_alternative_service_name(m_name.toUtf8().constData());
    m_name = QString::fromUtf8(next);
    avahi_free(next);
}

bool AvahiRegistration::addService(bool renamed) {
    // Avahi keeps a string list newest first and sends it oldest first, so adding the entries
    // in order puts them on the wire in order.
    AvahiStringList* txt = nullptr;
    for (const QByteArray& e : std::as_const(m_txt))
        txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const uint8_t*>(e.constData()),
                                              size_t(e.size()));
    const QByteArray type = m_type.toUtf8();
    int result = AVAHI_OK;
    for (int attempt = 0; attempt < 100; ++attempt) {
        result = avahi_entry_group_add_service_strlst(
            m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
            m_name.toUtf8().constData(), type.constData(), nullptr, nullptr, m_port, txt);
        if (result != AVAHI_ERR_COLLISION) break;
        // Another program on this machine already has the name.
        rename();
        renamed = true;
    }
    avahi_string_list_free(txt);
    if (result >= 0) result = avahi_entry_group_commit(m_group);
    if (result < 0) {
        later(this, [this, e = reasonText(result)] { emit failed(e); });
        return false;
    }
    if (renamed) later(this, [this, name = m_name] { emit conflict(name); });
    return true;
}

void AvahiRegistration::groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state,
                                      void* userdata) {
    auto* self = static_cast<AvahiRegistration*>(userdata);
    switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            later(self, [self, name = self->m_name] { emit self->established(name); });
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Someone on the network has the name: take the next one and register again.
            self->m_group = group;
            self->rename();
            avahi_entry_group_reset(group);
            self->addService(true);
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            later(self, [self, e = errorText(avahi_entry_group_get_client(group))] {
                emit self->failed(e);
            });
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// Browser

AvahiBrowser::~AvahiBrowser() {
    drop(false);
    if (m_backend) m_backend->m_browsers.removeOne(this);
}

void AvahiBrowser::start() {
    AvahiClient* client = m_backend ? m_backend->runningClient() : nullptr;
    if (!client || m_browser) return;
    m_browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                          m_type.toUtf8().constData(), nullptr, AvahiLookupFlags(0),
                                          browseCallback, this);
}

void AvahiBrowser::drop(bool reportLost) {
    for (const QList<Resolution>& list : std::as_const(m_resolutions))
        for (const Resolution& r : list) avahi_service_resolver_free(r.resolver);
    m_resolutions.clear();
    m_latest.clear();
    m_gathering.clear();
    m_gathered.clear();
    if (m_browser) avahi_service_browser_free(m_browser);
    m_browser = nullptr;
    if (reportLost)
        for (const QString& name : m_places.keys()) later(this, [this, name] { emit lost(name); });
    m_places.clear();
    m_resolvedOnce.clear();
}

void AvahiBrowser::resolve(const QString& name) {
    if (m_resolutions.contains(name)) return;  // running: its answer is still to come
    if (!m_places.contains(name)) {
        later(this, [this, name] { emit resolveFailed(name, QStringLiteral("Not found")); });
        return;
    }
    if (!startResolver(name)) {
        AvahiClient* client = m_backend ? m_backend->m_client : nullptr;
        later(this, [this, name, e = errorText(client)] { emit resolveFailed(name, e); });
    }
}

// A device is resolved wherever it was seen: on every interface, over each family, each place
// asking for an address of its own family. A device with a second network card, or with a VPN
// address that does not answer, then still has an address that works.
bool AvahiBrowser::startResolver(const QString& name) {
    bool any = false;
    for (const Place& place : m_places.value(name)) any = startResolverAt(name, place) || any;
    return any;
}

bool AvahiBrowser::startResolverAt(const QString& name, const Place& place) {
    AvahiClient* client = m_backend ? m_backend->runningClient() : nullptr;
    if (!client) return false;
    AvahiServiceResolver* resolver = avahi_service_resolver_new(
        client, place.interface, place.protocol, name.toUtf8().constData(),
        m_type.toUtf8().constData(), place.domain.toUtf8().constData(), place.protocol,
        AvahiLookupFlags(0), resolveCallback, this);
    if (!resolver) return false;
    m_resolutions[name].append({resolver, place, QString()});
    return true;
}

void AvahiBrowser::stopResolver(const QString& name) {
    for (const Resolution& r : m_resolutions.value(name)) avahi_service_resolver_free(r.resolver);
    m_resolutions.remove(name);
    m_latest.remove(name);
    m_gathering.remove(name);
    m_gathered.remove(name);
}

void AvahiBrowser::stopResolverAt(const QString& name, Place place) {
    const auto it = m_resolutions.find(name);
    if (it == m_resolutions.end()) return;
    for (qsizetype i = it->size() - 1; i >= 0; --i) {
        if ((*it)[i].place != place) continue;
        avahi_service_resolver_free((*it)[i].resolver);
        it->removeAt(i);
    }
}

void AvahiBrowser::report(const QString& name, quint16 port, const TxtRecord& txt) {
    ResolvedService service;
    service.name = name;
    service.port = port;
    service.txt = txt;
    for (const Resolution& r : m_resolutions.value(name))
        if (!r.address.isEmpty() && !service.addresses.contains(r.address))
            service.addresses.append(r.address);
    if (service.addresses.isEmpty()) return;
    service.host = service.addresses.first();
    const bool first = !m_resolvedOnce.contains(name);
    // The first report waits a moment for the other places' answers, which the daemon usually
    // gives at once: a send that starts on it then has every address to choose from.
    const QList<Resolution>& all = m_resolutions[name];
    const bool complete = std::all_of(all.cbegin(), all.cend(),
                                      [](const Resolution& r) { return !r.address.isEmpty(); });
    if (first && !complete && !m_gathered.contains(name)) {
        if (!m_gathering.contains(name)) {
            m_gathering.insert(name);
            QTimer::singleShot(Timing::ms(kGatherMs), this, [this, name] {
                if (!m_gathering.remove(name) || !m_latest.contains(name)) return;
                m_gathered.insert(name);
                const auto& [p, t] = m_latest[name];
                report(name, p, t);
            });
        }
        return;
    }
    m_gathering.remove(name);
    m_gathered.remove(name);
    m_resolvedOnce.insert(name);
    later(this, [this, service, first] {
        if (first)
            emit resolved(service);
        else
            emit updated(service);
    });
}

void AvahiBrowser::browseCallback(AvahiServiceBrowser*, AvahiIfIndex interface,
                                  AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                                  const char*, const char* domain, AvahiLookupResultFlags,
                                  void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    switch (event) {
        case AVAHI_BROWSER_NEW: {
            const QString n = QString::fromUtf8(name);
            const Place place{interface, protocol, QString::fromUtf8(domain)};
            QList<Place>& places = self->m_places[n];
            if (places.contains(place)) break;
            places.append(place);
            if (places.size() == 1) {
                later(self, [self, n] { emit self->found(n); });
            } else if (self->m_resolutions.contains(n)) {
                // Seen somewhere new while being resolved: resolve it there too.
                self->startResolverAt(n, place);
            }
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            const QString n = QString::fromUtf8(name);
            const Place place{interface, protocol, QString::fromUtf8(domain)};
            const auto it = self->m_places.find(n);
            if (it == self->m_places.end()) break;
            it->removeAll(place);
            if (it->isEmpty()) {
                // Gone from the last interface.
                self->m_places.erase(it);
                self->stopResolver(n);
                self->m_resolvedOnce.remove(n);
                later(self, [self, n] { emit self->lost(n); });
            } else if (self->m_resolutions.contains(n)) {
                // Still seen elsewhere: the address of this place goes.
                self->stopResolverAt(n, place);
                if (self->m_resolutions[n].isEmpty()) {
                    self->m_resolutions.remove(n);
                    self->startResolver(n);
                } else if (self->m_latest.contains(n)) {
                    const auto& [port, txt] = self->m_latest[n];
                    self->report(n, port, txt);
                }
            }
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            // Starts again with the next connection to the daemon.
            self->drop(true);
            break;
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
        case AVAHI_BROWSER_ALL_FOR_NOW:
            break;
    }
}

void AvahiBrowser::resolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                                   AvahiProtocol, AvahiResolverEvent event, const char*,
                                   const char*, const char*, const char*,
                                   const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                                   AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    QString name;
    Resolution* resolution = nullptr;
    for (auto it = self->m_resolutions.begin(); it != self->m_resolutions.end() && !resolution;
         ++it)
        for (Resolution& r : *it)
            if (r.resolver == resolver) {
                name = it.key();
                resolution = &r;
                break;
            }
    if (!resolution) return;

    if (event == AVAHI_RESOLVER_FAILURE) {
        const QString error = errorText(avahi_service_resolver_get_client(resolver));
        const bool hadAddress = !resolution->address.isEmpty();
        self->stopResolverAt(name, resolution->place);
        const bool answered =
            std::any_of(self->m_resolutions[name].cbegin(), self->m_resolutions[name].cend(),
                        [](const Resolution& r) { return !r.address.isEmpty(); });
        if (answered) {
            // Other places still give an address: only this one goes.
            if (hadAddress && self->m_latest.contains(name)) {
                const auto& [p, t] = self->m_latest[name];
                self->report(name, p, t);
            }
            return;
        }
        if (!self->m_resolutions[name].isEmpty()) return;  // the others may still answer
        self->stopResolver(name);
        later(self, [self, name, error] { emit self->resolveFailed(name, error); });
        return;
    }

    QString text;
    if (address) {
        char buffer[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(buffer, sizeof buffer, address);
        text = QString::fromLatin1(buffer);
        // A link-local IPv6 address only means something with its interface.
        if (address->proto == AVAHI_PROTO_INET6 && QHostAddress(text).isLinkLocal()) {
            char ifname[IF_NAMESIZE] = {};
            if (interface >= 0 && if_indextoname(unsigned(interface), ifname))
                text += u'%' + QString::fromLocal8Bit(ifname);
        }
    }
    resolution->address = text;
    TxtRecord record;
    // libavahi-client hands over received lists in record order.
    for (AvahiStringList* e = txt; e; e = avahi_string_list_get_next(e))
        record.append(
            decodeTxtEntry(QByteArray(reinterpret_cast<const char*>(avahi_string_list_get_text(e)),
                                      qsizetype(avahi_string_list_get_size(e)))));
    self->m_latest.insert(name, {port, record});
    self->report(name, port, record);
}

}  // namespace DnsSd
