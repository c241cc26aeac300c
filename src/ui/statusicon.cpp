/*
 * Publishes the app's icon on a D-Bus connection and keeps its menu and tooltip in step with the
 * model. The adaptor answers the status area's reads and turns a click into showRequested(). The
 * constructor fills the menu, exports the objects, claims a bus name and then registers that name
 * with the watcher. Answers come back asynchronously through registerWithWatcher() and
 * readHostRegistered(), which end in setState(), where availability is worked out and announced.
 * Replies carry the attempt number they were sent under, and a reply from an older attempt is
 * dropped.
 */
#include "ui/statusicon.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QImage>
#include <QtEndian>

#include "core/model.h"
#include "core/texts.h"
#include "l10n/l10n.h"
#include "ui/dbusmenu.h"
#include "ui/icons.h"

namespace panel {

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");
// The icon of the desktop entry, from the icon theme; the pixels below where the theme lacks it.
const QString kIconName = QStringLiteral("tidewright");

// These ids come back in onMenuTriggered(), so separators and the submenu need distinct ones too,
// though choosing them does nothing there.
enum MenuId : int {
    showId = 1,
    receivingId,  // the submenu "Receiving: <mode>", with one entry per mode
    everyoneId,
    knownId,
    offId,
    quitId,
    afterShowId,  // separators
    beforeQuitId
};

// Renders the icon once per process, on the first call; later calls return the same list, which
// shares its pixel data.
QList<StatusIconPixmap> iconPixmaps() {
    static const QList<StatusIconPixmap> pixmaps = [] {
        QList<StatusIconPixmap> out;
        for (int size : {16, 22, 32, 48, 64}) {
            const QImage image = appIconImage(size).convertToFormat(QImage::Format_ARGB32);
            // Four bytes per pixel, so 22 x 22 takes 1936 bytes. The buffer may start
            // uninitialized because the two loops below write each byte of it, which relies on the
            // image being at least size x size.
            QByteArray argb(qsizetype(size) * size * 4, Qt::Uninitialized);
            auto* to = reinterpret_cast<uchar*>(argb.data());
            for (int y = 0; y < size; ++y) {
                const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
                // Big-endian order puts alpha first on any machine: the pixel 0xFF102030 becomes
                // the bytes FF 10 20 30.
                for (int x = 0; x < size; ++x, to += 4) qToBigEndian<quint32>(line[x], to);
            }
            out.append({size, size, argb});
        }
        return out;
    }();
    return pixmaps;
}

// Each copy of the icon in the process has a name of its own.
QString nextServiceName() {
    // The counter is raised before use, so process 4242 gets org.kde.StatusNotifierItem-4242-1
    // first and then a name ending in -2.
    static int count = 0;
    return QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
        .arg(QCoreApplication::applicationPid())
        .arg(++count);
}

}  // namespace

// The field order is the wire format (iiay); the reader below must take the fields in the same
// order.
QDBusArgument& operator<<(QDBusArgument& arg, const StatusIconPixmap& pixmap) {
    return writeStructure(arg, pixmap.width, pixmap.height, pixmap.argb);
}

const QDBusArgument& operator>>(const QDBusArgument& arg, StatusIconPixmap& pixmap) {
    return readStructure(arg, pixmap.width, pixmap.height, pixmap.argb);
}

// The nested pixmap list is written with the operator above, which gives the a(iiay) part of the
// signature.
QDBusArgument& operator<<(QDBusArgument& arg, const StatusToolTip& tip) {
    return writeStructure(arg, tip.iconName, tip.pixmaps, tip.title, tip.text);
}

const QDBusArgument& operator>>(const QDBusArgument& arg, StatusToolTip& tip) {
    return readStructure(arg, tip.iconName, tip.pixmaps, tip.title, tip.text);
}

// ---------------------------------------------------------------------------------------------
// The interface on the bus, with the names that the status area asks for. The menu is ours to
// show the desktop (ItemIsMenu false, Menu); a click on the icon brings the window up.

class StatusItemAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(QList<panel::StatusIconPixmap> IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ none)
    Q_PROPERTY(QString AttentionIconName READ none)
    Q_PROPERTY(panel::StatusToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
public:
    // The icon is also the QObject parent: ExportAdaptors finds adaptors among the children of the
    // registered object, and the parent deletes this one.
    explicit StatusItemAdaptor(StatusIcon* icon) : QDBusAbstractAdaptor(icon), m_icon(icon) {}

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return QStringLiteral("tidewright"); }
    QString title() const { return QStringLiteral("Tidewright"); }
    QString status() const { return QStringLiteral("Active"); }
    QString iconName() const { return kIconName; }
    QList<StatusIconPixmap> iconPixmap() const { return iconPixmaps(); }
    QString none() const { return {}; }
    // No pixmaps are sent here, only the icon name. The last field is whatever updateMenu() stored
    // most recently.
    StatusToolTip toolTip() const { return {kIconName, {}, title(), receivingText}; }
    bool itemIsMenu() const { return false; }
    QDBusObjectPath menu() const { return QDBusObjectPath(kMenuPath); }

    QString receivingText;  // the tooltip's line: "Receiving: Ask me"

public slots:
    // The arguments are the click's screen position, which has no bearing on showing the window.
    void Activate(int, int) { emit m_icon->showRequested(); }
    // The empty slots below still exist as bus methods, so a status area that calls them gets a
    // normal reply instead of an unknown-method error.
    void SecondaryActivate(int, int) {}
    void ContextMenu(int, int) {}
    void Scroll(int, const QString&) {}

signals:
    // Qt relays an adaptor's signals to the bus for the exported object, so emitting NewToolTip()
    // in updateMenu() is enough to make a status area read the tooltip again.
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

private:
    StatusIcon* m_icon;
};

// ---------------------------------------------------------------------------------------------
// The icon

StatusIcon::StatusIcon(AppModel* model, QDBusConnection bus, QObject* parent)
    : QObject(parent),
      m_model(model),
      m_bus(std::move(bus)),
      m_service(nextServiceName()),
      m_item(new StatusItemAdaptor(this)),
      m_menu(new DBusMenu(this)) {
    // Qt can marshal these types as property values only once they are registered, so this comes
    // before the object is exported. The static runs it once per process.
    static const bool registered = [] {
        qDBusRegisterMetaType<StatusIconPixmap>();
        qDBusRegisterMetaType<QList<StatusIconPixmap>>();
        qDBusRegisterMetaType<StatusToolTip>();
        return true;
    }();
    Q_UNUSED(registered);
    // Filled before anything is exported, so that the first reader finds a complete menu and
    // tooltip.
    updateMenu();
    if (m_model) connect(m_model, &AppModel::changed, this, &StatusIcon::updateMenu);
    connect(m_menu, &DBusMenu::triggered, this, &StatusIcon::onMenuTriggered);
    // Without a bus there is nobody to ask, so no registration is attempted; the menu is still
    // kept up to date.
    if (!m_bus.isConnected()) return;

    // The order matters: both objects are in place before the name is claimed, and the name before
    // the watcher hears of it, so whoever looks it up finds the item and its menu.
    m_bus.registerObject(kItemPath, this, QDBusConnection::ExportAdaptors);
    m_menu->publish(m_bus, kMenuPath);
    m_bus.registerService(m_service);

    // A status area that starts later, or again, is told about the icon then.
    auto* watcher = new QDBusServiceWatcher(kWatcherService, m_bus,
                                            QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                // A non-empty new owner means a watcher has just started or replaced another; it
                // knows nothing of this icon yet.
                if (!owner.isEmpty()) {
                    registerWithWatcher();
                    return;
                }
                // The watcher is gone. Raising the number makes replies still on their way from it
                // stale, so they can't turn the state back on.
                ++m_attempt;
                setState(false, false);
            });
    // Connected before the first registration, so that host changes from then on are heard. Hosts
    // that were there earlier are found by readHostRegistered().
    m_bus.connect(kWatcherService, kWatcherPath, kWatcherInterface,
                  QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(onHostRegistered()));
    m_bus.connect(kWatcherService, kWatcherPath, kWatcherInterface,
                  QStringLiteral("StatusNotifierHostUnregistered"), this,
                  SLOT(onHostUnregistered()));
    registerWithWatcher();
}

// Undoes the constructor in reverse: the name goes first, so the icon is withdrawn before its
// objects disappear.
StatusIcon::~StatusIcon() {
    if (!m_bus.isConnected()) return;
    m_bus.unregisterService(m_service);
    m_bus.unregisterObject(kMenuPath);
    m_bus.unregisterObject(kItemPath);
}

