import QtQuick
import Tidewright

// A received file or folder. Click opens a file or shows a folder; right-click, the button at
// the right and the Menu key offer open, show in folder and delete; with the keyboard focus on
// the row, Enter opens and Delete deletes.
Tile {
    id: row
    required property string path
    required property string name
    required property bool isDir
    required property string icon
    required property string subtitle
    // Saved under a name other than it was sent under: the line that says so is not cut off.
    required property bool renamed
    // The item's actions are asked for: a menu at (x, y) in `around`.
    signal menuRequested(string path, Item around, real x, real y)
    // Delete was pressed on the row.
    signal deleteRequested(string path)

    objectName: "inboxRow:" + name
    outlined: true
    interactive: true
    heading: name
    titleElide: Text.ElideMiddle
    detail: subtitle
    elideSubtitle: !renamed
    onClicked: {
        forceActiveFocus()
        open()
    }
    onPressAndHold: menuUnder()
    onContextMenu: function (x, y) {
        forceActiveFocus()
        row.menuRequested(row.path, row, x, y)
    }
    Keys.onDeletePressed: row.deleteRequested(row.path)
    Keys.onMenuPressed: menuUnder()

    function open() {
        if (isDir) Ui.shareItem(path)
        else Ui.openItem(path)
    }
    function menuUnder() {
        row.menuRequested(row.path, moreButton, 0, moreButton.height)
    }

    leading: Icon {
        objectName: "itemIcon"
        width: 30
        height: 30
        name: row.icon
        color: row.isDir ? Theme.folderBlue : Theme.primary
    }
    trailing: IconButton {
        id: moreButton
        objectName: "moreButton"
        iconName: "more_vert"
        iconColor: Theme.textOnSurfaceVariant
        tip: Ui.txt ? Ui.format("a11y.actionsFor", [row.name]) : ""
        onClicked: row.menuUnder()
    }
}
