import QtQuick
import Tidewright

// A request that ended without an answer: who wanted to send what, why it ended and when. It
// stays until the user dismisses it.
Tile {
    id: row
    required property string requestId
    required property string title
    required property string subtitle

    objectName: "missedRow:" + requestId
    outlined: true
    heading: title
    detail: subtitle
    wrapTitle: true
    subtitleSize: Theme.bodySmall
    subtitleColor: Theme.textOnSurfaceVariant
    activeFocusOnTab: true
    Keys.onDeletePressed: Ui.dismissMissed(row.requestId)

    leading: Icon {
        width: 24
        height: 24
        name: "move_to_inbox"
        color: Theme.textOnSurfaceVariant
    }
    trailing: IconButton {
        objectName: "dismissButton"
        iconName: "close"
        tip: Ui.txt ? Ui.format("a11y.dismissFor", [row.title]) : ""
        onClicked: Ui.dismissMissed(row.requestId)
    }
}
