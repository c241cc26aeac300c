#pragma once
// DNS-SD through the system's Avahi daemon (libavahi-client over D-Bus), on the Qt event loop.
//
// The daemon need not be running: registrations and browsers wait until it appears, are set up
// again after it restarts, and nothing fails while it is away. Browsers report every instance
// that they had found as lost when the connection to the daemon ends.

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <memory>

#include "avahi/avahipoll.h"
#include "core/dnssd/backend.h"

namespace DnsSd {

class AvahiRegistration;
class AvahiBrowser;

class AvahiBackend : public Backend {
    Q_OBJECT
public:
    explicit AvahiBackend(QObject* parent = nullptr);
    ~AvahiBackend() override;

    std::unique_ptr<Registration> registerService(const QString& name, const QString& type,
                                                  quint16 port, const TxtRecord& txt) override;
    std::unique_ptr<Browser> browse(const QString& type) override;

    // True while the daemon is connected and running.
    bool isRunning() const;

private:
    friend class AvahiRegistration;
    friend class AvahiBrowser;

    static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata);
    void connectToDaemon();
    void dropClient();
    void startAll();
    AvahiClient* runningClient() const;
    void reportUnavailable();

    QtAvahiPoll m_poll;
    AvahiClient* m_client = nullptr;
    QTimer m_reconnect;
    QString m_unavailable;  // why the daemon cannot be used now; empty while it can
    QList<AvahiRegistration*> m_registrations;
    QList<AvahiBrowser*> m_browsers;
};

class AvahiRegistration : public Registration {
    Q_OBJECT
public:
    ~AvahiRegistration() override;

private:
    friend class AvahiBackend;
    AvahiRegistration() = default;

    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata);
    void start();
    void reset();
    void drop();
    bool addService(bool renamed);
    void rename();

    QPointer<AvahiBackend> m_backend;
    AvahiEntryGroup* m_group = nullptr;
    QString m_name;
    QString m_type;
    quint16 m_port = 0;
    QList<QByteArray> m_txt;
};

class AvahiBrowser : public Browser {
    Q_OBJECT
public:
    ~AvahiBrowser() override;
    void resolve(const QString& name) override;

private:
    friend class AvahiBackend;
    AvahiBrowser() = default;

    // Where one instance was seen: the same name usually shows up once per interface and
    // protocol.
    struct Place {
        AvahiIfIndex interface = AVAHI_IF_UNSPEC;
        AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
        QString domain;
        bool operator==(const Place&) const = default;
    };
    // One resolver per place, so that every interface and family gives its address.
    struct Resolution {
        AvahiServiceResolver* resolver = nullptr;
        Place place;
        QString address;  // the latest answer; empty until there is one
    };

    static void browseCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                               AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                               const char* type, const char* domain, AvahiLookupResultFlags flags,
                               void* userdata);
    static void resolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                                AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                                const char* type, const char* domain, const char* hostName,
                                const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                                AvahiLookupResultFlags flags, void* userdata);
    void start();
    void drop(bool reportLost);
    bool startResolver(const QString& name);
    bool startResolverAt(const QString& name, const Place& place);
    void stopResolver(const QString& name);
    // `place` is taken by value: it may name an entry that this removes.
    void stopResolverAt(const QString& name, Place place);
    // Reports what the resolvers of `name` know now: resolved() the first time, updated() after.
    void report(const QString& name, quint16 port, const TxtRecord& txt);

    QPointer<AvahiBackend> m_backend;
    QString m_type;
    AvahiServiceBrowser* m_browser = nullptr;
    QHash<QString, QList<Place>> m_places;
    QHash<QString, QList<Resolution>> m_resolutions;
    // The port and TXT record of each name's latest answer, for reports that only change the
    // address list.
    QHash<QString, std::pair<quint16, TxtRecord>> m_latest;
    QSet<QString> m_gathering;  // first answer in, the others awaited for a moment
    QSet<QString> m_gathered;   // that moment is over: report what there is
    QSet<QString> m_resolvedOnce;
};

}  // namespace DnsSd
