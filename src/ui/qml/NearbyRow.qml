import QtQuick
import QtQuick.Controls
import Tidewright.Native

// A device found on the network that is not among "My devices"; tap or + adds it.
Tile {
    id: row
    required property string name
    required property string subtitle
    required property var peer

    objectName: "nearbyRow:" + name
    outlined: true
    interactive: true
    dotVisible: true
    dotOnline: true
    heading: name
    detail: subtitle
    onClicked: ui.addDevice(name)

    leading: Icon {
        width: 28
        height: 28
        name: "computer"
        color: theme.textOnSurfaceVariant
    }
    trailing: IconButton {
        objectName: "addButton"
        iconName: "add_circle"
        iconColor: theme.primary
        tip: ui.txt["peer.add"]
        onClicked: ui.addDevice(row.name)
    }
}
