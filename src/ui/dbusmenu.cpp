/*
 * Serves a tree of menu entries over D-Bus and turns the desktop's clicks into a signal for the
 * owner. DBusMenu holds the entries and a revision number; its adaptor passes bus calls down to it
 * and relays its change signals back out. Entries are turned into property maps and nested layouts
 * only when asked for, so replies reflect the entries last given to setEntries(). That method
 * compares old with new entries to choose between announcing a new layout and sending only changed
 * properties. The object has to be constructed, which registers the bus types and attaches the
 * adaptor, before publish() exports it.
 */
#include "ui/dbusmenu.h"

#include <QDBusAbstractAdaptor>
#include <QDBusMetaType>

namespace panel {

// ---------------------------------------------------------------------------------------------
// The forms on the bus

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuLayout& layout) {
    arg.beginStructure();
    arg << layout.id << layout.properties;
    // Children travel as variants ("av"): a structure cannot hold an array of itself.
    arg.beginArray(QMetaType::fromType<QDBusVariant>());
    // Wrapping a child in a variant makes Qt marshal it through this same operator, so the whole
    // tree is written by recursion. A leaf still writes an empty array, which keeps the signature
    // the same at each level.
    for (const DBusMenuLayout& child : layout.children)
        arg << QDBusVariant(QVariant::fromValue(child));
    arg.endArray();
    arg.endStructure();
    return arg;
}

// Mirrors the writer: id, properties, then an array of variants, in that order. Reading in another
// order would not fit the signature.
const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuLayout& layout) {
    arg.beginStructure();
    arg >> layout.id >> layout.properties;
    // The target may be reused, and the loop below appends; without this, old children would stay
    // in front of the new ones.
    layout.children.clear();
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant wrapped;
        arg >> wrapped;
        const QVariant value = wrapped.variant();
        DBusMenuLayout child;
        // A variant that came over the bus holds a still packed QDBusArgument, which is unpacked
        // by calling this operator again. One filled in this process can hold the finished layout
        // already, and that is taken as it is.
        if (value.metaType() == QMetaType::fromType<DBusMenuLayout>())
            child = value.value<DBusMenuLayout>();
        else
            value.value<QDBusArgument>() >> child;
        layout.children.append(child);
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

// The field order here and in the matching reader below is the wire format, so the two have to
// change together. The same holds for the pairs that follow.
QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuItem& item) {
    return writeStructure(arg, item.id, item.properties);
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuItem& item) {
    return readStructure(arg, item.id, item.properties);
}

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuItemKeys& keys) {
    return writeStructure(arg, keys.id, keys.names);
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuItemKeys& keys) {
    return readStructure(arg, keys.id, keys.names);
}

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuEvent& event) {
    return writeStructure(arg, event.id, event.eventId, event.data, event.timestamp);
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuEvent& event) {
    return readStructure(arg, event.id, event.eventId, event.data, event.timestamp);
}

namespace {

// The properties of an entry as the desktop reads them. Left out are those at their defaults:
// "type" standard, "enabled" and "visible" true, no toggle.
QVariantMap propertiesOf(const MenuEntry& entry) {
    QVariantMap map;
    // In a label, "_" marks the access key that follows it; "__" is a "_".
    const QString label = QString(entry.label).replace(u'_', QStringLiteral("__"));
    switch (entry.kind) {
        // A separator sends its type alone; its label is not sent.
        case MenuEntry::Kind::separator:
            map.insert(QStringLiteral("type"), QStringLiteral("separator"));
            break;
        case MenuEntry::Kind::radio:
            map.insert(QStringLiteral("label"), label);
            map.insert(QStringLiteral("toggle-type"), QStringLiteral("radio"));
            // Written even when it is 0, so that unchecking an entry shows up in setEntries() as a
            // value changed from 1 to 0.
            map.insert(QStringLiteral("toggle-state"), entry.checked ? 1 : 0);
            break;
        case MenuEntry::Kind::submenu:
            map.insert(QStringLiteral("label"), label);
            map.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
            break;
        case MenuEntry::Kind::action:
            map.insert(QStringLiteral("label"), label);
            break;
    }
    return map;
}

// Cuts a property map down to the requested names. An empty list means no filter, and names the
// map lacks are skipped, so asking for a property left out at its default returns nothing for it.
QVariantMap selected(const QVariantMap& map, const QStringList& names) {
    if (names.isEmpty()) return map;
    QVariantMap out;
    for (const QString& name : names)
        if (map.contains(name)) out.insert(name, map.value(name));
    return out;
}

// Every entry, parents before their children.
void flatten(const QList<MenuEntry>& entries, QList<const MenuEntry*>& out) {
    // Entries 1, 2 (holding 3 and 4) and 5 come out as 1, 2, 3, 4, 5. The pointers lead into the
    // given list, so they hold only while that list lives unmodified.
    for (const MenuEntry& entry : entries) {
        out.append(&entry);
        flatten(entry.children, out);
    }
}

// Two menus of the same shape: the same ids in the same places, each of the same kind.
bool sameShape(const QList<MenuEntry>& a, const QList<MenuEntry>& b) {
    // Equal sizes keep b[i] in range in the loop. Labels and check marks are not compared, while a
    // moved entry makes the shapes differ because places are compared by index.
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].kind != b[i].kind ||
            !sameShape(a[i].children, b[i].children))
            return false;
    return true;
}

