import QtQuick
import Tidewright

// A device found on the network that is not among "My devices"; tap or + adds it.
Tile {
    id: row
    required property string name
    required property string title
    required property string subtitle
    required property int index
    // The nearby devices are one stop of Tab: only this row's turn takes it.
    property bool tabStop: true
    // The arrow keys ask for the row `by` rows away.
    signal stepRequested(int by)
    // The device is being added to My devices (this row then goes).
    signal added(string name)
    // A LocalSend device: marked as one.
    required property bool localSend

    objectName: "nearbyRow:" + title
    outlined: true
    interactive: true
    dotVisible: true
    dotOnline: true
    heading: title
    detail: subtitle
    onClicked: row.add()
    activeFocusOnTab: tabStop
    Keys.onUpPressed: row.stepRequested(-1)
    Keys.onDownPressed: row.stepRequested(1)
    function add() {
        row.added(row.name)
        Ui.addDevice(row.name)
    }
    accessibleName: Ui.txt ? Ui.format("a11y.nearby", [title])
                             + (localSend ? ", " + Ui.txt["peer.localSend"] : "") : ""
    below: LocalSendMark { visible: row.localSend }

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
        onClicked: row.add()
    }
}
