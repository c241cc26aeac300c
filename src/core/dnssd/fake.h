#pragma once
// An in-memory DNS-SD network for tests. Several FakeBackends share one FakeNetwork, so objects
// in one process that advertise and browse through different backends see each other. Every
// event is delivered later on the event loop, like a real daemon's. Tests can also inject events
// directly, make resolutions fail and provoke name conflicts.

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>

#include "core/dnssd/backend.h"

namespace DnsSd {

class FakeRegistration;
class FakeBrowser;

class FakeNetwork : public QObject {
    Q_OBJECT
public:
    explicit FakeNetwork(QObject* parent = nullptr);
    ~FakeNetwork() override;

    // A registration as a backend asked for it, with the name now in force.
    struct Registered {
        QString name;
        QString type;
        quint16 port = 0;
        TxtRecord txt;  // as passed to registerService
    };
    // Current registrations, oldest first.
    QList<Registered> registrations() const;

    // Another device on the network: browsers of `type` (of every type when empty) find it and
    // resolve it to `host`, `port` and `txt`.
    void publishExternal(const QString& name, const QString& host, quint16 port,
                         const TxtRecord& txt, const QString& type = QString());
    // Removes a device published with publishExternal: browsers report it lost.
    void withdrawExternal(const QString& name);

    // Raw events for every current browser, as the platform would send them.
    void emitFound(const QString& name);
    void emitResolved(const ResolvedService& service);
    void emitUpdated(const ResolvedService& service);
    void emitLost(const QString& name);

    // The next `times` resolutions of `name` fail.
    void failResolves(const QString& name, int times);
    // Someone else holds `name`: registering it conflicts.
    void takeName(const QString& name);
    // The registration now under `name` loses it to someone else and moves to the next free name.
    // Returns false when nothing is registered under `name`.
    bool simulateConflict(const QString& name);

    // Registering fails with `reason` (the daemon is away), for the registrations there are and
    // for new ones; an empty reason ends that: every registration is announced again.
    void setRegistrationFailure(const QString& reason);

    // Milliseconds since the network was made at which `name` was asked to resolve.
    QList<qint64> resolveTimes(const QString& name) const;
    int browserCount() const { return int(m_browsers.size()); }

    // The name after `name` in the conflict sequence: "x" -> "x #2" -> "x #3".
    static QString alternativeName(const QString& name);
    // The address that services registered through a FakeBackend resolve to.
    static inline const QString kHost = QStringLiteral("127.0.0.1");

private:
    friend class FakeBackend;
    friend class FakeRegistration;
    friend class FakeBrowser;

    struct External {
        QString type;
        ResolvedService service;
    };

    bool nameTaken(const QString& type, const QString& name, const FakeRegistration* except) const;
    QString freeName(const QString& type, const QString& name,
                     const FakeRegistration* except) const;
    std::optional<ResolvedService> lookup(const QString& type, const QString& name) const;
    void announce(const QString& type, const QString& name);
    void withdraw(const QString& type, const QString& name);

    void attach(FakeRegistration* r);
    void detach(FakeRegistration* r);
    void attach(FakeBrowser* b);
    void detach(FakeBrowser* b);
    void resolve(FakeBrowser* b, const QString& name);

    QList<FakeRegistration*> m_registrations;
    QList<FakeBrowser*> m_browsers;
    QList<External> m_external;
    QSet<QString> m_taken;
    QHash<QString, int> m_failures;
    QString m_registrationFailure;
    QHash<QString, QList<qint64>> m_resolveTimes;
    QElapsedTimer m_clock;
};

class FakeBackend : public Backend {
    Q_OBJECT
public:
    explicit FakeBackend(FakeNetwork* network, QObject* parent = nullptr);

    std::unique_ptr<Registration> registerService(const QString& name, const QString& type,
                                                  quint16 port, const TxtRecord& txt) override;
    std::unique_ptr<Browser> browse(const QString& type) override;

private:
    QPointer<FakeNetwork> m_network;
};

class FakeRegistration : public Registration {
    Q_OBJECT
public:
    ~FakeRegistration() override;

private:
    friend class FakeNetwork;
    friend class FakeBackend;
    FakeRegistration() = default;

    QPointer<FakeNetwork> m_network;
    FakeNetwork::Registered m_service;
};

class FakeBrowser : public Browser {
    Q_OBJECT
public:
    ~FakeBrowser() override;
    void resolve(const QString& name) override;

private:
    friend class FakeNetwork;
    friend class FakeBackend;
    FakeBrowser() = default;

    QPointer<FakeNetwork> m_network;
    QString m_type;
    QSet<QString> m_resolvedOnce;
};

}  // namespace DnsSd
