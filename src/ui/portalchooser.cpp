/*
 * Asks the desktop portal to let the user pick files or a folder and turns the answer into one
 * signal. open() subscribes to the Request path it predicts, sends OpenFile and starts a deadline;
 * the reply only confirms that path or moves the subscription, while the user's choice arrives
 * separately in onResponse(). m_request and m_calling together make up busy(), so both must be
 * cleared before a question counts as over. A refused call and an expired deadline both end in
 * giveUp().
 */
#include "ui/portalchooser.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFile>

#include "util/timing.h"

namespace panel {

namespace {
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");

// A filter as the portal takes it: a name and its rules, each (0, glob) or (1, MIME type).
struct Rule {
    uint kind = 0;
    QString pattern;
};
struct Filter {
    QString name;
    QList<Rule> rules;
};
}  // namespace

}  // namespace panel

// These stand at global scope because the macro specialises a Qt template, which is why the
// unnamed namespace closes before them and reopens after. They let the types travel inside a
// QVariant.
Q_DECLARE_METATYPE(panel::Rule)
Q_DECLARE_METATYPE(panel::Filter)
Q_DECLARE_METATYPE(QList<panel::Filter>)

namespace panel {

namespace {
// The structure around the two fields gives the D-Bus type (us); a filter nests an array of these
// as (sa(us)). Reading must keep the same field order as writing.
QDBusArgument& operator<<(QDBusArgument& out, const Rule& rule) {
    out.beginStructure();
    out << rule.kind << rule.pattern;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Rule& rule) {
    in.beginStructure();
    in >> rule.kind >> rule.pattern;
    in.endStructure();
    return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const Filter& filter) {
    out.beginStructure();
    out << filter.name << filter.rules;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Filter& filter) {
    in.beginStructure();
    in >> filter.name >> filter.rules;
    in.endStructure();
    return in;
}
}  // namespace

// For ":1.42" and "tidewright3" this gives
// "/org/freedesktop/portal/desktop/request/1_42/tidewright3". The result has to match the portal's
// own path exactly, or the early subscription hears nothing.
QString portalRequestPath(const QString& uniqueName, const QString& handleToken) {
    QString sender = uniqueName;
    if (sender.startsWith(QLatin1Char(':'))) sender.remove(0, 1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return kPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + handleToken;
}

PortalChooser::PortalChooser(QDBusConnection bus, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)) {
    // QtDBus can only marshal custom types it has been told of, so this has to happen before
    // open() puts a filter list into the options.
    qDBusRegisterMetaType<Rule>();
    qDBusRegisterMetaType<Filter>();
    qDBusRegisterMetaType<QList<Rule>>();
    qDBusRegisterMetaType<QList<Filter>>();
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &PortalChooser::giveUp);
}

void PortalChooser::open(const Ask& ask) {
    if (busy() || !m_bus.isConnected()) {
        // Emitted from the event loop, so the caller never gets the signal while still inside
        // open().
        QTimer::singleShot(0, this, &PortalChooser::unavailable);
        return;
    }
    // The number makes each handle token of this object distinct, and lets the reply handler
    // recognise a question that a newer one has replaced.
    const quint64 asked = ++m_asked;
    const QString token = QStringLiteral("tidewright%1").arg(asked);
    QVariantMap options;
    options.insert(QStringLiteral("handle_token"), token);
    options.insert(QStringLiteral("modal"), true);
    // Asking for a folder overrides `multiple`: with both set, the portal is asked for a single
    // folder.
    options.insert(QStringLiteral("multiple"), ask.multiple && !ask.folder);
    options.insert(QStringLiteral("directory"), ask.folder);
    if (!ask.startFolder.isEmpty()) {
        // A byte string with its terminating zero, as the portal reads paths.
        QByteArray folder = QFile::encodeName(ask.startFolder);
        folder.append('\0');
        options.insert(QStringLiteral("current_folder"), folder);
    }
    if (!ask.patterns.isEmpty()) {
        Filter filter{ask.filterName, {}};
        // Patterns "*.jpg" and "*.png" become one filter with the rules (0, "*.jpg") and (0,
        // "*.png").
        for (const QString& pattern : ask.patterns) filter.rules.append({0, pattern});
        options.insert(QStringLiteral("filters"), QVariant::fromValue(QList<Filter>{filter}));
    }
    // Listened for before the call, so that an answer coming at once is not missed.
    listen(portalRequestPath(m_bus.baseService(), token));
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("OpenFile"));
    call << QString() << ask.title << options;
    m_calling = true;
    m_deadline.start(Timing::ms(kAnswerMs));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, Timing::ms(kAnswerMs)), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, asked](auto* w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        // m_calling is already false when giveUp() or an early Response has ended this question.
        if (asked != m_asked || !m_calling) {
            // Given up meanwhile, and the window draws its own: the late one is closed.
            if (!reply.isError() && reply.value().path() != m_request)
                m_bus.call(QDBusMessage::createMethodCall(kService, reply.value().path(), kRequest,
                                                          QStringLiteral("Close")),
                           QDBus::NoBlock);
            return;
        }
        m_calling = false;
        if (reply.isError()) {
            giveUp();
            return;
        }
        // The deadline covers only the portal's taking of the question; from here the user may
        // take any length of time to choose.
        m_deadline.stop();
        // An older portal names its own path: the answer comes there.
        const QString path = reply.value().path();
        if (path != m_request) listen(path);
    });
}

void PortalChooser::listen(const QString& path) {
    // Drops the former path first, so at most one Request is subscribed to at a time.
    stopListening();
    m_request = path;
    m_bus.connect(kService, path, kRequest, QStringLiteral("Response"), this,
                  SLOT(onResponse(uint, QVariantMap)));
}

void PortalChooser::stopListening() {
    if (m_request.isEmpty()) return;
    m_bus.disconnect(kService, m_request, kRequest, QStringLiteral("Response"), this,
                     SLOT(onResponse(uint, QVariantMap)));
    m_request.clear();
}

void PortalChooser::giveUp() {
    // Read before the fields below are cleared, since busy() is computed from them. Clearing first
    // also means a slot on `unavailable` can call open() again straight away.
    const bool waiting = busy();
    m_calling = false;
    m_deadline.stop();
    stopListening();
    if (waiting) emit unavailable();
}

void PortalChooser::onResponse(uint response, const QVariantMap& results) {
    if (m_request.isEmpty() || m_calling) {
        // The answer came before the call's reply: take it all the same.
        m_calling = false;
        m_deadline.stop();
    }
    stopListening();
    // Any nonzero response counts as cancelled, whatever the results hold.
    if (response != 0) {
        emit cancelled();
        return;
    }
    QList<QUrl> urls;
    for (const QString& uri : results.value(QStringLiteral("uris")).toStringList()) {
        const QUrl url(uri);
        // Only files of this machine: the portal answers with file URIs.
        if (url.isLocalFile()) urls.append(url);
    }
    // Missing "uris", or none that is a local file, also ends as cancelled, so `chosen` never
    // carries an empty list.
    if (urls.isEmpty())
        emit cancelled();
    else
        emit chosen(urls);
}

}  // namespace panel
