pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tidewright

// The window: the page stack, the action sheet, the file picker, the menu of a received item and
// the incoming-request dialogs. The pages ask for these through their signals.
ApplicationWindow {
    id: app
    objectName: "appWindow"
    width: 420
    // No taller than the screen leaves room for: its panels and the window's title bar.
    height: Math.max(minimumHeight, Math.min(820, Screen.desktopAvailableHeight - 64,
                                             Screen.height - 96))
    minimumWidth: 320
    minimumHeight: 480
    visible: true
    // With "Keep receiving when the window is closed", closing only hides the window; starting
    // the app again shows it.
    onClosing: function (close) {
        // Questions on screen are answered no: nobody is left to see them.
        for (const id in app._dialogs) {
            const dialog = app._dialogs[id] as RequestDialog
            if (dialog) dialog.decline()
        }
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
            id: panel
            wide: app.wide
            onSettingsRequested: app.openSettings()
            onAddByAddressRequested: app.openAddressDialog()
            chosenDevices: app.chosenDevices
            onSendRequested: function (name) { app.sendToChosenOr(name) }
            onChooseToggled: function (name) { app.toggleChosen(name) }
            onChosenCleared: app.chosenDevices = []
            onItemMenuRequested: function (path, around, x, y) {
                app.showItemMenu(path, around, x, y)
            }
        }
    }

    Component {
        id: settingsPage
        SettingsPage {
            onBackRequested: app.back()
            onForgetAllRequested: app.confirmForgetAll()
            onLanguagesRequested: app.openLanguages()
        }
    }
    Component {
        id: languagePage
        LanguagePage {
            onBackRequested: app.back()
        }
    }

    function confirmForgetAll() {
        confirmDialog.ask(Ui.txt["settings.forgetTitle"], Ui.txt["settings.forgetBody"],
                          Ui.txt["settings.trustedClear"], function () { Ui.clearTrusted() })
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
        const devices = Ui.onlineDevices()
        if (devices.length === 0) {
            chooser.choose(Ui.txt["drop.noDevices"], [], "", null)
            return
        }
        // One device, or several ticked: the same files go to each, a transfer row for each.
        chooser.chooseSeveral(Ui.txt["drop.title"], devices.map(function (device) {
            return { label: device.label, icon: "computer", key: device.key }
        }), function (key) {
            if (key === null) return
            const missed = []
            for (const one of (Array.isArray(key) ? key : [key]))
                if (!Ui.sendUrls(urls, one)) missed.push(one)
            Ui.notReached(missed)
        })
    }

    // Devices of "My devices" chosen together (Ctrl-click): a click on an online row then sends
    // to all of them and that one.
    property var chosenDevices: []
    function toggleChosen(name) {
        const i = app.chosenDevices.indexOf(name)
        app.chosenDevices = i >= 0 ? app.chosenDevices.filter(function (n) { return n !== name })
                                   : app.chosenDevices.concat([name])
    }
    function sendToChosenOr(name) {
        if (app.chosenDevices.length === 0) {
            app.pickAndSend(name)
            return
        }
        const names = app.chosenDevices.indexOf(name) >= 0 ? app.chosenDevices
                                                           : app.chosenDevices.concat([name])
        app.pickAndSend(names)
    }

    // Send flow of online devices, by their names in "My devices" (one name or a list): what to
    // send, then the picker, then the model, a transfer for each device.
    property var _pickNames: []
    function pickAndSend(names) {
        const list = Array.isArray(names) ? names : [names]
        chooser.choose(list.map(function (name) { return Ui.shortName(name) }).join(", "), [
            { label: Ui.txt["pick.files"], icon: "description", key: "files" },
            { label: Ui.txt["pick.folder"], icon: "folder", key: "folder" },
            { label: Ui.txt["pick.media"], icon: "photo_library", key: "media" },
            { label: Ui.txt["text.send"], icon: "notes", key: "text" }
        ], "", function (key) {
            if (key === null) return
            if (key === "text") {
                app.openTextDialog(list)
                return
            }
            app._pickNames = list
            app.choose(key)
        })
    }
    function sendPicked(urls) {
        const names = app._pickNames
        app._pickNames = []
        if (names.length === 0 || urls.length === 0) return
        const missed = []
        for (const name of names)
            if (!Ui.sendUrls(urls, name)) missed.push(name)
        Ui.notReached(missed)
        app.chosenDevices = []
    }

    readonly property var mediaPatterns: {
        let list = []
        for (const ext of ["jpg", "jpeg", "png", "gif", "heic", "heif", "webp", "avif", "bmp",
                           "tif", "tiff", "mp4", "mov", "m4v", "avi", "mkv", "webm", "3gp"])
            list.push("*." + ext, "*." + ext.toUpperCase())
        return list
    }

    // Files and folders are chosen in the desktop's own chooser where it has one; else in the
    // window's own, which opens where the last choice was made.
    function choose(mode) {
        const media = mode === "media"
        Ui.chooseFiles(mode, mode === "folder" ? Ui.txt["pick.folder"]
                                               : media ? Ui.txt["pick.media"] : Ui.txt["pick.files"],
                       media ? Ui.txt["pick.media"].replace("…", "") : "",
                       media ? app.mediaPatterns : [])
    }
    FileChooserDialog {
        id: picker
        objectName: "filePicker"
        patterns: app.mediaPatterns
        onChosen: function (urls, inFolder) {
            Ui.rememberFolder(inFolder)
            app.sendPicked(urls)
        }
        onRejected: app._pickNames = []
    }
    FileChooserDialog {
        id: folderPicker
        objectName: "folderPicker"
        folderMode: true
        onChosen: function (urls, inFolder) {
            Ui.rememberFolder(inFolder)
            app.sendPicked(urls)
        }
        onRejected: app._pickNames = []
    }

    // Actions of a received item: a menu where the pointer is (right-click) or under the row's
    // button (click, Menu key).
    PopupMenu {
        id: itemMenu
        objectName: "itemMenu"
        property string path
        // Inside the window, however near its edge the row is.
        margins: 8
        MenuEntry {
            objectName: "itemMenuOpen"
            text: Ui.txt["inbox.open"]
            onTriggered: Ui.openItem(itemMenu.path)
        }
        MenuEntry {
            objectName: "itemMenuShow"
            text: Ui.txt["inbox.showInFolder"]
            onTriggered: Ui.shareItem(itemMenu.path)
        }
        MenuSeparator {}
        MenuEntry {
            objectName: "itemMenuDelete"
            text: Ui.txt["inbox.delete"]
            Material.foreground: Theme.error
            onTriggered: panel.deleteItem(itemMenu.path)
        }
    }

    // A short note at the bottom: "Moved to Trash · Undo" for a few seconds after an item went
    // to the trash, or what could not be done. Ctrl+Z undoes while it shows, and F6 takes the
    // focus to Undo (and back); it stays while Undo has the focus.
    Popup {
        id: toast
        objectName: "trashToast"
        property string path
        property string text
        property bool undoable: true
        property int showMs: 6000
        function show(text, path) {
            toast.text = text
            toast.path = path
            toast.undoable = path !== ""
            toast.open()
        }
        // The item comes back, and the focus with it onto its row.
        function undo() {
            const path = toast.path
            toast.close()
            if (Ui.undoTrash(path))
                panel.focusRowWhen(function (row) { return row.path === path })
        }
        property Item _focusBefore: null
        function toggleFocus() {
            if (undoButton.activeFocus) {
                const before = toast._focusBefore
                toast._focusBefore = null
                if (before) before.forceActiveFocus(Qt.TabFocusReason)
                return
            }
            toast._focusBefore = app.activeFocusItem
            undoButton.forceActiveFocus(Qt.TabFocusReason)
        }
        onClosed: _focusBefore = null
        parent: Overlay.overlay
        x: (app.width - width) / 2
        y: app.height - height - 24
        width: Math.min(implicitWidth, app.width - 32)
        padding: 8
        leftPadding: 16
        closePolicy: Popup.CloseOnEscape
        property PopupName _naming: PopupName { popup: toast; name: toast.text }
        background: Rectangle {
            color: Theme.inverseSurface
            radius: 8
        }
        // Its content, not its contentItem: that is built late, and Undo is named below.
        Row {
            spacing: 8
            PlainLabel {
                objectName: "toastText"
                // Heard as the note's name.
                read: false
                anchors.verticalCenter: parent.verticalCenter
                text: toast.text
                width: Math.min(implicitWidth, app.width - (toast.undoable ? 160 : 64))
                wrapMode: Text.WrapAnywhere
                maximumLineCount: 3
                elide: Text.ElideRight
                color: Theme.inverseOnSurface
                font.pixelSize: Theme.bodyMedium
            }
            TextButton {
                id: undoButton
                objectName: "undoButton"
                visible: toast.undoable
                highlighted: false
                text: Ui.txt["inbox.undo"]
                Material.foreground: Theme.inversePrimary
                onClicked: toast.undo()
            }
            // Inside the note: an open popup that Escape closes keeps the window's shortcuts
            // from the keys, but not its own.
            Shortcut {
                sequences: [StandardKey.Undo] // qmllint disable unqualified
                enabled: toast.opened && toast.undoable
                onActivated: toast.undo()
            }
            Shortcut {
                sequence: "F6"
                enabled: toast.opened && toast.undoable
                onActivated: toast.toggleFocus()
            }
        }
        Timer {
            objectName: "toastTimer"
            // Starts again once Undo lets the focus go.
            running: toast.opened && !undoButton.activeFocus
            interval: toast.showMs
            onTriggered: toast.close()
        }
    }


    // What cannot be undone happens only once the user says so: deleting an item on a drive
    // without a trash, forgetting every known device. `action` runs on the red button.
    Dialog {
        id: confirmDialog
        objectName: "confirmDialog"
        property string body
        property string actionText
        property var action: null
        function ask(title, body, actionText, action) {
            confirmDialog.title = title
            confirmDialog.body = body
            confirmDialog.actionText = actionText
            confirmDialog.action = action
            confirmDialog.open()
        }
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(480, app.width - 48)
        height: Math.min(implicitHeight, app.height - 48)
        modal: true
        focus: true
        onOpened: confirmCancel.forceActiveFocus(Qt.TabFocusReason)
        onClosed: action = null
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
        closePolicy: Popup.CloseOnEscape
        background: Rectangle {
            color: Theme.surfaceContainerHigh
            radius: 28
        }
        // Named by its title for a screen reader, which then does not read the title again.
        property PopupName _naming: PopupName { popup: confirmDialog; name: confirmDialog.title }
        header: PlainLabel {
            objectName: "confirmTitle"
            read: false
            text: confirmDialog.title
            padding: 24
            bottomPadding: 8
            font.pixelSize: 22
            color: Theme.textOnSurface
            wrapMode: Text.Wrap
        }
        Flickable {
            anchors.fill: parent
            implicitWidth: confirmBody.implicitWidth
            implicitHeight: confirmBody.implicitHeight
            contentHeight: confirmBody.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            PlainLabel {
                id: confirmBody
                objectName: "confirmBody"
                width: parent.width
                text: confirmDialog.body
                font.pixelSize: Theme.bodyMedium
                color: Theme.textOnSurfaceVariant
                wrapMode: Text.Wrap
            }
        }
        footer: Row {
            layoutDirection: Qt.RightToLeft
            padding: 16
            spacing: 8
            FilledButton {
                objectName: "confirmButton"
                text: confirmDialog.actionText
                onClicked: {
                    const action = confirmDialog.action
                    confirmDialog.close()
                    if (action) action()
                }
            }
            TextButton {
                id: confirmCancel
                objectName: "confirmCancelButton"
                text: Ui.txt["job.cancel"]
                onClicked: confirmDialog.close()
            }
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
        function onFilesChosen(urls) { app.sendPicked(urls) }
        function onChooseEnded() { app._pickNames = [] }
        function onOwnChooserRequested(mode, folder) {
            if (mode === "folder") {
                folderPicker.openIn(folder)
                return
            }
            picker.media = mode === "media"
            picker.openIn(folder)
        }
        function onItemTrashed(path, text) { toast.show(text, path) }
        function onNoteShown(text) { toast.show(text, "") }
        function onPinRequested(request) { app.askPin(request) }
        function onUnencryptedConfirmRequested(request) {
            confirmDialog.ask(request.title, request.body, request.action, function () {
                Ui.sendUnencrypted(request.jobId)
            })
        }
        function onDeleteConfirmRequested(path, title, body) {
            confirmDialog.ask(title, body, Ui.txt["inbox.deleteForever"], function () {
                Ui.deleteForever(path)
            })
        }
    }
    property var _dialogs: ({})
    Component { id: requestDialog; RequestDialog {} }
    Component { id: addressDialog; AddressDialog {} }
    Component { id: textDialog; TextDialog {} }
    Component { id: pinDialog; PinDialog {} }
    function askPin(request) {
        var dialog = pinDialog.createObject(app, {
            jobId: request.jobId, titleText: request.title, bodyText: request.body,
            wrong: request.wrong
        }) as PinDialog
        dialog.open()
        return dialog
    }
    // F5 looks for devices again, as the button beside the settings does.
    Shortcut {
        sequence: "F5"
        onActivated: Ui.refreshDevices()
    }
    // One device by its name, or several (a list): the same text goes to each.
    function openTextDialog(names) {
        const list = Array.isArray(names) ? names : [names]
        var dialog = textDialog.createObject(app, {
            device: list[0], deviceName: list.join(", "), others: list.slice(1)
        }) as TextDialog
        dialog.sent.connect(function () { app.chosenDevices = [] })
        dialog.open()
        return dialog
    }
    function openAddressDialog() {
        var dialog = addressDialog.createObject(app) as AddressDialog
        dialog.open()
        return dialog
    }
    function askIncoming(request) {
        var dialog = requestDialog.createObject(app, {
            requestId: request.requestId,
            titleText: request.title,
            bodyText: request.body,
            trustable: request.trustable !== false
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
