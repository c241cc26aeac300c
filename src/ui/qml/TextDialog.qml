import QtQuick
import QtQuick.Controls
import Tidewright

// Writes a text (a note, a link) to send to one device or several: a box to type or paste into, Paste,
// Cancel and Send. Ctrl+Enter sends; Tab leaves the box (Ctrl+Tab types a tab).
Dialog {
    id: dialog
    objectName: "textDialog"
    // The device as Ui.sendText() takes it, and its name for the title (the names of all, when
    // the same text goes to `others` as well).
    required property string device
    required property string deviceName
    property var others: []
    signal sent()
    readonly property string problem: Ui.textProblem(textArea.text)
    readonly property bool canSend: textArea.text.trim() !== "" && problem === ""

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(560, parent.width - 48)
    height: Math.min(implicitHeight, parent.height - 48)
    modal: true
    focus: true
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
    closePolicy: Popup.CloseOnEscape
    padding: 24
    topPadding: 0
    bottomPadding: 0

    onOpened: textArea.forceActiveFocus()
    onClosed: destroy()

    function send() {
        if (!canSend) return
        const missed = []
        const all = [device]
        for (const other of others) all.push(other)
        for (const one of all)
            if (!Ui.sendText(textArea.text, one)) missed.push(one)
        if (missed.length === all.length && all.length === 1) return
        Ui.notReached(missed)
        if (missed.length === all.length) return
        dialog.sent()
        close()
    }

    background: Rectangle {
        color: Theme.surfaceContainerHigh
        radius: 28
    }

    // Named by its title for a screen reader, which then does not read the title again.
    property PopupName _naming: PopupName { popup: dialog; name: titleLabel.text }
    header: PlainLabel {
        id: titleLabel
        objectName: "textDialogTitle"
        read: false
        topPadding: 24
        bottomPadding: 16
        leftPadding: 24
        rightPadding: 24
        text: Ui.txt ? Ui.format("text.dialogTitle", [dialog.deviceName]) : ""
        font.pixelSize: 22
        color: Theme.textOnSurface
        wrapMode: Text.Wrap
        elide: Text.ElideRight
        maximumLineCount: 2
    }

    Column {
        id: content
        width: parent.width
        spacing: 8
        ScrollView {
            id: scroll
            width: parent.width
            height: Math.max(120, Math.min(240, (dialog.parent ? dialog.parent.height : 560) - 320))
            TextArea {
                id: textArea
                objectName: "textField"
                placeholderText: Ui.txt["text.placeholder"]
                wrapMode: TextEdit.Wrap
                selectByMouse: true
                textFormat: TextEdit.PlainText
                Accessible.name: Ui.txt["text.field"]
                KeyNavigation.priority: KeyNavigation.BeforeItem
                KeyNavigation.tab: pasteButton
                Keys.onPressed: function (event) {
                    if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                            && (event.modifiers & Qt.ControlModifier)) {
                        event.accepted = true
                        dialog.send()
                    } else if (event.key === Qt.Key_Tab && (event.modifiers & Qt.ControlModifier)) {
                        event.accepted = true
                        textArea.insert(textArea.cursorPosition, "\t")
                    }
                }
            }
        }
        PlainLabel {
            objectName: "textProblem"
            width: parent.width
            visible: dialog.problem !== ""
            text: dialog.problem
            color: Theme.error
            font.pixelSize: Theme.bodySmall
            wrapMode: Text.Wrap
        }
    }

    footer: Item {
        implicitHeight: buttons.implicitHeight + 32
        TextButton {
            id: pasteButton
            objectName: "pasteButton"
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            text: Ui.txt["text.paste"]
            onClicked: {
                textArea.paste()
                textArea.forceActiveFocus()
            }
        }
        Row {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            TextButton {
                objectName: "textCancelButton"
                text: Ui.txt["job.cancel"]
                onClicked: dialog.close()
            }
            FilledButton {
                objectName: "textSendButton"
                enabled: dialog.canSend
                text: Ui.txt["text.sendButton"]
                onClicked: dialog.send()
            }
        }
    }
}
