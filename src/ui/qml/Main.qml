pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import Tidewright

// The window: the page stack, the action sheet, the file picker, the menu of a received item and
// the incoming-request dialogs. The pages ask for these through their signals.
ApplicationWindow {
    id: app
    objectName: "appWindow"
    width: 420
    height: 820
    minimumWidth: 320
    minimumHeight: 480
    visible: true
    // With "Keep receiving when the window is closed", closing only hides the window; starting
    // the app again shows it.
    onClosing: function (close) {
        if (Ui.keepReceiving) {
            close.accepted = false
            app.hide()
        }
    }
    title: "Tidewright"

    // Shorter side of at least 600 logical pixels: a wide window.
    readonly property bool wide: Math.min(width, height) >= 600
    onWideChanged: Ui.wide = wide
    Component.onCompleted: Ui.wide = wide

    Material.theme: Ui.dark ? Material.Dark : Material.Light
    Material.accent: Theme.primary
    Material.primary: Theme.primary
    Material.background: Theme.surface
    Material.foreground: Theme.textOnSurface
    color: Theme.surface

    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
        initialItem: PanelPage {
            wide: app.wide
            onSettingsRequested: app.openSettings()
            onAddByAddressRequested: app.openAddressDialog()
            onSendRequested: function (name) { app.pickAndSend(name) }
            onItemMenuRequested: function (path, around, x, y) {
                app.showItemMenu(path, around, x, y)
            }
        }
    }

    Component {
        id: settingsPage
        SettingsPage {
            onBackRequested: app.back()
            onLanguagesRequested: app.openLanguages()
        }
    }
    Component {
        id: languagePage
        LanguagePage {
            onBackRequested: app.back()
        }
    }

    function openSettings() { stack.push(settingsPage) }
    function openLanguages() { stack.push(languagePage) }
    function back() { if (stack.depth > 1) stack.pop() }

    Shortcut {
        // Qt 6.4's qmllint cannot resolve StandardKey (a value type of QtQuick) by name.
        sequences: [StandardKey.Back] // qmllint disable unqualified
        enabled: stack.depth > 1
        onActivated: app.back()
    }

    // The action sheet from the bottom edge.
    Chooser { id: chooser }

    // Files dropped anywhere but on a device row, or given on the command line: which device?
    DropArea {
        objectName: "windowDrop"
        parent: app.contentItem
        anchors.fill: parent
        z: -1
        onEntered: function (drag) { drag.accepted = drag.hasUrls }
        onDropped: function (drop) {
            if (!Ui.hasLocalFiles(drop.urls)) {
                chooser.choose(Ui.txt["drop.notLocal"], [], "", null)
                return
            }
            drop.acceptProposedAction()
            app.chooseDeviceFor(drop.urls)
        }
    }
    function chooseDeviceFor(urls) {
        const names = Ui.onlineDevices()
        if (names.length === 0) {
            chooser.choose(Ui.txt["drop.noDevices"], [], "", null)
            return
        }
        chooser.choose(Ui.txt["drop.title"], names.map(function (name) {
            return { label: name, icon: "computer", key: name }
        }), "", function (key) {
            if (key !== null) Ui.sendUrls(urls, key)
        })
    }

    // Send flow of one online device, by its name in "My devices": what to send, then the
    // picker, then the model.
    property string _pickName
    function pickAndSend(name) {
        chooser.choose(name, [
            { label: Ui.txt["pick.files"], icon: "description", key: "files" },
            { label: Ui.txt["pick.media"], icon: "photo_library", key: "media" }
        ], "", function (key) {
            if (key === null) return
            app._pickName = name
            picker.media = key === "media"
            picker.open()
        })
    }
    function sendPicked(urls) {
        var name = app._pickName
        app._pickName = ""
        if (name !== "" && urls.length > 0) Ui.sendUrls(urls, name)
    }

    readonly property var mediaPatterns: {
        let list = []
        for (const ext of ["jpg", "jpeg", "png", "gif", "heic", "heif", "webp", "avif", "bmp",
                           "tif", "tiff", "mp4", "mov", "m4v", "avi", "mkv", "webm", "3gp"])
            list.push("*." + ext, "*." + ext.toUpperCase())
        return list
    }

    FileDialog {
        id: picker
        objectName: "filePicker"
        property bool media: false
        title: media ? Ui.txt["pick.media"] : Ui.txt["pick.files"]
        fileMode: FileDialog.OpenFiles
        nameFilters: media
            ? [Ui.txt["pick.media"].replace("…", "") + " (" + app.mediaPatterns.join(" ") + ")"]
            : []
        onAccepted: app.sendPicked(selectedFiles)
        onRejected: app._pickName = ""
    }

    // Actions of a received item: a menu where the pointer is (right-click) or under the row's
    // button (click, Menu key).
    Menu {
        id: itemMenu
        objectName: "itemMenu"
        property string path
        MenuItem {
            objectName: "itemMenuOpen"
            text: Ui.txt["inbox.open"]
            onTriggered: Ui.openItem(itemMenu.path)
        }
        MenuItem {
            objectName: "itemMenuShow"
            text: Ui.txt["inbox.showInFolder"]
            onTriggered: Ui.shareItem(itemMenu.path)
        }
        MenuSeparator {}
        MenuItem {
            objectName: "itemMenuDelete"
            text: Ui.txt["inbox.delete"]
            Material.foreground: Theme.error
            onTriggered: Ui.deleteItem(itemMenu.path)
        }
    }
    function showItemMenu(path, around, x, y) {
        itemMenu.path = path
        itemMenu.popup(around, x, y)
    }

    // One dialog per pending request, by id; each closes when its request is no longer pending.
    Connections {
        target: Ui
        function onRequestArrived(request) { app.askIncoming(request) }
        function onRequestEnded(requestId) { app.closeRequest(requestId) }
        function onSendChooserRequested(urls) { app.chooseDeviceFor(urls) }
    }
    property var _dialogs: ({})
    Component { id: requestDialog; RequestDialog {} }
    Component { id: addressDialog; AddressDialog {} }
    function openAddressDialog() {
        var dialog = addressDialog.createObject(app) as AddressDialog
        dialog.open()
        return dialog
    }
    function askIncoming(request) {
        var dialog = requestDialog.createObject(app, {
            requestId: request.requestId,
            titleText: request.title,
            bodyText: request.body
        }) as RequestDialog
        app._dialogs[request.requestId] = dialog
        dialog.closed.connect(function () { if (app) delete app._dialogs[request.requestId] })
        dialog.open()
        return dialog
    }
    function closeRequest(requestId) {
        var dialog = app._dialogs[requestId]
        if (dialog) dialog.close()
    }
}
