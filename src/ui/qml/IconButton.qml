import QtQuick
import QtQuick.Controls
import Tidewright

// A round button showing one icon, with an optional tooltip.
ToolButton {
    id: button
    property string iconName
    property color iconColor: Theme.textOnSurfaceVariant
    property int iconSize: 24
    property string tip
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
    Accessible.name: tip !== "" ? tip : iconName
    PlainToolTip {
        visible: button.tip !== "" && (button.hovered || button.visualFocus)
        delay: 600
        text: button.tip
    }
}
