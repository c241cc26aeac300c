import QtQuick
import QtQuick.Controls

// An entry of a menu, heard by a screen reader as one: named by its text, and pressed by it as
// by a click (which also closes the menu).
MenuItem {
    id: entry
    Accessible.role: Accessible.MenuItem
    Accessible.name: text
    Accessible.onPressAction: entry.clicked()
}
