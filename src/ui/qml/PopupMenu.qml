import QtQuick
import QtQuick.Controls
import Tidewright

// A menu on a plain filled card with an outline: the style's own menu draws its card through a
// shadow effect, which the software renderer leaves out, and the rows beneath then show through.
Menu {
    id: menu
    background: Rectangle {
        objectName: "menuBackground"
        implicitWidth: 200
        implicitHeight: 48
        radius: 4
        color: Theme.surfaceContainerHigh
        border.width: 1
        border.color: Theme.outlineVariant
    }
}
