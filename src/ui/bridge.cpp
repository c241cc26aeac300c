/*
 * Stands between the application model and the QML windows: it turns the model's lists into row
 * models and worded strings, and passes the user's actions back. A change in the model reaches
 * modelChanged(), which arms a timer, and refresh() then rebuilds rows and state in one go;
 * actions whose result must show at once call refreshNow(). Questions to the user, such as
 * requests, PINs and deletions, go out as signals instead. An engine has to be registered with
 * install() before its QML asks create() for the bridge. Without a model, the calls that need one
 * do nothing or return an empty value.
 */
#include "ui/bridge.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QJSEngine>
#include <QLocale>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QSet>
#include <QWindow>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/dnssd/backend.h"
#include "core/texts.h"
#include "l10n/l10n.h"
#include "protocol/address.h"
#include "protocol/keyprobe.h"
#include "ui/autostart.h"
#include "ui/desktop.h"
#include "ui/display.h"
#include "ui/language.h"
#include "ui/portalchooser.h"
#include "ui/scheme.h"
#include "ui/systemscheme.h"

namespace panel {

namespace {

// The bridge of each engine that shows a window.
QHash<const QQmlEngine*, QPointer<UiBridge>>& bridges() {
    // The values are QPointers, so an entry whose bridge is gone reads as null instead of
    // dangling.
    static QHash<const QQmlEngine*, QPointer<UiBridge>> installed;
    return installed;
}

// A device that the window names by its address rather than by its name (one of several that
// show the same name): "@" and its address.
QString addressId(const Peer& peer) {
    return u'@' + DeviceAddress{peer.host, quint16(peer.port)}.toString();
}

// The device that `device` stands for: a name of "My devices" (the device that name stands for,
// see AppModel::peerForName) or an address id.
std::optional<Peer> peerNamed(const AppModel& model, const QString& device) {
    // Text that starts with "@" is compared with addresses only and is not tried as a name. It
    // matches while a peer is at that very address, so a device that has moved or left gives
    // nullopt.
    if (device.startsWith(u'@')) {
        for (const Peer& peer : model.peers())
            if (addressId(peer) == device) return peer;
        return std::nullopt;
    }
    return model.peerForName(device).peer;
}

QString peerKey(const Peer& peer) {
    // The line feeds keep the parts apart: name "ab" with host "c" and name "a" with host "bc"
    // give different keys. A peer that changes its host or port gets a new key, and with it a new
    // row.
    return peer.name + u'\n' + peer.host + u'\n' + QString::number(peer.port);
}

}  // namespace

// The names given to each RowModel are in the order in which refresh() lists the values of a row.
// Nothing but that order ties them together, so a column has to be added, moved or removed in both
// places.
UiBridge::UiBridge(AppModel* model, QObject* parent)
    : QObject(parent),
      m_model(model),
      m_myDevices(new RowModel(
          {"name", "online", "title", "subtitle", "hasKey", "lockTip", "localSend"}, this)),
      m_nearby(new RowModel({"name", "title", "subtitle", "hasKey", "localSend"}, this)),
      m_jobs(new RowModel({"jobId", "title", "outgoing", "jobState", "progress", "percent",
                           "status", "line", "cancelled", "resumable", "declined"},
                          this)),
      m_inbox(new RowModel({"path", "name", "isDir", "icon", "subtitle", "renamed"}, this)),
      m_requests(new RowModel({"requestId", "title", "body", "hasKey"}, this)),
      m_missed(new RowModel({"requestId", "title", "subtitle"}, this)),
      m_texts_(new RowModel({"textId", "title", "text", "link"}, this)) {
    // Defaults that can be replaced from outside. Each may also be empty, which is why the methods
    // here test them before the call.
    openUrl = openWithDefaultApp;
    showItems = showInFileManager;
    reportProblem = [](const QString& text) {
        // Built as one buffer and flushed at once, so the line is out even if the program ends
        // abruptly afterwards.
        const QByteArray line = "tidewright: " + text.toUtf8() + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
    };
    m_systemScheme = new SystemScheme(this);
    connect(m_systemScheme, &SystemScheme::darkChanged, this, [this] {
        // With a fixed light or dark scheme the system's change alters nothing that is shown.
        if (m_scheme == Scheme::system) emit schemeChanged();
    });
    // One refresh per frame: the first notification arms the timer, the rest ride along.
    m_frame.setSingleShot(true);
    // refresh() calls restart() and modelChanged() calls elapsed(); both are undefined on a
    // QElapsedTimer that was never started, so this comes before the first of either.
    m_sinceRefresh.start();
    connect(&m_frame, &QTimer::timeout, this, &UiBridge::refresh);
    // Rows that say how long ago something came are said anew as time goes on, on screen and
    // to a screen reader; with none of them shown the timer only looks.
    m_ages.setInterval(30'000);
    connect(&m_ages, &QTimer::timeout, this, [this] {
        if (m_inbox->count() > 0 || m_missed->count() > 0) refresh();
    });
    m_ages.start();
    if (m_model) {
        connect(m_model, &AppModel::changed, this, &UiBridge::modelChanged);
        connect(m_model, &AppModel::problemsChanged, this, &UiBridge::problemsChanged);
        connect(m_model, &AppModel::requestAdded, this,
                [this](const RequestPtr& request) { askAbout(*request); });
        connect(m_model, &AppModel::requestEnded, this, &UiBridge::requestEnded);
        connect(m_model, &AppModel::jobFinished, this, &UiBridge::askAboutSend);
    }
    // Fills texts and rows right away; a window made before the model's first change finds them
    // ready.
    refresh();
}

UiBridge::~UiBridge() {
    // Drops the entries of every engine that this bridge serves and leaves those of other bridges.
    // erase() already returns the next entry, so the loop steps on by itself only when nothing was
    // erased.
    for (auto it = bridges().begin(); it != bridges().end();)
        it = it.value() == this ? bridges().erase(it) : std::next(it);
}

void UiBridge::install(QQmlEngine* engine) {
    bridges().insert(engine, this);
    // The key is a bare pointer: left behind, it could match a later engine that happens to get
    // the same address. The lambda uses it only as a key, since the engine is already being
    // destroyed by then.
    connect(engine, &QObject::destroyed, this, [engine] { bridges().remove(engine); });
}

UiBridge* UiBridge::create(QQmlEngine* engine, QJSEngine*) {
    // Null both for an engine that was never installed and for one whose bridge is gone.
    UiBridge* bridge = bridges().value(engine);
    if (!bridge) {
        qWarning("tidewright: no bridge installed for this QML engine");
        return nullptr;
    }
    // The bridge belongs to whoever made it, never to the engine.
    QJSEngine::setObjectOwnership(bridge, QJSEngine::CppOwnership);
    return bridge;
}

void UiBridge::setWindow(QWindow* window) {
    m_window = window;
    // The length of a frame, rounded down: 60 Hz gives 16 ms, 144 Hz gives 6 ms. A rate below 30,
    // zero included, is not believed, and m_frameMs keeps its value.
    if (window && window->screen() && window->screen()->refreshRate() >= 30)
        m_frameMs = static_cast<int>(std::floor(1000.0 / window->screen()->refreshRate()));
    if (auto* quick = qobject_cast<QQuickWindow*>(window)) {
        // Runs on the render thread, where the graphics context is current.
        connect(
            quick, &QQuickWindow::sceneGraphInitialized, this,
            [this, quick] {
                // Kept in a local and handed over at the end, because members belong to the
                // bridge's own thread. The direct connection is what makes this run where the
                // signal is emitted; queued, it would find no current context.
                bool software = false;
                const QSGRendererInterface* renderer = quick->rendererInterface();
                // Asked first, since the software backend draws without any OpenGL context. Where
                // there is neither, as with another graphics API, software stays false.
                if (renderer && renderer->graphicsApi() == QSGRendererInterface::Software) {
                    software = true;
                } else if (QOpenGLContext* gl = QOpenGLContext::currentContext()) {
                    const auto* name =
                        reinterpret_cast<const char*>(gl->functions()->glGetString(GL_RENDERER));
                    software = isSoftwareRenderer(QByteArray(name ? name : ""));
                }
                // Queued to the bridge's thread, where setSoftwareDrawn() may change the member
                // and emit.
                QMetaObject::invokeMethod(
                    this, [this, software] { setSoftwareDrawn(software); }, Qt::QueuedConnection);
            },
            Qt::DirectConnection);
    }
}

void UiBridge::setPortalBus(const QDBusConnection& bus) {
    // The old chooser takes its connections with it, so an answer to a question asked on the
    // previous bus no longer arrives here.
    delete m_portal;
    m_portal = new PortalChooser(bus, this);
    connect(m_portal, &PortalChooser::chosen, this, [this](const QList<QUrl>& urls) {
        // m_choosing holds the mode while a question is open, and each of the three outcomes
        // clears it. The chooser has to send at least one URL with this signal, as first() is
        // taken without a test.
        m_choosing.clear();
        // Next time it opens where these were (a folder: beside it).
        rememberFolder(QFileInfo(urls.first().toLocalFile()).absolutePath());
        QVariantList list;
        for (const QUrl& url : urls) list.append(url);
        emit filesChosen(list);
    });
    connect(m_portal, &PortalChooser::cancelled, this, [this] {
        m_choosing.clear();
        emit chooseEnded();
    });
    connect(m_portal, &PortalChooser::unavailable, this, [this] {
        // Taken and cleared in one step before the signal goes out: a handler that starts the next
        // question at once does not have its mode wiped afterwards.
        const QString mode = std::exchange(m_choosing, QString());
        emit ownChooserRequested(mode, startFolder());
    });
}

void UiBridge::chooseFiles(const QString& mode, const QString& title, const QString& filterName,
                           const QStringList& patterns) {
    // The session bus is used only if no bus was set before the first question.
    if (!m_portal) setPortalBus(QDBusConnection::sessionBus());
    if (m_portal->busy()) return;  // one question at a time
    // Set after the busy test, so a second call cannot change the mode of the question that is
    // still open.
    m_choosing = mode;
    PortalChooser::Ask ask;
    ask.title = title;
    // "folder" asks for a single folder; any other mode asks for files and allows several.
    ask.folder = mode == QLatin1String("folder");
    ask.multiple = !ask.folder;
    ask.startFolder = startFolder();
    ask.filterName = filterName;
    ask.patterns = patterns;
    m_portal->open(ask);
}

QString UiBridge::startFolder() const {
    const QString last = m_model ? m_model->lastFolder() : QString();
    // The remembered folder may have been deleted or unmounted since, so it is checked each time
    // and the home folder takes its place.
    if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
    return QDir::homePath();
}

void UiBridge::rememberFolder(const QString& folder) {
    if (m_model && QFileInfo(folder).isDir()) m_model->setLastFolder(QDir::cleanPath(folder));
}

QString UiBridge::parentFolder(const QString& path) const {
    // QDir takes an empty path for the current folder, which would give its parent here.
    if (path.isEmpty()) return QString();
    QDir dir(path);
    // cdUp() fails at the root, so going up from "/" stays at "/" and the caller needs no test of
    // its own.
    return dir.cdUp() ? dir.absolutePath() : QDir::cleanPath(path);
}

QString UiBridge::homeFolder() const {
    return QDir::homePath();
}

QUrl UiBridge::fileUrl(const QString& path) const {
    return QUrl::fromLocalFile(path);
}

QString UiBridge::shortDate(const QDateTime& when) const {
    // Follows the language chosen in the app, which need not be the system's.
    return QLocale(localeNameOf(m_lang)).toString(when, QLocale::ShortFormat);
}

void UiBridge::setSoftwareDrawn(bool software) {
    // Each new window reports its renderer again; the same answer must not make the page redraw.
    if (software == m_softwareDrawn) return;
    m_softwareDrawn = software;
    emit drawingChanged();
}

bool UiBridge::isSoftwareRenderer(const QByteArray& glRenderer) {
    // The name is lowered once and compared with a list in lower case, so additions to the list
    // have to be in lower case too. Substrings are enough, as drivers add versions and other
    // details to the name. An unknown or empty name counts as hardware.
    const QByteArray name = glRenderer.toLower();
    for (const char* soft : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader",
                             "basic render driver"})
        if (name.contains(soft)) return true;
    return false;
}

void UiBridge::modelChanged() {
    // A running timer is left alone. Restarting it at each change would let a steady stream push
    // the refresh ahead of itself for as long as it lasts.
    if (m_frame.isActive()) return;
    // A change after a quiet spell shows on the next frame. A steady stream (the progress of a
    // transfer) is shown a few times a second: every frame drawn costs the receiving process
    // time, a lot of it where the display is drawn in software.
    const qint64 steadyMs = m_softwareDrawn ? 250 : 100;
    // With a 16 ms frame and hardware drawing: 40 ms after the last refresh the timer gets 60 ms,
    // after 95 ms it gets 16 (the 5 left are less than a frame), and after 300 ms it gets 16 as
    // well. That makes about ten refreshes a second at most in a steady stream, or four when drawn
    // in software.
    const qint64 sinceLast = m_sinceRefresh.elapsed();
    m_frame.start(sinceLast < steadyMs ? std::max(m_frameMs, int(steadyMs - sinceLast))
                                       : m_frameMs);
}

void UiBridge::problemsChanged() {
    // Each problem is told once when it appears; one that goes and comes back is told again.
    const QList<Problem>& now = m_model->problems();
    for (const Problem& problem : now)
        if (!m_reported.contains(problem) && reportProblem) reportProblem(problemText(problem));
    // Replaced rather than added to: this is what makes a problem that went away count as new when
    // it returns.
    m_reported = now;
}

void UiBridge::refreshNow() {
    // The refresh that was waiting is covered by this one; left running, the timer would do the
    // same work twice.
    m_frame.stop();
    refresh();
}

QString UiBridge::langName() const {
    return languageName(m_lang);
}

QVariantList UiBridge::languages() const {
    QVariantList list;
    for (const auto& [code, name] : L::languages())
        list.append(QVariantMap{{"code", code}, {"name", name}});
    return list;
}

void UiBridge::setWide(bool wide) {
    if (wide == m_wide) return;
    m_wide = wide;
    emit stateChanged();
}

bool UiBridge::dark() const {
    if (m_scheme == Scheme::system) return m_systemScheme->dark();
    return m_scheme == Scheme::dark;
}

QVariantMap UiBridge::scheme() const {
    // Both palettes are computed at the first call and kept for the life of the process, so
    // switching costs nothing more than a copy.
    static const QVariantMap light = colorScheme(kSeed, false);
    static const QVariantMap darkScheme = colorScheme(kSeed, true);
    return dark() ? darkScheme : light;
}

void UiBridge::setScheme(Scheme scheme) {
    // What counts is the outcome: going from "system" to "dark" while the system is dark emits
    // nothing.
    const bool was = dark();
    m_scheme = scheme;
    if (dark() != was) emit schemeChanged();
}

QColor UiBridge::jobColor(qmlenum::JobState::Value state, const QColor& error) const {
    return _jobColor(qmlenum::fromQml(state), error);
}

void UiBridge::refresh() {
    ++m_refreshCount;
    m_sinceRefresh.restart();
    // Texts of the current language (English where it lacks a key).
    if (L::lang != m_lang || m_texts.isEmpty()) {
        // The empty table is tested too, since on the first run m_lang may already equal L::lang
        // with nothing loaded yet.
        m_lang = L::lang;
        m_texts.clear();
        for (const auto& [lang, table] : L::texts()) {
            // The English table serves only as the list of keys. The values come from L::t(), so a
            // key that the current language lacks is still present, with its English text.
            if (lang != QLatin1String("en")) continue;
            for (const auto& [key, text] : table) m_texts.insert(key, L::t(key));
        }
        emit textsChanged();
    }
    // The texts above need no model and are ready even without one.
    if (!m_model) return;
    const AppModel& model = *m_model;

    const QVariantList before{m_deviceLine, m_deviceName,    m_receiveMode, m_port,
                              m_hasTrusted, m_keepReceiving, m_trustedLine, m_footer,
                              m_peersEmpty, m_inboxHint,     m_problems,    m_portHint};
    // Collected before the device line, which depends on whether there are any.
    m_problems.clear();
    for (const Problem& problem : model.problems()) m_problems.append(problemText(problem));
    m_deviceLine = panel::deviceLine(model.deviceName(), model.serviceName(),
                                     model.started() && !m_problems.isEmpty());
    m_deviceName = model.deviceName();
    m_receiveMode = qmlenum::toQml(model.receiveMode());
    // The port in use, or else the one wanted, or else the default; port() is 0 while none is in
    // use. The hint further down is about this number, whereas the footer gets port() itself, zero
    // included.
    m_port = model.port() != 0 ? model.port() : model.preferredPort().value_or(kDefaultPort);
    const std::optional<QString> key = model.deviceKey();
    m_deviceKey = key ? groupedKey(*key) : QString();
    m_hasTrusted = !model.trusted().isEmpty();
    m_keepReceiving = model.keepReceiving();
    m_trustedLine = L::f(QStringLiteral("settings.trusted"), {model.trustedDisplay()});
    m_footer = settingsFooter(model.port());
    m_portHint = panel::portHint(quint16(m_port));
    m_peersEmpty = model.peers().isEmpty();
    m_inboxCount = static_cast<int>(model.inbox().size());
    m_inboxHint = panel::inboxHint(m_inboxCount, model.saveDir());

    QList<RowModel::Row> rows;
    QSet<QString> rowIds;
    for (const QString& name : model.myDevices()) {
        // A device with a pinned key is that key: its row stays the same row when it renames
        // itself, and says for a while what it was called.
        const std::optional<QString> pinned = model.knownKeys().value(name);
        // If two names are pinned to the same key, the first takes the key as its row id and the
        // second falls back to its name, so that the ids stay distinct.
        const QString id = pinned && !rowIds.contains(*pinned) ? *pinned : name;
        rowIds.insert(id);
        const std::optional<QString> former = model.formerName(name);
        const QString formerLine =
            former ? L::f(QStringLiteral("peer.formerly"), {*former}) : QString();
        // Puts the earlier name in front, divided by a middle dot; a device that was not renamed
        // keeps its line unchanged. Online and offline rows both go through it.
        const auto withFormer = [&](const QString& line) {
            return formerLine.isEmpty() ? line : formerLine + QStringLiteral(" \u00b7 ") + line;
        };
        // A device of the user's that is not found keeps its row, marked offline, with its stored
        // name as the title and no key, lock tip or kind to show.
        if (const std::optional<Peer> found = peerNamed(model, name))
            rows.append(
                {id,
                 {name, true, peerTitle(*found, model.peers()), withFormer(peerHint(*found)),
                  found->key.has_value(), lockTip(*found), found->isLocalSend()}});
        else
            rows.append({id,
                         {name, false, name, withFormer(L::t(QStringLiteral("peer.offline"))),
                          false, QString(), false}});
    }
    m_myDevices->update(rows);

    // The same list serves every model below, so it has to be emptied before each is filled.
    rows.clear();
    // Names are not unique here, hence the id made of name, host and port.
    for (const Peer& peer : model.nearbyPeers())
        rows.append({peerKey(peer),
                     {peer.name, peerTitle(peer, model.peers()), nearbySubtitle(peer),
                      peer.key.has_value(), peer.isLocalSend()}});
    m_nearby->update(rows);

    rows.clear();
    for (const TransferJob& job : model.jobs()) {
        const bool running = job.state == JobState::running;
        // Read from the error's code and not from the state, so the page can tell a transfer
        // stopped on this side from one that broke.
        const bool cancelled = job.error && job.error->code() == TransferError::Code::cancelled;
        const bool declined = job.state == JobState::failed && jobDeclined(job);
        // Percent and status are never filled together: the first needs a running job that is not
        // waiting, the second a job that no longer runs. A failed job offers to resume only when
        // the model marks it resumable.
        rows.append({job.id,
                     {job.id, jobTitle(job), job.outgoing, int(qmlenum::toQml(job.state)),
                      job.progress, running && !job.waiting ? percentText(job.progress) : QString(),
                      running ? QString() : _jobStatus(job), jobLine(job), cancelled,
                      job.state == JobState::failed && job.resumable, declined}});
    }
    m_jobs->update(rows);

    rows.clear();
    // Taken once, so that the ages in the inbox and in the missed requests are measured from the
    // same moment.
    const QDateTime now = QDateTime::currentDateTime();
    for (const InboxItem& item : model.inbox()) {
        const QString name = itemName(item.path);
        // The path is the row's id and also what the page passes back to openItem(), deleteItem()
        // and undoTrash(). An item counts as renamed as well when only something inside it was.
        rows.append({item.path,
                     {item.path, name, item.isDir,
                      item.isDir ? QStringLiteral("folder") : _materialIcon(name),
                      _inboxSubtitle(item, now), item.renamed || item.renamedInside}});
    }
    m_inbox->update(rows);

    rows.clear();
    for (const RequestPtr& request : model.requests())
        rows.append({request->id,
                     {request->id, requestTitle(*request), requestBody(*request),
                      request->senderKey.has_value()}});
    m_requests->update(rows);

    rows.clear();
    const QList<MissedRequest>& missed = model.missedRequests();
    // Walked backwards, so the last entry of the model's list is the first row on the page.
    for (auto it = missed.crbegin(); it != missed.crend(); ++it)
        rows.append({it->id, {it->id, missedTitle(*it), missedDetail(*it, now)}});
    m_missed->update(rows);

    rows.clear();
    for (const ReceivedText& text : model.receivedTexts()) {
        // The column stays empty unless singleLink() accepts the text. openLink() applies the same
        // test again when the link is opened.
        const std::optional<QUrl> link = singleLink(text.text);
        rows.append({text.id,
                     {text.id, L::f(QStringLiteral("text.from"), {text.from}), text.text,
                      link ? link->toString() : QString()}});
    }
    m_texts_->update(rows);

    // Progress alone changes none of these: the page's other bindings stay put.
    const QVariantList after{m_deviceLine, m_deviceName,    m_receiveMode, m_port,
                             m_hasTrusted, m_keepReceiving, m_trustedLine, m_footer,
                             m_peersEmpty, m_inboxHint,     m_problems};
    if (after != before) emit stateChanged();
    emit refreshed();
}

bool UiBridge::searching() const {
    // One known peer is enough to end the search display.
    if (!m_peersEmpty || !m_model) return false;
    for (const Problem& problem : m_model->problems())
        if (problem.kind == Problem::Kind::advertising && problem.detail == DnsSd::kServiceMissing)
            return false;
    return true;
}

QVariant UiBridge::requestTexts(const QString& requestId) const {
    if (!m_model) return {};
    // Worded at the time of the call. An invalid QVariant tells the page that the request is no
    // longer there.
    for (const RequestPtr& request : m_model->requests())
        if (request->id == requestId)
            return QVariantMap{{"title", requestTitle(*request)}, {"body", requestBody(*request)}};
    return {};
}

bool UiBridge::cancelJob(const QString& id) {
    return m_model && m_model->cancelJob(id);
}

QString UiBridge::resumeJob(const QString& id) {
    return m_model ? m_model->resumeJob(id) : QString();
}

void UiBridge::dismissJob(const QString& id) {
    if (m_model) m_model->dismissJob(id);
}

void UiBridge::setKeepReceiving(bool on) {
    if (m_model) m_model->setKeepReceiving(on);
    // Sent whatever the model made of it, so a switch that the user has flipped reads the real
    // state again.
    emit stateChanged();
}

void UiBridge::setLocalSend(bool on) {
    if (m_model) m_model->setLocalSend(on);
    emit stateChanged();
}

bool UiBridge::startAtLogin() const {
    // Reads the entry from disk at each call, so nothing here can go stale.
    return startsAtLogin();
}

void UiBridge::setStartAtLogin(bool on) {
    QString error;
    // The free function needs its panel:: here, as the plain name would find this method. After a
    // failed write the signal below still makes the switch read the file again and fall back.
    if (!panel::setStartAtLogin(on, &error) && reportProblem) reportProblem(error);
    emit stateChanged();
}

QString UiBridge::shortName(const QString& name) const {
    return middleElided(name, kTitleName);
}

QString UiBridge::format(const QString& key, const QStringList& args) const {
    return L::fLiteral(key, args);
}

QString UiBridge::plural(const QString& stem, int count) const {
    return L::count(stem, count);
}

QString UiBridge::setPort(const QString& text) {
    if (!m_model) return QString();
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    // Text that is no whole number, such as "80a", is invalid without the model being asked. An
    // empty return means that the port is in use now; any other return is the message to show
    // beside the field.
    switch (ok ? m_model->setPort(port) : AppModel::PortChange::invalid) {
        case AppModel::PortChange::done:
            refreshNow();
            return QString();
        case AppModel::PortChange::invalid:
            return L::t(QStringLiteral("settings.portInvalid"));
        case AppModel::PortChange::taken:
            // Names both the port that was asked for and the one that stays in use.
            return L::f(QStringLiteral("settings.portTaken"),
                        {QString::number(port), QString::number(m_model->port())});
        case AppModel::PortChange::failed:
            return L::f(QStringLiteral("problem.listening"), {QString::number(port)});
        case AppModel::PortChange::notSaved:
            // In use, not kept: the settings problem is on the banner.
            refreshNow();
            return QString();
    }
    return QString();
}

QStringList UiBridge::localAddresses() const {
    QStringList out;
    // The leading :: picks the free function; without it the method would call itself without end.
    for (const QHostAddress& address : ::localAddresses()) out.append(addressText(address));
    return out;
}

void UiBridge::copyText(const QString& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

QString UiBridge::checkAddress(const QString& text) {
    // First of all, even before the text is looked at: an earlier check must not report on an
    // address that the user has since changed.
    stopAddressCheck();
    AddressError error = AddressError::empty;
    const std::optional<DeviceAddress> where = parseAddress(text, &error);
    // A text that cannot be an address is answered right here. An empty return means that a probe
    // is under way and addressChecked() will bring the result.
    if (!where) return addressErrorText(error, text);
    const QString address = where->toString();
    QPointer<UiBridge> self(this);
    m_addressCheck = new KeyProbe(
        where->host, where->port.value_or(kDefaultPort),
        [self, address, host = where->host](const std::optional<QString>& key,
                                            const std::optional<TransferError>& error) {
            // The callback may come when the bridge is already gone; nothing of it may be touched
            // before this test.
            if (!self) return;
            QVariantMap result{{QStringLiteral("address"), address}};
            if (key) {
                // The plain key is what addDeviceByAddress() takes, the grouped one is for
                // reading. The name is the host's first part: "studio.local" gives "studio", while
                // a numeric address gives an empty name.
                result.insert(QStringLiteral("key"), *key);
                result.insert(QStringLiteral("keyText"), groupedKey(*key));
                // The name it will most likely be given: the host's, unless it is a number.
                result.insert(QStringLiteral("name"),
                              QHostAddress(host).isNull() ? host.section(u'.', 0, 0) : QString());
                if (self->m_model) {
                    for (const auto& [name, pinned] : self->m_model->knownKeys().entries()) {
                        // A pinned key alone is not enough: the device is called known only if
                        // that name is also in "My devices". The first such name is taken.
                        if (pinned == *key && self->m_model->myDevices().contains(name)) {
                            result.insert(QStringLiteral("known"), name);
                            break;
                        }
                    }
                }
            } else {
                // Neither key nor error is worded as a timeout, so the page gets some reason in
                // any case.
                const TransferError failure =
                    error.value_or(TransferError(TransferError::Code::timeout));
                result.insert(QStringLiteral("error"),
                              failure.code() == TransferError::Code::unanswered
                                  ? errorText(failure, address)
                                  : L::f(QStringLiteral("address.failed"),
                                         {address, errorText(failure, address)}));
            }
            emit self->addressChecked(result);
        },
        this);
    return QString();
}

void UiBridge::stopAddressCheck() {
    // Deleting null does nothing, so this may be called with no check under way.
    delete m_addressCheck.data();
}

bool UiBridge::addDeviceByAddress(const QString& name, const QString& address, const QString& key) {
    if (!m_model) return false;
    const bool kept = m_model->addDeviceByAddress(name, address, key);
    // The device list is rebuilt before returning, so the caller finds the new row without waiting
    // for the timer.
    refreshNow();
    return kept;
}

void UiBridge::addDevice(const QString& name) {
    if (m_model) m_model->addDevice(name);
}

void UiBridge::removeDevice(const QString& name) {
    if (m_model) m_model->removeDevice(name);
}

namespace {

// The local files and folders among file URLs and absolute paths; anything else is left out.
QStringList localPaths(const QVariantList& urls) {
    QStringList paths;
    for (const QVariant& value : urls) {
        // QML passes both URL values and plain strings. A file URL and an absolute path such as
        // "/tmp/a" are both taken; a web URL or a relative path is left out.
        const QUrl url =
            value.userType() == QMetaType::QUrl ? value.toUrl() : QUrl(value.toString());
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
        else if (url.scheme().isEmpty() && url.path().startsWith(u'/'))
            paths.append(url.path());
    }
    return paths;
}

}  // namespace

bool UiBridge::hasLocalFiles(const QVariantList& urls) const {
    return !localPaths(urls).isEmpty();
}

QVariantList UiBridge::onlineDevices() const {
    QVariantList devices;
    if (!m_model) return devices;
    QSet<QString> listed;
    auto add = [&](const QString& label, const QString& key) {
        // The first entry with a key wins. "My devices" are added before the nearby ones.
        if (listed.contains(key)) return;
        listed.insert(key);
        devices.append(QVariantMap{{"label", label}, {"key", key}});
    };
    for (const QString& name : m_model->myDevices())
        if (const std::optional<Peer> peer = peerNamed(*m_model, name))
            add(peerTitle(*peer, m_model->peers()), name);
    for (const Peer& peer : m_model->nearbyPeers()) {
        // A nearby device that shares its name with another is named by its address.
        const bool shared = peerTitle(peer, m_model->peers()) != peer.name ||
                            m_model->myDevices().contains(peer.name);
        // The key is what sendUrls() and sendText() look up again, so it has to lead back to this
        // very peer. For a name that is shared, or that also stands in "My devices", only the
        // address does; the bare name would also be dropped by add() as already listed.
        add(peerTitle(peer, m_model->peers()), shared ? addressId(peer) : peer.name);
    }
    return devices;
}

void UiBridge::askAbout(const IncomingRequest& request) {
    // Sent when a request arrives and again by replayPendingRequests() for a window made later, so
    // the map carries all that the question needs.
    emit requestArrived(
        QVariantMap{{"requestId", request.id},
                    {"title", requestTitle(request)},
                    {"body", requestBody(request)},
                    {"hasKey", request.senderKey.has_value()},
                    // An unverified LocalSend device can never be trusted.
                    {"trustable", !request.localSendFingerprint || request.senderKey.has_value()}});
}

// A send to a LocalSend device that its receiver wants a PIN for, or that goes without
// encryption: the window asks the user, and sends again with the answer.
void UiBridge::askAboutSend(const QString& id, const std::optional<TransferError>& error) {
    using Code = TransferError::Code;
    if (!m_model || !error) return;
    // Points into the model's own list. What is needed from it is read before a signal goes out,
    // as a handler may retry the job at once and change that list.
    const TransferJob* job = nullptr;
    for (const TransferJob& j : m_model->jobs())
        if (j.id == id) job = &j;
    // A job that was dismissed meanwhile, or one that receives, has nothing to ask.
    if (!job || !job->outgoing) return;
    const Code code = error->code();
    // Both codes lead to the same question; "wrong" tells the window that a PIN was already tried
    // and refused.
    if (code == Code::pinWanted || code == Code::pinWrong) {
        emit pinRequested(QVariantMap{{"jobId", id},
                                      {"title", L::f(QStringLiteral("pin.title"), {job->peerName})},
                                      {"body", L::f(QStringLiteral("pin.body"), {job->peerName})},
                                      {"wrong", code == Code::pinWrong}});
    } else if (code == Code::unencrypted) {
        emit unencryptedConfirmRequested(
            QVariantMap{{"jobId", id},
                        {"title", L::t(QStringLiteral("plain.title"))},
                        {"body", L::f(QStringLiteral("plain.body"), {job->peerName})},
                        {"action", L::t(QStringLiteral("plain.send"))}});
    }
}

bool UiBridge::retryWithPin(const QString& jobId, const QString& pin) {
    // A blank PIN would only bring the same question back, so it is turned down before a new
    // attempt starts.
    if (!m_model || pin.trimmed().isEmpty()) return false;
    SendChoices choices;
    choices.pin = pin.trimmed();
    // A retry that was started has an id; an empty one means that there was nothing to send again.
    return !m_model->retryJob(jobId, choices).isEmpty();
}

bool UiBridge::sendUnencrypted(const QString& jobId) {
    if (!m_model) return false;
    const TransferJob* job = nullptr;
    for (const TransferJob& j : m_model->jobs())
        if (j.id == jobId) job = &j;
    // The job has to be there still, as its peer name leads to the device whose permission is
    // kept.
    if (!job) return false;
    // Asked once for the device: kept by its fingerprint.
    for (const Peer& peer : m_model->peers())
        if (peer.isLocalSend() && !peer.https && peer.name == job->peerName)
            m_model->allowUnencrypted(peer);
    // This choice covers the present retry, and it is made even if the device is not among the
    // peers at the moment.
    SendChoices choices;
    choices.unencrypted = true;
    return !m_model->retryJob(jobId, choices).isEmpty();
}

void UiBridge::refreshDevices() {
    if (m_model) m_model->refreshDevices();
}

void UiBridge::replayPendingRequests() {
    if (!m_model) return;
    // A copy: a window may answer one at once, which changes the model's list.
    const QList<RequestPtr> pending = m_model->requests();
    // Tested at each turn: a request that was answered while the loop runs is not asked again from
    // the copy.
    for (const RequestPtr& request : pending)
        if (!request->answered()) askAbout(*request);
}

void UiBridge::chooseDeviceFor(const QStringList& paths) {
    QVariantList urls;
    for (const QString& path : paths) urls.append(QUrl::fromLocalFile(path));
    // With no paths nothing is asked, which is how AppWindow::offer() comes to only show the
    // window.
    if (!urls.isEmpty()) emit sendChooserRequested(urls);
}

bool UiBridge::sendUrls(const QVariantList& urls, const QString& device) {
    if (!m_model) return false;
    // Looked up at the moment of sending. A device that has gone since it was picked gives false,
    // and nothing is sent.
    const std::optional<Peer> found = peerNamed(*m_model, device);
    if (!found) return false;
    const Peer peer = *found;
    const QStringList paths = localPaths(urls);
    if (paths.isEmpty()) return false;
    m_model->sendPaths(paths, peer);
    return true;
}

bool UiBridge::sendText(const QString& text, const QString& device) {
    // textProblem() speaks of the length alone, so an empty text is refused by its own test.
    if (!m_model || text.isEmpty() || !textProblem(text).isEmpty()) return false;
    const std::optional<Peer> found = peerNamed(*m_model, device);
    if (!found) return false;
    m_model->sendText(text, *found);
    return true;
}

QString UiBridge::textProblem(const QString& text) const {
    return textTooLongText(text);
}

bool UiBridge::openLink(const QString& textId) {
    if (!m_model || !openUrl) return false;
    for (const ReceivedText& text : m_model->receivedTexts()) {
        if (text.id != textId) continue;
        // Worked out again from the stored text: the window passes an id, never a URL to open.
        const std::optional<QUrl> link = singleLink(text.text);
        return link && openUrl(*link);
    }
    return false;
}

void UiBridge::dismissText(const QString& textId) {
    if (m_model) m_model->dismissText(textId);
}

bool UiBridge::respond(const QString& id, qmlenum::Answer::Value answer) {
    if (!m_model) return false;
    for (const RequestPtr& request : m_model->requests()) {
        if (request->id != id) continue;
        // "Always" includes accepting. Any answer other than these two is a refusal.
        const bool always = answer == qmlenum::Answer::Always;
        const bool accept = always || answer == qmlenum::Answer::Accept;
        m_model->respond(request, accept, always);
        // Returns at once, since answering may change the list that this loop walks.
        return true;
    }
    return false;
}

const InboxItem* UiBridge::findItem(const QString& path) const {
    if (!m_model) return nullptr;
    // The pointer leads into the model's inbox and holds only until that changes; callers that
    // change it copy the item first.
    for (const InboxItem& item : m_model->inbox())
        if (item.path == path) return &item;
    return nullptr;
}

void UiBridge::deleteItem(const QString& path) {
    const InboxItem* found = findItem(path);
    if (!found) return;
    // Moving the item to the trash changes the inbox, after which `found` may dangle. The copy is
    // also what undo needs later.
    const InboxItem item = *found;
    const QString name = itemName(item.path);
    if (const std::optional<QString> inTrash = m_model->trashItem(item)) {
        // Kept under the original path, with the place in the trash, for undoTrash(). A later item
        // trashed from the same path takes over the entry.
        m_trashed.insert(path, {item, *inTrash});
        // However long the name, the toast says where the item went.
        emit itemTrashed(path,
                         L::f(QStringLiteral("inbox.trashed"), {middleElided(name, kToastName)}));
        return;
    }
    // Nothing has been deleted at this point: the item is still in place, and only the user's
    // consent leads on to deleteForever().
    emit deleteConfirmRequested(path, L::f(QStringLiteral("inbox.noTrashTitle"), {name}),
                                L::t(QStringLiteral("inbox.noTrash")));
}

void UiBridge::deleteForever(const QString& path) {
    if (const InboxItem* item = findItem(path)) {
        const InboxItem copy = *item;
        m_model->deleteItem(copy);
    }
}

bool UiBridge::undoTrash(const QString& path) {
    const auto it = m_trashed.constFind(path);
    if (it == m_trashed.cend() || !m_model) return false;
    // Copied out, because the erase below ends the entry that `it` points to.
    const auto [item, inTrash] = *it;
    // Removed before the attempt, so each undo can be tried once, whether or not it succeeds.
    m_trashed.erase(it);
    const bool back = m_model->restoreItem(item, inTrash);
    if (back) refreshNow();
    return back;
}

void UiBridge::dismissMissed(const QString& requestId) {
    if (m_model) m_model->dismissMissed(requestId);
}

void UiBridge::notReached(const QStringList& names) {
    if (names.isEmpty()) return;
    const QString text =
        L::fLiteral(QStringLiteral("send.notReached"), {names.join(QStringLiteral(", "))});
    // The signal reaches only a window that is there; the line on standard error comes out without
    // one too.
    std::fprintf(stderr, "tidewright: %s\n", qPrintable(text));
    emit noteShown(text);
}

void UiBridge::openItem(const QString& path) {
    // Only an opener that tried and failed goes on to the message; with no opener set, nothing
    // happens and nothing is reported.
    if (!openUrl || openUrl(QUrl::fromLocalFile(path))) return;
    const QString text = L::f(QStringLiteral("inbox.cannotOpen"), {itemName(path)});
    std::fprintf(stderr, "tidewright: %s\n", qPrintable(text));
    emit noteShown(text);
}

void UiBridge::openSaveFolder() {
    if (m_model && openUrl && !m_model->saveDir().isEmpty())
        openUrl(QUrl::fromLocalFile(m_model->saveDir()));
}

bool UiBridge::shareItem(const QString& path) {
    const InboxItem* item = findItem(path);
    // An item of the inbox knows whether it is a folder; for any other path the disk is asked.
    const bool isDir = item ? item->isDir : QFileInfo(path).isDir();
    if (shareList(path, isDir).isEmpty()) return false;
    if (showItems) showItems({path});
    return true;
}

void UiBridge::setDeviceName(const QString& name) {
    if (m_model) m_model->setDeviceName(name);
}

void UiBridge::setReceiveMode(qmlenum::ReceiveMode::Value mode) {
    // A value from QML can be any number, so it is checked before the conversion. The test relies
    // on Everyone being the first and Off the last of the enum; a mode added outside them would be
    // ignored.
    if (!m_model || mode < qmlenum::ReceiveMode::Everyone || mode > qmlenum::ReceiveMode::Off)
        return;
    m_model->setReceiveMode(qmlenum::fromQml(mode));
}

void UiBridge::clearTrusted() {
    if (m_model) m_model->clearTrusted();
}

void UiBridge::setLang(const QString& code) {
    // No texts are loaded here: refresh() compares L::lang with m_lang and reloads them when the
    // two differ.
    if (m_model) m_model->setLang(code);
}

}  // namespace panel
