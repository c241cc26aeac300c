import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs

// The window: colour schemes, the page stack, the action sheet, the file picker and the
// incoming-request dialogs.
ApplicationWindow {
    id: app
    objectName: "appWindow"
    width: 420
    height: 820
    minimumWidth: 320
    minimumHeight: 480
    visible: true
    title: "Tidewright"

    // Shorter side of at least 600 logical pixels: a wide window.
    readonly property bool wide: Math.min(width, height) >= 600
    onWideChanged: ui.wide = wide
    Component.onCompleted: ui.wide = wide

    // The scheme's colours (the "on" roles named textOn..., since names starting with "on"
    // are taken for signal handlers), animated over 200 ms when the desktop switches light and dark.
    Item {
        id: theme
        visible: false
        property bool ready: false
        Component.onCompleted: ready = true
        readonly property var s: ui.scheme
        property color primary: s.primary
        property color textOnPrimary: s.onPrimary
        property color primaryContainer: s.primaryContainer
        property color textOnPrimaryContainer: s.onPrimaryContainer
        property color secondaryContainer: s.secondaryContainer
        property color textOnSecondaryContainer: s.onSecondaryContainer
        property color surface: s.surface
        property color surfaceContainer: s.surfaceContainer
        property color surfaceContainerHigh: s.surfaceContainerHigh
        property color textOnSurface: s.onSurface
        property color textOnSurfaceVariant: s.onSurfaceVariant
        property color outline: s.outline
        property color outlineVariant: s.outlineVariant
        property color error: s.error
        property color errorContainer: s.errorContainer
        property color textOnErrorContainer: s.onErrorContainer
        property color disabled: Qt.rgba(textOnSurface.r, textOnSurface.g, textOnSurface.b, 0.38)
        Behavior on primary { enabled: theme.ready; ColorAnimation { duration: 200 } }
        Behavior on textOnPrimary { enabled: theme.ready; ColorAnimation { duration: 200 } }
        Behavior on primaryContainer { enabled: theme.ready; ColorAnimation { duration: 200 } }
        Behavior on textOnPrimaryContainer { enabled: theme.ready; ColorAnimation { duration: 200 } }
        Behavior on secondaryContainer { enabled: theme.ready; ColorAnimation { duration: 200 } }
        Behavior on textOnSecondaryContainer { enabled: theme.ready; ColorAnimation { duration: 200 } }
        Behavior on surface { enabled: theme.ready; ColorAnimation { duration: 200 } }
        Behavior on surfaceContainer { enabled: theme.ready; ColorAnimation { duration: 200 } }
        Behavior on surfaceContainerHigh { enabled: theme.ready; ColorAnimation { duration: 200 } }
        Behavior on textOnSurface { enabled: theme.ready; ColorAnimation { duration: 200 } }
        Behavior on textOnSurfaceVariant { enabled: theme.ready; ColorAnimation { duration: 200 } }
        Behavior on outline { enabled: theme.ready; ColorAnimation { duration: 200 } }
        Behavior on outlineVariant { enabled: theme.ready; ColorAnimation { duration: 200 } }
        Behavior on error { enabled: theme.ready; ColorAnimation { duration: 200 } }

        // Colours with a meaning of their own.
        readonly property color seed: "#2F6FED"
        readonly property color onlineDot: "#34C759"
        readonly property color offlineDot: "#A0A0A8"
        readonly property color folderBlue: "#5AC8FA"

        // Type scale.
        readonly property int titleLarge: 22
        readonly property int titleMedium: 16
        readonly property int titleSmall: 14
        readonly property int bodyMedium: 14
        readonly property int bodySmall: 12
        readonly property int labelLarge: 14
    }

    Material.theme: ui.dark ? Material.Dark : Material.Light
    Material.accent: theme.primary
    Material.primary: theme.primary
    Material.background: theme.surface
    Material.foreground: theme.textOnSurface
    color: theme.surface

    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
        initialItem: PanelPage { id: panelPage }
    }

    Component { id: settingsPage; SettingsPage {} }
    Component { id: languagePage; LanguagePage {} }

    function openSettings() { stack.push(settingsPage) }
    function openLanguages() { stack.push(languagePage) }
    function back() { if (stack.depth > 1) stack.pop() }

    Shortcut {
        sequences: [StandardKey.Back]
        enabled: stack.depth > 1
        onActivated: app.back()
    }

    // The action sheet from the bottom edge.
    Chooser { id: chooser }

    // Send flow of one online device: what to send, then the picker, then the model.
    property var _pickPeer: null
    function pickAndSend(peer) {
        chooser.choose(peer.name, [
            { label: ui.txt["pick.files"], icon: "description", key: "files" },
            { label: ui.txt["pick.media"], icon: "photo_library", key: "media" }
        ], "", function (key) {
            if (key === null) return
            app._pickPeer = peer
            picker.media = key === "media"
            picker.open()
        })
    }
    function sendPicked(urls) {
        var peer = app._pickPeer
        app._pickPeer = null
        if (peer && urls.length > 0) ui.sendUrls(urls, peer)
    }

    readonly property var mediaPatterns: {
        var ext = ["jpg", "jpeg", "png", "gif", "heic", "heif", "webp", "avif", "bmp", "tif",
                   "tiff", "mp4", "mov", "m4v", "avi", "mkv", "webm", "3gp"]
        var list = []
        for (var i = 0; i < ext.length; ++i) list.push("*." + ext[i], "*." + ext[i].toUpperCase())
        return list
    }

    FileDialog {
        id: picker
        objectName: "filePicker"
        property bool media: false
        title: media ? ui.txt["pick.media"] : ui.txt["pick.files"]
        fileMode: FileDialog.OpenFiles
        nameFilters: media
            ? [ui.txt["pick.media"].replace("…", "") + " (" + app.mediaPatterns.join(" ") + ")"]
            : []
        onAccepted: app.sendPicked(selectedFiles)
        onRejected: app._pickPeer = null
    }

    // Actions of a received item: a menu where the pointer is (right-click) or under the row's
    // button (click, Menu key).
    Menu {
        id: itemMenu
        objectName: "itemMenu"
        property string path
        MenuItem {
            objectName: "itemMenuOpen"
            text: ui.txt["inbox.open"]
            onTriggered: ui.openItem(itemMenu.path)
        }
        MenuItem {
            objectName: "itemMenuShow"
            text: ui.txt["inbox.showInFolder"]
            onTriggered: ui.shareItem(itemMenu.path)
        }
        MenuSeparator {}
        MenuItem {
            objectName: "itemMenuDelete"
            text: ui.txt["inbox.delete"]
            Material.foreground: theme.error
            onTriggered: ui.deleteItem(itemMenu.path)
        }
    }
    function showItemMenu(path, around, x, y) {
        itemMenu.path = path
        itemMenu.popup(around, x, y)
    }

    // One dialog per pending request, by id; each closes when its request is no longer pending.
    property var _dialogs: ({})
    Component { id: requestDialog; RequestDialog {} }
    function askIncoming(request) {
        var dialog = requestDialog.createObject(app, {
            requestId: request.requestId,
            titleText: request.title,
            bodyText: request.body
        })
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
