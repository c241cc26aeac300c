import QtQuick
import Tidewright

// One folder or file in the window's own file chooser: its icon, its name (cut in the middle, so
// that the extension stays), when it was changed, in the window's language, and for a file a box
// to tick it. A double click opens a folder or chooses a file; Ctrl-click or the box ticks a file.
Rectangle {
    id: row
    required property int index
    required property string fileName
    required property string filePath
    required property bool fileIsDir
    required property date fileModified
    property bool listFocused: false
    property bool isTicked: false
    readonly property string path: filePath
    readonly property bool isFolder: fileIsDir
    readonly property bool current: ListView.isCurrentItem
    signal opened()
    // A file double-clicked: chosen.
    signal activated()
    signal picked(string path)
    signal clicked()

    objectName: "chooserRow:" + fileName
    height: 48
    radius: 8
    color: current ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.12)
                   : area.containsMouse ? Qt.rgba(Theme.textOnSurface.r, Theme.textOnSurface.g,
                                                  Theme.textOnSurface.b, 0.06)
                                        : "transparent"
    Accessible.role: Accessible.ListItem
    Accessible.name: fileName + ", " + (Ui.txt ? Ui.shortDate(fileModified) : "")
    Accessible.selected: current
    Accessible.checkable: !isFolder
    Accessible.checked: isTicked
    Accessible.onPressAction: isFolder ? row.opened() : row.picked(row.filePath)

    Icon {
        id: icon
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        width: 24
        height: 24
        name: row.isFolder ? "folder" : "description"
        color: row.isFolder ? Theme.primary : Theme.textOnSurfaceVariant
    }
    PlainLabel {
        objectName: "chooserRowName"
        read: false
        anchors.left: icon.right
        anchors.leftMargin: 16
        anchors.right: date.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        text: row.fileName
        font.pixelSize: Theme.bodyMedium + 1
        color: Theme.textOnSurface
        elide: Text.ElideMiddle
    }
    PlainLabel {
        id: date
        objectName: "chooserRowDate"
        read: false
        anchors.right: tick.visible ? tick.left : parent.right
        anchors.rightMargin: tick.visible ? 4 : 16
        anchors.verticalCenter: parent.verticalCenter
        // Written again when the language changes.
        text: Ui.txt ? Ui.shortDate(row.fileModified) : ""
        font.pixelSize: Theme.bodySmall
        color: Theme.textOnSurfaceVariant
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: function (mouse) {
            row.clicked()
            if (!row.isFolder && (mouse.modifiers & Qt.ControlModifier)) row.picked(row.filePath)
        }
        onDoubleClicked: {
            if (row.isFolder) row.opened()
            else row.activated()
        }
    }
    TickBox {
        id: tick
        objectName: "chooserTick"
        visible: !row.isFolder
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        checked: row.isTicked
        name: row.fileName
        heard: false  // the row is heard with its state
        onToggled: row.picked(row.filePath)
    }
    FocusRing {
        target: row
        shown: row.current && row.listFocused
        gap: -2
    }
}
