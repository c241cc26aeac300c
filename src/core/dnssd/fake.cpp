/*
 * Simulates a DNS-SD network in memory. Registrations and browsers attach themselves to a shared
 * FakeNetwork when a FakeBackend makes them and detach in their destructors; the network holds
 * plain pointers and owns neither. A registration or external service that comes or goes queues
 * found or lost for the browsers of its type, and a browser's resolve is answered from the same
 * tables. Signals are posted to the handle that emits them, so they arrive after the call that
 * caused them has returned.
 */
#include "core/dnssd/fake.h"

#include <QRegularExpression>

namespace DnsSd {

namespace {

// Runs `f` on the event loop later, unless `target` is gone by then.
template <typename F>
void later(QObject* target, F f) {
    // Qt drops the queued call when the target is destroyed, which is why the lambdas may capture
    // the raw handle they are posted to. Other data is captured by value, since it may change
    // before the call runs.
    QMetaObject::invokeMethod(target, std::move(f), Qt::QueuedConnection);
}

// An external service published without a type shows up for every type.
bool sameType(const QString& a, const QString& b) {
    return a.isEmpty() || b.isEmpty() || a == b;
}

// Encodes and decodes the record so that a browser sees the effects of the wire format, such as a
// value cut to fit 255 bytes.
TxtRecord overTheWire(const TxtRecord& txt) {
    TxtRecord out;
    for (const QByteArray& e : encodeTxt(txt)) out.append(decodeTxtEntry(e));
    return out;
}

}  // namespace

FakeNetwork::FakeNetwork(QObject* parent) : QObject(parent) {
    m_clock.start();
}

FakeNetwork::~FakeNetwork() {
    // Handles belong to the callers and may outlive the network. With a null m_network their
    // destructors skip detach, and a browser's resolve does nothing.
    for (FakeRegistration* r : std::as_const(m_registrations)) r->m_network = nullptr;
    for (FakeBrowser* b : std::as_const(m_browsers)) b->m_network = nullptr;
}

QList<FakeNetwork::Registered> FakeNetwork::registrations() const {
    QList<Registered> out;
    for (const FakeRegistration* r : m_registrations) out.append(r->m_service);
    return out;
}

void FakeNetwork::publishExternal(const QString& name, const QString& host, quint16 port,
                                  const TxtRecord& txt, const QString& type) {
    // nameTaken is not consulted, so an external service may share its name with a registration;
    // lookup then returns the registration.
    m_external.append({type, ResolvedService{name, host, port, txt}});
    announce(type, name);
}

void FakeNetwork::withdrawExternal(const QString& name) {
    for (qsizetype i = 0; i < m_external.size(); ++i) {
        if (m_external[i].service.name == name) {
            // Copied first, because removeAt destroys the entry that withdraw needs the type of.
            const QString type = m_external[i].type;
            m_external.removeAt(i);
            withdraw(type, name);
            return;
        }
    }
}

// The four raw emitters reach browsers of every type and leave m_resolvedOnce alone, so a later
// resolve() can still report resolved() after an injected one.
void FakeNetwork::emitFound(const QString& name) {
    for (FakeBrowser* b : std::as_const(m_browsers)) later(b, [b, name] { emit b->found(name); });
}

void FakeNetwork::emitResolved(const ResolvedService& service) {
    for (FakeBrowser* b : std::as_const(m_browsers))
        later(b, [b, service] { emit b->resolved(service); });
}

void FakeNetwork::emitUpdated(const ResolvedService& service) {
    for (FakeBrowser* b : std::as_const(m_browsers))
        later(b, [b, service] { emit b->updated(service); });
}

void FakeNetwork::emitLost(const QString& name) {
    for (FakeBrowser* b : std::as_const(m_browsers)) later(b, [b, name] { emit b->lost(name); });
}

void FakeNetwork::failResolves(const QString& name, int times) {
    // Replaces what is left of an earlier count; 0 cancels it.
    m_failures[name] = times;
}

void FakeNetwork::takeName(const QString& name) {
    // The name counts as taken for every type. A registration that already holds it is not moved;
    // simulateConflict does that.
    m_taken.insert(name);
}

bool FakeNetwork::simulateConflict(const QString& name) {
    for (FakeRegistration* r : std::as_const(m_registrations)) {
        if (r->m_service.name != name) continue;
        // Must come before freeName, which ignores r's own claim to the name: without this entry
        // it would hand the same name back.
        m_taken.insert(name);
        const QString type = r->m_service.type;
        const QString newName = freeName(type, name, r);
        r->m_service.name = newName;
        // Queued in this order, a browser sees the old name lost before the new one is found.
        withdraw(type, name);
        later(r, [r, newName] {
            emit r->conflict(newName);
            emit r->established(newName);
        });
        announce(type, newName);
        return true;
    }
    return false;
}

QList<qint64> FakeNetwork::resolveTimes(const QString& name) const {
    return m_resolveTimes.value(name);
}

QString FakeNetwork::alternativeName(const QString& name) {
    // The first group is greedy, so only the last number counts up: "x #2 #9" becomes "x #2 #10".
    static const QRegularExpression numbered(QStringLiteral("^(.*) #(\\d+)$"));
    const auto m = numbered.match(name);
    if (m.hasMatch()) return m.captured(1) + " #" + QString::number(m.captured(2).toInt() + 1);
    return name + " #2";
}

// `except` keeps a registration from colliding with itself. Registrations clash only within one
// type, while an external service without a type clashes with all of them.
bool FakeNetwork::nameTaken(const QString& type, const QString& name,
                            const FakeRegistration* except) const {
    if (m_taken.contains(name)) return true;
    for (const FakeRegistration* r : m_registrations)
        if (r != except && r->m_service.type == type && r->m_service.name == name) return true;
    for (const External& e : m_external)
        if (sameType(e.type, type) && e.service.name == name) return true;
    return false;
}

QString FakeNetwork::freeName(const QString& type, const QString& name,
                              const FakeRegistration* except) const {
    // Returns the name unchanged when it is free; with "x" and "x #2" taken, the result is "x #3".
    QString n = name;
    while (nameTaken(type, n, except)) n = alternativeName(n);
    return n;
}

// Registrations are searched first, and their TXT passes through overTheWire; an external service
// is returned just as it was published.
std::optional<ResolvedService> FakeNetwork::lookup(const QString& type, const QString& name) const {
    for (const FakeRegistration* r : m_registrations)
        if (r->m_service.type == type && r->m_service.name == name)
            return ResolvedService{name, kHost, r->m_service.port, overTheWire(r->m_service.txt)};
    for (const External& e : m_external)
        if (sameType(e.type, type) && e.service.name == name) return e.service;
    return std::nullopt;
}

void FakeNetwork::announce(const QString& type, const QString& name) {
    for (FakeBrowser* b : std::as_const(m_browsers))
        if (sameType(type, b->m_type)) later(b, [b, name] { emit b->found(name); });
}

void FakeNetwork::withdraw(const QString& type, const QString& name) {
    for (FakeBrowser* b : std::as_const(m_browsers)) {
        if (!sameType(type, b->m_type)) continue;
        later(b, [b, name] {
            // Done when the event is delivered, not when it is queued: a resolution queued earlier
            // would otherwise put the name back, and the service would be reported as updated, not
            // resolved, on its return.
            b->m_resolvedOnce.remove(name);
            emit b->lost(name);
        });
    }
}

void FakeNetwork::attach(FakeRegistration* r) {
    const QString requested = r->m_service.name;
    const QString name = freeName(r->m_service.type, requested, r);
    // The name is settled even while registering fails, because setRegistrationFailure later
    // establishes the registration under it.
    r->m_service.name = name;
    m_registrations.append(r);
    if (!m_registrationFailure.isEmpty()) {
        later(r, [r, reason = m_registrationFailure] { emit r->failed(reason); });
        return;
    }
    // If "x" is taken, the owner gets conflict("x #2") and then established("x #2"), and browsers
    // find "x #2".
    later(r, [r, name, conflicted = name != requested] {
        if (conflicted) emit r->conflict(name);
        emit r->established(name);
    });
    announce(r->m_service.type, name);
}

void FakeNetwork::setRegistrationFailure(const QString& reason) {
    // Browsers hear lost or found only when the state flips. A new reason while already down just
    // repeats failed, and an empty reason while up does nothing.
    const bool wasDown = !m_registrationFailure.isEmpty();
    m_registrationFailure = reason;
    for (FakeRegistration* r : std::as_const(m_registrations)) {
        const QString type = r->m_service.type;
        const QString name = r->m_service.name;
        if (!reason.isEmpty()) {
            if (!wasDown) withdraw(type, name);
            later(r, [r, reason] { emit r->failed(reason); });
        } else if (wasDown) {
            later(r, [r, name] { emit r->established(name); });
            announce(type, name);
        }
    }
}

void FakeNetwork::detach(FakeRegistration* r) {
    // Runs from the registration's destructor, so the events go to the browsers with a copy of the
    // name and do not refer to r.
    if (m_registrations.removeOne(r)) withdraw(r->m_service.type, r->m_service.name);
}

void FakeNetwork::attach(FakeBrowser* b) {
    m_browsers.append(b);
    // A browser that starts late still finds what is already there. The queue gives the caller
    // time to connect its signals after browse() returns.
    for (const FakeRegistration* r : std::as_const(m_registrations))
        if (r->m_service.type == b->m_type)
            later(b, [b, name = r->m_service.name] { emit b->found(name); });
    for (const External& e : std::as_const(m_external))
        if (sameType(e.type, b->m_type))
            later(b, [b, name = e.service.name] { emit b->found(name); });
}

void FakeNetwork::detach(FakeBrowser* b) {
    m_browsers.removeOne(b);
}

void FakeNetwork::resolve(FakeBrowser* b, const QString& name) {
    // Noted before the outcome is known, so failed attempts are listed too.
    m_resolveTimes[name].append(m_clock.elapsed());
    // A name not seen before starts at 0. After failResolves(name, 2) two calls fail and the third
    // is looked up.
    int& failures = m_failures[name];
    if (failures > 0) {
        --failures;
        later(b, [b, name] { emit b->resolveFailed(name, QStringLiteral("Timeout reached")); });
        return;
    }
    // The answer is fixed now and delivered later, so changes made in between do not show in it.
    const std::optional<ResolvedService> service = lookup(b->m_type, name);
    if (!service) {
        later(b, [b, name] { emit b->resolveFailed(name, QStringLiteral("Not found")); });
        return;
    }
    later(b, [b, s = *service] {
        // Checked on delivery, so that of two requests queued together the first gives resolved
        // and the second updated.
        if (b->m_resolvedOnce.contains(s.name)) {
            emit b->updated(s);
        } else {
            b->m_resolvedOnce.insert(s.name);
            emit b->resolved(s);
        }
    });
}

FakeBackend::FakeBackend(FakeNetwork* network, QObject* parent)
    : Backend(parent), m_network(network) {}

std::unique_ptr<Registration> FakeBackend::registerService(const QString& name, const QString& type,
                                                           quint16 port, const TxtRecord& txt) {
    // The constructor is private and open to friends only, so std::make_unique could not call it.
    std::unique_ptr<FakeRegistration> r(new FakeRegistration);
    r->m_network = m_network;
    // Must be filled in before attach, which reads the type and the name and may change the name.
    r->m_service = {name, type, port, txt};
    if (m_network) m_network->attach(r.get());
    return r;
}

std::unique_ptr<Browser> FakeBackend::browse(const QString& type) {
    std::unique_ptr<FakeBrowser> b(new FakeBrowser);
    b->m_network = m_network;
    b->m_type = type;
    // If the network is gone, the caller still gets a browser, but one that never reports
    // anything.
    if (m_network) m_network->attach(b.get());
    return b;
}

FakeRegistration::~FakeRegistration() {
    if (m_network) m_network->detach(this);
}

FakeBrowser::~FakeBrowser() {
    if (m_network) m_network->detach(this);
}

void FakeBrowser::resolve(const QString& name) {
    if (m_network) m_network->resolve(this, name);
}

}  // namespace DnsSd
