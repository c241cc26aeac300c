#pragma once
// A menu that the desktop draws for us: the com.canonical.dbusmenu interface on the session bus,
// as a status-area icon names it in its Menu property. The desktop asks for the entries, shows
// them, and tells which one the user chose; we tell it when entries change.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace panel {

// One entry of the menu. Ids are the owner's, greater than 0 (0 is the menu itself), and name
// the same entry for as long as the menu lives.
struct MenuEntry {
    enum class Kind { action, radio, separator, submenu };
    int id = 0;
    Kind kind = Kind::action;
    QString label;
    bool checked = false;       // radio: the chosen one of its group
    QList<MenuEntry> children;  // submenu: its entries

    static MenuEntry action(int id, const QString& label) {
        return {id, Kind::action, label, false, {}};
    }
    static MenuEntry radio(int id, const QString& label, bool checked) {
        return {id, Kind::radio, label, checked, {}};
    }
    static MenuEntry separator(int id) { return {id, Kind::separator, {}, false, {}}; }
    static MenuEntry submenu(int id, const QString& label, const QList<MenuEntry>& children) {
        return {id, Kind::submenu, label, false, children};
    }
};

// The menu's forms on the bus, each with its D-Bus signature.
struct DBusMenuLayout {  // (ia{sv}av): an entry, its properties, its children
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayout> children;
};
struct DBusMenuItem {  // (ia{sv}): an entry and some of its properties
    int id = 0;
    QVariantMap properties;
};
struct DBusMenuItemKeys {  // (ias): an entry and the names of properties it no longer has
    int id = 0;
    QStringList names;
};
struct DBusMenuEvent {  // (isvu): what happened to an entry ("clicked", "hovered"...)
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};

// A D-Bus structure written or read field by field, in order.
template <class... Field>
QDBusArgument& writeStructure(QDBusArgument& arg, const Field&... fields) {
    arg.beginStructure();
    (arg << ... << fields);
    arg.endStructure();
    return arg;
}
template <class... Field>
const QDBusArgument& readStructure(const QDBusArgument& arg, Field&... fields) {
    arg.beginStructure();
    (arg >> ... >> fields);
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuLayout& layout);
const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuLayout& layout);
QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuItem& item);
const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuItem& item);
QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuItemKeys& keys);
const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuItemKeys& keys);
QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuEvent& event);
const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuEvent& event);

class DBusMenu : public QObject {
    Q_OBJECT
public:
    explicit DBusMenu(QObject* parent = nullptr);

    // Shows the menu at `path` on `bus`; false when something else is there.
    bool publish(QDBusConnection bus, const QString& path);

    const QList<MenuEntry>& entries() const { return m_entries; }
    // Replaces the entries. When only labels and checks changed, the desktop is told those
    // properties; otherwise the layout has a new revision and the desktop reads it again.
    void setEntries(const QList<MenuEntry>& entries);

    // The entry `parentId` with its children down to `depth` levels (-1: all of them), each with
    // the properties named in `names` (all when empty). An unknown id gives the id alone.
    DBusMenuLayout layout(int parentId, int depth, const QStringList& names) const;
    uint revision() const { return m_revision; }
    // The entries of `ids` (all entries when empty) with the properties named in `names`.
    QList<DBusMenuItem> properties(const QList<int>& ids, const QStringList& names) const;
    bool contains(int id) const;
    // The desktop tells what happened to entry `id`: "clicked" on an action or a radio entry
    // makes triggered(). False for an unknown id.
    bool event(int id, const QString& eventId);

signals:
    // The user chose the entry `id`.
    void triggered(int id);
    // For the bus: the layout below `parent` is new, or properties of entries changed.
    void layoutUpdated(uint revision, int parent);
    void itemsPropertiesUpdated(const QList<panel::DBusMenuItem>& updated,
                                const QList<panel::DBusMenuItemKeys>& removed);

private:
    const MenuEntry* find(int id) const;

    QList<MenuEntry> m_entries;
    uint m_revision = 1;
};

}  // namespace panel

Q_DECLARE_METATYPE(panel::DBusMenuLayout)
Q_DECLARE_METATYPE(panel::DBusMenuItem)
Q_DECLARE_METATYPE(panel::DBusMenuItemKeys)
Q_DECLARE_METATYPE(panel::DBusMenuEvent)
