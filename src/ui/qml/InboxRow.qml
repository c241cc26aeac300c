import QtQuick
import QtQuick.Controls
import Tidewright.Native

// A received file or folder: tap opens a file or shows a folder, long press offers share and
// delete, the button at the right shares.
Tile {
    id: row
    required property string path
    required property string name
    required property bool isDir
    required property string icon
    required property string subtitle

    objectName: "inboxRow:" + name
    outlined: true
    interactive: true
    heading: name
    detail: subtitle
    elideSubtitle: true
    onClicked: {
        if (isDir) ui.shareItem(path)
        else ui.openItem(path)
    }
    onPressAndHold: app.itemMenu({ name: row.name, path: row.path })

    leading: Icon {
        objectName: "itemIcon"
        width: 30
        height: 30
        name: row.icon
        color: row.isDir ? theme.folderBlue : theme.primary
    }
    trailing: IconButton {
        objectName: "shareButton"
        iconName: "share"
        iconColor: theme.textOnSurfaceVariant
        tip: ui.txt["inbox.share"]
        onClicked: ui.shareItem(row.path)
    }
}