// Builds the layout recursively, with depth counting down by one per level. Depth 0 gives the
// entry alone, and 1 adds its direct children with empty child lists. A depth of -1 moves on to
// -2, -3 and so on without meeting 0, so the recursion ends only at entries without children.
DBusMenuLayout layoutOf(int id, const QVariantMap& properties, const QList<MenuEntry>& children,
                        int depth, const QStringList& names) {
    DBusMenuLayout layout{id, selected(properties, names), {}};
    if (depth == 0) return layout;
    for (const MenuEntry& child : children)
        layout.children.append(
            layoutOf(child.id, propertiesOf(child), child.children, depth - 1, names));
    return layout;
}

// The properties of the menu itself (id 0).
QVariantMap rootProperties() {
    return {{QStringLiteral("children-display"), QStringLiteral("submenu")}};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The interface on the bus. Its members carry the names that the interface gives them; each
// hands over to the menu.

class DBusMenuAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
public:
    // The menu is the adaptor's parent, which both attaches it for export and ties its lifetime to
    // the menu. Connecting signal to signal lets the menu announce changes without knowing the
    // adaptor.
    explicit DBusMenuAdaptor(DBusMenu* menu) : QDBusAbstractAdaptor(menu), m_menu(menu) {
        connect(menu, &DBusMenu::layoutUpdated, this, &DBusMenuAdaptor::LayoutUpdated);
        connect(menu, &DBusMenu::itemsPropertiesUpdated, this,
                &DBusMenuAdaptor::ItemsPropertiesUpdated);
    }
    uint version() const { return 3; }
    // Every language of the catalogue is written left to right.
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

public slots:
    // Qt sends the return value as the first reply argument and the non-const reference as the
    // second, so the reply is revision, then layout. Both are read in one call, so they describe
    // the same entries.
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   panel::DBusMenuLayout& layout) {
        layout = m_menu->layout(parentId, recursionDepth, propertyNames);
        return m_menu->revision();
    }
    QList<panel::DBusMenuItem> GetGroupProperties(const QList<int>& ids,
                                                  const QStringList& propertyNames) {
        return m_menu->properties(ids, propertyNames);
    }
    // The list passed down holds one id, so it is not taken for the empty list that means all
    // entries. An unknown id and a property the entry does not carry give the same answer, an
    // empty string.
    QDBusVariant GetProperty(int id, const QString& name) {
        const QList<DBusMenuItem> items = m_menu->properties({id}, {name});
        if (items.isEmpty() || !items.first().properties.contains(name))
            return QDBusVariant(QString());
        return QDBusVariant(items.first().properties.value(name));
    }
    void Event(int id, const QString& eventId, const QDBusVariant&, uint) {
        m_menu->event(id, eventId);
    }
    // Handles the events in order and goes on past unknown ids, which are collected for the reply.
    QList<int> EventGroup(const QList<panel::DBusMenuEvent>& events) {
        QList<int> unknown;
        for (const DBusMenuEvent& event : events)
            if (!m_menu->event(event.id, event.eventId)) unknown.append(event.id);
        return unknown;
    }
    // The entries never change on being opened.
    bool AboutToShow(int) { return false; }
    // The returned list names menus that need an update, and is empty because opening changes
    // nothing. Unknown ids go out through the second reply argument; id 0 counts as known.
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
        idErrors.clear();
        for (int id : ids)
            if (!m_menu->contains(id)) idErrors.append(id);
        return {};
    }

signals:
    void ItemsPropertiesUpdated(const QList<panel::DBusMenuItem>& updatedProps,
                                const QList<panel::DBusMenuItemKeys>& removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    DBusMenu* m_menu;
};

// ---------------------------------------------------------------------------------------------
// The menu

