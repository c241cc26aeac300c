import QtQuick
import QtQuick.Controls
import Tidewright

// A text that another device sent: who sent it, the text itself (plain, selectable), Copy, and
// Open link only when the whole text is one http(s) link. Nothing is opened until the user
// clicks. It stays until the user dismisses it.
Card {
    id: card
    required property string textId
    required property string title
    required property string text
    required property string link

    objectName: "textCard:" + textId
    accessibleName: title
    height: column.implicitHeight + 24
    activeFocusOnTab: false
    Keys.onDeletePressed: Ui.dismissText(card.textId)

    Column {
        id: column
        x: 16
        y: 12
        width: parent.width - 32
        spacing: 4
        Item {
            width: parent.width
            height: Math.max(heading.implicitHeight, dismiss.height)
            PlainLabel {
                id: heading
                objectName: "textTitle"
                read: false
                width: parent.width - dismiss.width - 8
                anchors.verticalCenter: parent.verticalCenter
                text: card.title
                font.pixelSize: 16
                font.weight: Font.Medium
                color: Theme.textOnSurface
                elide: Text.ElideRight
            }
            IconButton {
                id: dismiss
                objectName: "textDismissButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                iconName: "close"
                tip: Ui.txt ? Ui.format("a11y.dismissFor", [card.title]) : ""
                onClicked: Ui.dismissText(card.textId)
            }
        }
        // Up to about ten lines; a longer text scrolls inside the card.
        ScrollView {
            width: parent.width
            height: Math.min(body.implicitHeight, 220)
            TextEdit {
                id: body
                objectName: "textBody"
                width: column.width
                text: card.text
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                selectByKeyboard: true
                activeFocusOnTab: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: Theme.bodyMedium
                color: Theme.textOnSurface
                selectionColor: Theme.primary
                selectedTextColor: Theme.textOnPrimary
                // Read-only, but its text can be selected and copied: not a static text.
                Accessible.role: Accessible.EditableText
                Accessible.name: card.text
                FocusRing {
                    target: body
                    shown: body.activeFocus
                    gap: 2
                    radius: 4
                }
            }
        }
        Row {
            spacing: 8
            TextButton {
                id: copyButton
                objectName: "textCopyButton"
                property bool copied: false
                text: copied ? Ui.txt["text.copied"] : Ui.txt["settings.copy"]
                // Which text: every card has its Copy.
                Accessible.name: copied ? text : Ui.format("settings.copyValue", [card.title])
                onClicked: {
                    Ui.copyText(card.text)
                    copied = true
                    copiedTimer.restart()
                }
                Timer {
                    id: copiedTimer
                    interval: 2000
                    onTriggered: copyButton.copied = false
                }
            }
            TextButton {
                objectName: "textOpenButton"
                visible: card.link !== ""
                text: Ui.txt["text.openLink"]
                onClicked: Ui.openLink(card.textId)
            }
        }
    }
}
