import QtQuick
import Tidewright

// The background of a row or button, a plain fill: the shading of hover and press, and the tint
// of the current row. The style's own is a ripple whose wave the software renderer does not clip
// (a grey disc over the window that stays until the next key press). The keyboard focus is
// marked by a FocusRing, not by a fill.
Rectangle {
    property bool pressed: false
    property bool hovered: false
    property bool highlighted: false
    property color tint: Theme.textOnSurface
    implicitWidth: 64
    implicitHeight: 40
    color: highlighted ? Qt.rgba(tint.r, tint.g, tint.b, pressed ? 0.18 : 0.12)
                       : Qt.rgba(tint.r, tint.g, tint.b, pressed ? 0.12 : hovered ? 0.06 : 0)
}
