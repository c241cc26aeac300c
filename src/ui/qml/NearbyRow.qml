import QtQuick
import Tidewright

// A device found on the network that is not among "My devices"; tap or + adds it.
Tile {
    id: row
    required property string name
    required property string title
    required property string subtitle
    // A LocalSend device: marked as one.
    required property bool localSend

    objectName: "nearbyRow:" + title
    outlined: true
    interactive: true
    dotVisible: true
    dotOnline: true
    heading: title
    detail: subtitle
    onClicked: Ui.addDevice(name)
    accessibleName: Ui.txt ? Ui.format("a11y.nearby", [title])
                             + (localSend ? ", " + Ui.txt["peer.localSend"] : "") : ""
    below: LocalSendMark { visible: row.localSend }

    leading: Icon {
        width: 28
        height: 28
        name: "computer"
        color: Theme.textOnSurfaceVariant
    }
    trailing: IconButton {
        objectName: "addButton"
        iconName: "add_circle"
        iconColor: Theme.primary
        tip: Ui.txt["peer.add"]
        onClicked: Ui.addDevice(row.name)
    }
}
