import QtQuick
import QtQuick.Controls
import Tidewright

// A round button showing one icon, with a tooltip that is also its name for screen readers.
// Space, Enter and Return press it when it has the focus, which a ring marks.
ToolButton {
    id: button
    property string iconName
    property color iconColor: Theme.textOnSurfaceVariant
    property int iconSize: 24
    required property string tip
    implicitWidth: 48
    implicitHeight: 48
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            width: button.iconSize
            height: button.iconSize
            name: button.iconName
            color: button.iconColor
        }
    }
    // A plain round shade for hover and press (see Shade).
    background: Shade {
        implicitWidth: 48
        implicitHeight: 48
        radius: width / 2
        pressed: button.down
        hovered: button.hovered && button.enabled
    }
    Accessible.name: tip
    // Qt Quick 6.4 does not tell a screen reader that a control is disabled: it is said.
    Accessible.description: enabled ? "" : Ui.txt["a11y.unavailable"]
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    FocusRing {
        target: button
        shown: button.visualFocus
        gap: -4
        radius: width / 2
    }
    PlainToolTip {
        visible: button.tip !== "" && (button.hovered || button.visualFocus)
        delay: 600
        text: button.tip
    }
}
