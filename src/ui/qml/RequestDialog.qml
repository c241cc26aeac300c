import QtQuick
import QtQuick.Controls
import Tidewright

// Asks whether to take an incoming transfer. A click beside it does nothing: only its buttons,
// Escape (no), the window's closing (no) and the time limit end it. Tab moves between the answers,
// a ring marks the one with the focus, and Space, Enter or Return gives it; nothing is answered
// by a key pressed before the user moved to an answer. A screen reader hears who wants to send
// what as the dialog opens.
Dialog {
    id: dialog
    property string requestId
    property string titleText
    property string bodyText
    // Whether "Always accept from this device" can trust the sender: not an unverified
    // LocalSend device.
    property bool trustable: true
    property int answer: Answer.Closed

    objectName: "requestDialog:" + requestId
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(560, parent.width - 48)
    height: Math.min(implicitHeight, parent.height - 48)
    modal: true
    focus: true
    // The scrim: black at 32 % in both schemes.
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
    closePolicy: Popup.CloseOnEscape
    padding: 24
    topPadding: 0
    bottomPadding: 0

    function _answer(value) {
        answer = value
        close()
    }
    // The window closes: the question is answered no.
    function decline() { _answer(Answer.Decline) }
    onClosed: {
        Ui.respond(requestId, answer)
        destroy()
    }


    // The words follow a change of language while the question is open.
    Connections {
        target: Ui
        function onTextsChanged() {
            const texts = Ui.requestTexts(dialog.requestId)
            if (!texts || texts["title"] === undefined) return
            dialog.titleText = texts["title"]
            dialog.bodyText = texts["body"]
        }
    }

    background: Rectangle {
        color: Theme.surfaceContainerHigh
        radius: 28
    }

    // What a screen reader says as the dialog opens: who wants to send what, each once (the
    // lines below are not read again).
    property PopupName _naming: PopupName {
        popup: dialog
        name: dialog.titleText
        description: dialog.bodyText
    }
    header: Column {
        topPadding: 24
        bottomPadding: 16
        spacing: 16
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 24
            height: 24
            name: "move_to_inbox"
            color: Theme.textOnSurfaceVariant
        }
        PlainLabel {
            objectName: "requestTitle"
            read: false
            x: 24
            width: dialog.width - 48
            horizontalAlignment: Text.AlignHCenter
            text: dialog.titleText
            font.pixelSize: 22
            color: Theme.textOnSurface
            wrapMode: Text.Wrap
        }
    }

    // A long list of names scrolls inside the dialog.
    Flickable {
        anchors.fill: parent
        implicitWidth: body.implicitWidth
        implicitHeight: body.implicitHeight
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        PlainLabel {
            id: body
            objectName: "requestBody"
            read: false
            width: parent.width
            text: dialog.bodyText
            font.pixelSize: Theme.bodyMedium
            color: Theme.textOnSurfaceVariant
            wrapMode: Text.Wrap
        }
    }

    // The three answers in one row at the end; stacked when the row does not fit.
    footer: Item {
        id: bar
        readonly property real available: dialog.width - 48
        readonly property bool fits: declineButton.implicitWidth
                                     + (alwaysButton.visible ? alwaysButton.implicitWidth : 0)
                                     + acceptButton.implicitWidth + 16 <= available
        implicitHeight: buttons.height + 16 + 12
        Grid {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 24
            y: 16
            columns: bar.fits ? (alwaysButton.visible ? 3 : 2) : 1
            spacing: bar.fits ? 8 : 0
            horizontalItemAlignment: Grid.AlignRight
            TextButton {
                id: declineButton
                objectName: "declineButton"
                text: Ui.txt["req.decline"]
                onClicked: dialog._answer(Answer.Decline)
            }
            TextButton {
                id: alwaysButton
                objectName: "alwaysButton"
                visible: dialog.trustable
                text: Ui.txt["req.always"]
                onClicked: dialog._answer(Answer.Always)
            }
            FilledButton {
                id: acceptButton
                objectName: "acceptButton"
                text: Ui.txt["req.accept"]
                onClicked: dialog._answer(Answer.Accept)
            }
        }
    }
}