// Starts a new attempt and returns at once. If a second call raises m_attempt from 1 to 2 before
// the first reply arrives, that reply still holds 1 and is ignored.
void StatusIcon::registerWithWatcher() {
    const quint64 attempt = ++m_attempt;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherInterface,
                                       QStringLiteral("RegisterStatusNotifierItem"));
    call << m_service;
    call.setAutoStartService(false);  // no status area is started for us
    auto* pending = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, attempt](QDBusPendingCallWatcher* w) {
                // Scheduled before the early returns, so that each path frees the watcher object.
                w->deleteLater();
                if (attempt != m_attempt) return;
                if (w->isError()) {
                    setState(false, false);
                    return;
                }
                // Set directly and not through setState(), because nothing should be announced
                // until the host is known too. From here on onHostRegistered() takes effect, even
                // while the read is pending.
                m_registered = true;
                readHostRegistered();
            });
}

// Asks the watcher whether a host is present. It reuses the current attempt number without raising
// it, since the question belongs to the registration already made.
void StatusIcon::readHostRegistered() {
    const quint64 attempt = m_attempt;
    QDBusMessage call = QDBusMessage::createMethodCall(
        kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    call << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
    call.setAutoStartService(false);
    auto* pending = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, attempt](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                if (attempt != m_attempt) return;
                const QDBusPendingReply<QDBusVariant> reply = *w;
                // A failed read counts as no host. The registration itself is kept, so a later
                // StatusNotifierHostRegistered signal can still make the icon available.
                setState(m_registered, !reply.isError() && reply.value().variant().toBool());
            });
}

void StatusIcon::onHostRegistered() {
    // Before the registration is accepted the signal can be skipped: the read that follows
    // acceptance will see the host.
    if (m_registered) setState(true, true);
}

// Another host may still be there.
void StatusIcon::onHostUnregistered() {
    if (m_registered) readHostRegistered();
}

// Takes both halves of the answer together, so that listeners see one change and not an
// intermediate state. It may be called with unchanged values; availableChanged() is then not
// emitted.
void StatusIcon::setState(bool registered, bool hostRegistered) {
    const bool before = available();
    m_registered = registered;
    m_hostRegistered = hostRegistered;
    // The model gets the new default before the signals go out, so their receivers already find it
    // in place.
    if (m_model) m_model->setKeepReceivingDefault(available());
    if (available() != before) emit availableChanged();
    // Any first answer will do, including an error; later ones don't emit ready() again.
    if (!m_ready) {
        m_ready = true;
        emit ready();
    }
}

// Runs on each change of the model and rebuilds only when needed. Without a model, or after it was
// destroyed, the mode shown is "everyone".
void StatusIcon::updateMenu() {
    const ReceiveMode mode = m_model ? m_model->receiveMode() : ReceiveMode::everyone;
    // m_shownMode starts empty and an empty optional equals no mode, so the first call gets past
    // this check.
    if (m_shownMode == mode && m_shownLang == L::lang) return;
    m_shownMode = mode;
    m_shownLang = L::lang;
    const QString receiving = L::f(QStringLiteral("tray.receiving"), {receiveModeText(mode)});
    // Exactly the entry whose mode equals the current one is marked.
    auto modeEntry = [mode](int id, ReceiveMode entryMode) {
        return MenuEntry::radio(id, receiveModeText(entryMode), mode == entryMode);
    };
    m_menu->setEntries({
        MenuEntry::action(showId, L::t(QStringLiteral("tray.show"))),
        MenuEntry::separator(afterShowId),
        MenuEntry::submenu(
            receivingId, receiving,
            {modeEntry(everyoneId, ReceiveMode::everyone), modeEntry(knownId, ReceiveMode::known),
             modeEntry(offId, ReceiveMode::off)}),
        MenuEntry::separator(beforeQuitId),
        MenuEntry::action(quitId, L::t(QStringLiteral("tray.quit"))),
    });
    // The tooltip signal is sent only if the text really differs, which it may not after a change
    // of language.
    if (receiving == m_item->receivingText) return;
    m_item->receivingText = receiving;
    emit m_item->NewToolTip();
}

// The same as choosing in the settings page: the model changes and saves the mode.
void StatusIcon::onMenuTriggered(int id) {
    switch (id) {
        case showId:
            emit showRequested();
            break;
        case quitId:
            emit quitRequested();
            break;
        case everyoneId:
            if (m_model) m_model->setReceiveMode(ReceiveMode::everyone);
            break;
        case knownId:
            if (m_model) m_model->setReceiveMode(ReceiveMode::known);
            break;
        case offId:
            if (m_model) m_model->setReceiveMode(ReceiveMode::off);
            break;
        default:
            break;
    }
}

}  // namespace panel

#include "statusicon.moc"
