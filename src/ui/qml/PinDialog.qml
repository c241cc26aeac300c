import QtQuick
import QtQuick.Controls
import Tidewright

// Asks for the PIN that a LocalSend receiver wants before it takes a send, and sends again with
// it. Enter or Return sends; Escape or Cancel leaves the send as it failed. Said again, in red,
// when the PIN given was not taken.
Dialog {
    id: dialog
    objectName: "pinDialog"
    required property string jobId
    required property string titleText
    required property string bodyText
    property bool wrong: false
    readonly property bool canSend: pinField.text.trim() !== ""

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(440, parent.width - 48)
    height: Math.min(implicitHeight, parent.height - 48)
    modal: true
    focus: true
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
    closePolicy: Popup.CloseOnEscape
    padding: 24
    topPadding: 0
    bottomPadding: 0

    onOpened: pinField.forceActiveFocus()
    onClosed: destroy()

    function send() {
        if (!canSend) return
        Ui.retryWithPin(jobId, pinField.text)
        close()
    }

    background: Rectangle {
        color: Theme.surfaceContainerHigh
        radius: 28
    }

    header: PlainLabel {
        objectName: "pinTitle"
        topPadding: 24
        bottomPadding: 16
        leftPadding: 24
        rightPadding: 24
        text: dialog.titleText
        font.pixelSize: 22
        color: Theme.textOnSurface
        wrapMode: Text.Wrap
        Accessible.role: Accessible.AlertMessage
        Accessible.description: dialog.bodyText
    }

    Column {
        width: parent.width
        spacing: 12
        PlainLabel {
            objectName: "pinBody"
            width: parent.width
            text: dialog.bodyText
            font.pixelSize: Theme.bodyMedium
            color: Theme.textOnSurfaceVariant
            wrapMode: Text.Wrap
        }
        TextField {
            id: pinField
            objectName: "pinField"
            width: parent.width
            placeholderText: Ui.txt["pin.label"]
            Accessible.name: Ui.txt["pin.label"]
            echoMode: TextInput.Normal
            inputMethodHints: Qt.ImhNoPredictiveText
            maximumLength: 64
            selectByMouse: true
            onAccepted: dialog.send()
        }
        PlainLabel {
            objectName: "pinWrong"
            width: parent.width
            visible: dialog.wrong
            text: Ui.txt["pin.wrong"]
            color: Theme.error
            font.pixelSize: Theme.bodySmall
            wrapMode: Text.Wrap
        }
    }

    footer: Row {
        layoutDirection: Qt.RightToLeft
        padding: 16
        spacing: 8
        FilledButton {
            objectName: "pinSendButton"
            enabled: dialog.canSend
            text: Ui.txt["pin.send"]
            onClicked: dialog.send()
        }
        TextButton {
            objectName: "pinCancelButton"
            text: Ui.txt["job.cancel"]
            onClicked: dialog.close()
        }
    }
}
