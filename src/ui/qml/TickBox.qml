import QtQuick
import Tidewright

// A box to tick, drawn here: the style's own check box keeps its images in a cache that outlives
// the window. `toggled` asks for the other state; `checked` follows what the owner then holds.
Item {
    id: box
    property bool checked: false
    property string name
    // False where the row it sits on is heard as the box already.
    property bool heard: true
    signal toggled()

    implicitWidth: 40
    implicitHeight: 40
    Accessible.ignored: !heard
    Accessible.role: Accessible.CheckBox
    Accessible.name: name
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.onPressAction: box.toggled()
    Accessible.onToggleAction: box.toggled()

    Rectangle {
        anchors.centerIn: parent
        width: 18
        height: 18
        radius: 2
        color: box.checked ? Theme.primary : "transparent"
        border.width: box.checked ? 0 : 2
        border.color: Theme.textOnSurfaceVariant
        // The tick: a short stroke down, a long one up.
        Rectangle {
            visible: box.checked
            x: 3
            y: 9.75
            width: 5.5
            height: 2
            rotation: 45
            antialiasing: true
            color: Theme.textOnPrimary
        }
        Rectangle {
            visible: box.checked
            x: 6
            y: 8.25
            width: 9.5
            height: 2
            rotation: -45
            antialiasing: true
            color: Theme.textOnPrimary
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: box.toggled()
    }
}
