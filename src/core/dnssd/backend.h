#pragma once
// Our small DNS-SD interface: register, withdraw, browse, resolve. One implementation talks to the
// system's Avahi daemon, another is an in-memory network for tests.
//
// Every result arrives later as a signal on the event loop, never from inside the call that asked
// for it. Handles are owned by the caller: destroying a Registration withdraws the service, and
// destroying a Browser stops browsing; neither emits anything afterwards.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <utility>

namespace DnsSd {

// TXT entries in record order, each split at its first "=" (an entry without "=" has an empty
// value).
using TxtRecord = QList<std::pair<QString, QString>>;

// The value of the first entry named `key`, nullopt when there is none.
std::optional<QString> txtValue(const TxtRecord& txt, const QString& key);

// The entries as they go on the wire ("key=value" in UTF-8, in order): characters outside
// printable ASCII and "=" are dropped from keys, entries left with an empty key are dropped, and
// a value is shortened from its end, one character at a time, until the entry fits in a DNS
// character-string (255 bytes).
QList<QByteArray> encodeTxt(const TxtRecord& txt);

// The reason a registration or a browser fails when the system's DNS-SD service is not running
// (the words are chosen where they are shown).
inline const QString kServiceMissing = QStringLiteral("dns-sd service missing");

// One TXT string from the wire, split at its first "=" (UTF-8).
std::pair<QString, QString> decodeTxtEntry(const QByteArray& entry);

struct ResolvedService {
    QString name;  // service instance name
    QString host;  // address in text form; empty when the service has none
    quint16 port = 0;
    TxtRecord txt;
    // Every address the service was resolved to, in text form (an IPv6 link-local one with its
    // "%interface"), `host` among them; empty when `host` is the only one.
    QStringList addresses = {};
    bool operator==(const ResolvedService&) const = default;
};

// One registered service. Destroying it withdraws the service.
class Registration : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Registration() override = default;

signals:
    // The service is announced under `name`.
    void established(const QString& name);
    // `name` was taken on the network; the service was re-registered under `newName`.
    void conflict(const QString& newName);
    // The registration cannot be made; it stays withdrawn.
    void failed(const QString& error);
};

// Browses one service type. Destroying it stops browsing and pending resolutions.
class Browser : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Browser() override = default;

    // Asks for the address, port and TXT record of a found instance. The answer is a later
    // resolved() (the first time for that instance) or updated(), or resolveFailed().
    virtual void resolve(const QString& name) = 0;

signals:
    void found(const QString& name);
    void resolved(const DnsSd::ResolvedService& service);
    void updated(const DnsSd::ResolvedService& service);
    void lost(const QString& name);
    void resolveFailed(const QString& name, const QString& error);
};

class Backend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Backend() override = default;

    // Registers instance `name` of `type` (e.g. "_x._tcp") on `port` with `txt` in that order.
    virtual std::unique_ptr<Registration> registerService(const QString& name, const QString& type,
                                                          quint16 port, const TxtRecord& txt) = 0;
    // Starts browsing for `type`.
    virtual std::unique_ptr<Browser> browse(const QString& type) = 0;
};

}  // namespace DnsSd
