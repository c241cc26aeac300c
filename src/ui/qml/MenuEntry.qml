import QtQuick
import QtQuick.Controls
import Tidewright

// An entry of a PopupMenu, heard by a screen reader as one: named by its text, and pressed by it
// as by a click (which also closes the menu); shaded by hand (see Shade) rather than by the
// style's ripple.
MenuItem {
    id: entry
    Accessible.role: Accessible.MenuItem
    Accessible.name: text
    Accessible.onPressAction: entry.clicked()
    background: Shade {
        implicitWidth: 200
        implicitHeight: 48
        pressed: entry.down
        highlighted: entry.highlighted
    }
}
