import QtQuick
import QtQuick.Controls
import Tidewright

// A row of a PopupMenu, shaded by hand (see Shade) rather than by the style's ripple.
MenuItem {
    id: item
    background: Shade {
        implicitWidth: 200
        implicitHeight: 48
        pressed: item.down
        highlighted: item.highlighted
    }
}
