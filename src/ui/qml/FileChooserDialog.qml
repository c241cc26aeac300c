pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Qt.labs.folderlistmodel
import Tidewright

// The window's own file chooser, for desktops without one of their own: the folder it is in
// (with Up and Home), its folders and files, and Open. Up and Down move in the list, Enter opens
// a folder or chooses a file, Space ticks files to choose several, Backspace goes up; Tab reaches
// every button. The folder chooser shows folders only and chooses the one it is in.
Dialog {
    id: dialog
    // Folders instead of files.
    property bool folderMode: false
    // Photos and videos only.
    property bool media: false
    property var patterns: []
    // The folder shown, as a path.
    property string folder: ""
    // The paths of the ticked files.
    property var ticked: []
    // Done with the chosen file URLs (and the folder they were in).
    signal chosen(var urls, string inFolder)

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(640, parent.width - 48)
    height: Math.min(600, parent.height - 48)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
    // Gone at once once chosen: the window beneath takes the next click.
    exit: null
    padding: 0
    title: folderMode ? Ui.txt["pick.folder"] : media ? Ui.txt["pick.media"] : Ui.txt["pick.files"]
    property PopupName _naming: PopupName { popup: dialog; name: dialog.title }

    // Opens in `path`.
    function openIn(path) {
        dialog.folder = path
        dialog.ticked = []
        dialog.open()
    }
    function goInto(path) {
        dialog.folder = path
        dialog.ticked = []
        list.currentIndex = 0
    }
    function up() {
        const parentPath = Ui.parentFolder(dialog.folder)
        if (parentPath !== "" && parentPath !== dialog.folder) dialog.goInto(parentPath)
    }
    function isTicked(path) { return dialog.ticked.indexOf(path) >= 0 }
    function toggle(path) {
        dialog.ticked = dialog.isTicked(path)
            ? dialog.ticked.filter(function (p) { return p !== path })
            : dialog.ticked.concat([path])
    }
    // Open: the folder shown (folders), else the ticked files or the current one.
    function finish() {
        let paths = []
        if (dialog.folderMode) {
            paths = [dialog.folder]
        } else if (dialog.ticked.length > 0) {
            paths = dialog.ticked.slice()
        } else {
            const row = list.currentItem as ChooserRow
            if (!row || row.isFolder) return
            paths = [row.path]
        }
        const urls = paths.map(function (p) { return Ui.fileUrl(p) })
        const inFolder = dialog.folderMode ? Ui.parentFolder(dialog.folder) : dialog.folder
        dialog.chosen(urls, inFolder)
        dialog.close()
    }
    readonly property bool canFinish: folderMode || ticked.length > 0
                                      || (list.currentItem !== null
                                          && !(list.currentItem as ChooserRow).isFolder)

    onOpened: list.forceActiveFocus(Qt.TabFocusReason)

    background: Rectangle {
        objectName: "chooserBackground"
        color: Theme.surfaceContainerHigh
        radius: 28
    }

    header: Column {
        padding: 24
        bottomPadding: 8
        spacing: 8
        PlainLabel {
            objectName: "ownChooserTitle"
            read: false  // the dialog is heard by this name already
            width: dialog.width - 48
            text: dialog.title
            font.pixelSize: 22
            color: Theme.textOnSurface
            elide: Text.ElideRight
        }
        Row {
            spacing: 4
            IconButton {
                objectName: "chooserUpButton"
                iconName: "arrow_upward"
                iconColor: Theme.textOnSurface
                tip: Ui.txt["chooser.up"]
                enabled: Ui.parentFolder(dialog.folder) !== dialog.folder
                onClicked: dialog.up()
            }
            IconButton {
                objectName: "chooserHomeButton"
                iconName: "home"
                iconColor: Theme.textOnSurface
                tip: Ui.txt["chooser.home"]
                onClicked: dialog.goInto(Ui.homeFolder())
            }
            PlainLabel {
                objectName: "chooserPath"
                anchors.verticalCenter: parent.verticalCenter
                width: dialog.width - 48 - 2 * 48 - 16
                text: dialog.folder
                font.pixelSize: Theme.bodyMedium
                color: Theme.textOnSurfaceVariant
                elide: Text.ElideMiddle
            }
        }
    }

    ListView {
        id: list
        objectName: "ownChooserList"
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        implicitHeight: 320
        clip: true
        activeFocusOnTab: true
        boundsBehavior: Flickable.StopAtBounds
        highlightMoveDuration: 0
        keyNavigationWraps: false
        Accessible.role: Accessible.List
        Accessible.name: Ui.format("chooser.contents", [dialog.folder])
        ScrollBar.vertical: ScrollBar {}
        model: FolderListModel {
            id: entries
            objectName: "chooserEntries"
            folder: dialog.folder !== "" ? Ui.fileUrl(dialog.folder) : ""
            showDirsFirst: true
            showDotAndDotDot: false
            showHidden: false
            showFiles: !dialog.folderMode
            caseSensitive: false
            nameFilters: dialog.media ? dialog.patterns : []
            sortCaseSensitive: false
        }
        Keys.onPressed: function (event) {
            const row = list.currentItem as ChooserRow
            if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                if (row && row.isFolder) dialog.goInto(row.path)
                else dialog.finish()
            } else if (event.key === Qt.Key_Space && row && !row.isFolder) {
                dialog.toggle(row.path)
            } else if (event.key === Qt.Key_Backspace
                       || (event.key === Qt.Key_Up && (event.modifiers & Qt.AltModifier))) {
                dialog.up()
            } else if (event.key === Qt.Key_Home) {
                list.currentIndex = 0
            } else if (event.key === Qt.Key_End) {
                list.currentIndex = list.count - 1
            } else {
                return
            }
            event.accepted = true
        }
        delegate: ChooserRow {
            width: list.width
            isTicked: dialog.isTicked(filePath)
            listFocused: list.activeFocus
            onOpened: dialog.goInto(path)
            onPicked: function (path) { dialog.toggle(path) }
            onClicked: list.currentIndex = index
            onActivated: {
                list.currentIndex = index
                dialog.finish()
            }
        }
        PlainLabel {
            objectName: "chooserEmpty"
            anchors.centerIn: parent
            visible: list.count === 0 && entries.status === FolderListModel.Ready
            text: Ui.txt["chooser.empty"]
            font.pixelSize: Theme.bodyMedium
            color: Theme.textOnSurfaceVariant
        }
    }

    footer: Item {
        implicitHeight: buttons.implicitHeight + 32
        PlainLabel {
            objectName: "chooserHint"
            anchors.left: parent.left
            anchors.leftMargin: 24
            anchors.right: buttons.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: dialog.folderMode ? Ui.txt["chooser.folderHint"] : Ui.txt["chooser.filesHint"]
            font.pixelSize: Theme.bodySmall
            color: Theme.textOnSurfaceVariant
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
        }
        Row {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            TextButton {
                objectName: "chooserCancelButton"
                text: Ui.txt["job.cancel"]
                onClicked: dialog.reject()
            }
            FilledButton {
                objectName: "chooserOpenButton"
                text: dialog.folderMode ? Ui.txt["chooser.chooseFolder"] : Ui.txt["chooser.open"]
                enabled: dialog.canFinish
                onClicked: dialog.finish()
            }
        }
    }
}
