import QtQuick

// The mark of the keyboard focus: a ring in the primary colour around `target` while it has the
// focus from the keyboard (Tab, a shortcut), never from a click.
Rectangle {
    id: ring
    objectName: "focusRing"
    required property Item target
    property bool shown: false
    property real gap: 2
    anchors.fill: target
    anchors.margins: -gap
    radius: 8
    color: "transparent"
    border.width: 2
    border.color: Theme.primary
    visible: shown
    z: 10
}