DBusMenu::DBusMenu(QObject* parent) : QObject(parent) {
    // The static initialiser runs once, on the first construction, however many menus are made. Qt
    // D-Bus can marshal custom types, and lists of them, only after they are registered.
    static const bool registered = [] {
        qDBusRegisterMetaType<DBusMenuLayout>();
        qDBusRegisterMetaType<DBusMenuItem>();
        qDBusRegisterMetaType<QList<DBusMenuItem>>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<QList<DBusMenuItemKeys>>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<QList<DBusMenuEvent>>();
        return true;
    }();
    Q_UNUSED(registered);
    new DBusMenuAdaptor(this);
}

bool DBusMenu::publish(QDBusConnection bus, const QString& path) {
    // Only the adaptor's interface is exported; the signals and methods of DBusMenu itself stay
    // off the bus.
    return bus.registerObject(path, this, QDBusConnection::ExportAdaptors);
}

void DBusMenu::setEntries(const QList<MenuEntry>& entries) {
    if (!sameShape(entries, m_entries)) {
        // Entries and revision are stored before the signal, so a receiver that reads back at once
        // gets the new state. Parent 0 marks the whole menu as changed.
        m_entries = entries;
        ++m_revision;
        emit layoutUpdated(m_revision, 0);
        return;
    }
    // Equal shapes flatten to equal lengths with the same id at each index, so old and new entries
    // can be paired by position.
    QList<const MenuEntry*> before, after;
    flatten(m_entries, before);
    flatten(entries, after);
    QList<DBusMenuItem> updated;
    QList<DBusMenuItemKeys> removed;
    for (qsizetype i = 0; i < after.size(); ++i) {
        const QVariantMap old = propertiesOf(*before[i]);
        const QVariantMap now = propertiesOf(*after[i]);
        QVariantMap changed;
        // A key that is new has no old value and compares as different. Renaming "Pause" to
        // "Resume" gives a map holding just the label "Resume".
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            if (old.value(it.key()) != it.value()) changed.insert(it.key(), it.value());
        QStringList gone;
        for (auto it = old.cbegin(); it != old.cend(); ++it)
            if (!now.contains(it.key())) gone.append(it.key());
        if (!changed.isEmpty()) updated.append({after[i]->id, changed});
        if (!gone.isEmpty()) removed.append({after[i]->id, gone});
    }
    // Has to wait until the loop is done, since the pointers in before lead into m_entries, yet
    // come before the signal. The revision stays as it is, and equal entries emit nothing.
    m_entries = entries;
    if (!updated.isEmpty() || !removed.isEmpty()) emit itemsPropertiesUpdated(updated, removed);
}

// Searches the whole tree, parents first, and returns the first match. The pointer leads into
// m_entries and is no longer valid once setEntries() replaces them.
const MenuEntry* DBusMenu::find(int id) const {
    QList<const MenuEntry*> all;
    flatten(m_entries, all);
    for (const MenuEntry* entry : all)
        if (entry->id == id) return entry;
    return nullptr;
}

bool DBusMenu::contains(int id) const {
    // The menu itself has no MenuEntry, so find() cannot know id 0.
    return id == 0 || find(id);
}

DBusMenuLayout DBusMenu::layout(int parentId, int depth, const QStringList& names) const {
    // The top level is assembled here from fixed properties and the top entries, as no stored
    // entry stands for it.
    if (parentId == 0) return layoutOf(0, rootProperties(), m_entries, depth, names);
    const MenuEntry* entry = find(parentId);
    if (!entry) return DBusMenuLayout{parentId, {}, {}};
    return layoutOf(entry->id, propertiesOf(*entry), entry->children, depth, names);
}

// Results follow the order of the menu, not that of ids. An id given twice yields one item, and
// unknown ids are left out.
QList<DBusMenuItem> DBusMenu::properties(const QList<int>& ids, const QStringList& names) const {
    QList<DBusMenuItem> out;
    QList<const MenuEntry*> all;
    flatten(m_entries, all);
    for (const MenuEntry* entry : all)
        if (ids.isEmpty() || ids.contains(entry->id))
            out.append({entry->id, selected(propertiesOf(*entry), names)});
    return out;
}

bool DBusMenu::event(int id, const QString& eventId) {
    const MenuEntry* entry = find(id);
    if (!entry) return false;
    const bool choosable =
        entry->kind == MenuEntry::Kind::action || entry->kind == MenuEntry::Kind::radio;
    // Other events, such as "hovered", are accepted without effect. A slot of triggered() may call
    // setEntries() and so invalidate entry, which is why nothing reads entry after the signal.
    if (eventId == QLatin1String("clicked") && choosable) emit triggered(id);
    return true;
}

}  // namespace panel

#include "dbusmenu.moc"
