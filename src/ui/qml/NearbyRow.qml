import QtQuick
import Tidewright

// A device found on the network that is not among "My devices"; tap or + adds it.
Tile {
    id: row
    required property string name
    required property string title
    required property string subtitle

    objectName: "nearbyRow:" + title
    outlined: true
    interactive: true
    dotVisible: true
    dotOnline: true
    heading: title
    detail: subtitle
    onClicked: Ui.addDevice(name)
    accessibleName: Ui.txt ? Ui.format("a11y.nearby", [title]) : ""

    leading: Icon {
        width: 28
        height: 28
        name: "computer"
        color: Theme.textOnSurfaceVariant
    }
    // For the pointer: the row itself adds by keyboard and for a screen reader, so the button
    // is neither a second stop of Tab nor heard again.
    trailing: IconButton {
        objectName: "addButton"
        focusPolicy: Qt.NoFocus
        Accessible.ignored: true
        iconName: "add_circle"
        iconColor: Theme.primary
        tip: Ui.txt["peer.add"]
        onClicked: Ui.addDevice(row.name)
    }
}
