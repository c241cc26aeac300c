import QtQuick
import QtQuick.Controls
import Tidewright

// Adds a device that discovery does not find: the user types its address, the app reads the
// key that the address shows, and the user compares it with the other screen before the device
// is added under a name of their choosing.
Dialog {
    id: dialog
    objectName: "addressDialog"
    // entry: typing the address; checking: reading its key; confirm: comparing the key.
    property string stage: "entry"
    property string address
    property string key
    property string keyText
    property string known
    property string problem
    // "Yes, add it" is enabled exactly when Enter in the name field adds.
    readonly property bool canAdd: stage === "confirm" && known === "" && nameField.text.trim() !== ""

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(560, parent.width - 48)
    height: Math.min(implicitHeight, parent.height - 48)
    modal: true
    focus: true
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    padding: 24
    topPadding: 0
    bottomPadding: 0

    onOpened: addressField.forceActiveFocus()
    onClosed: {
        Ui.stopAddressCheck()
        destroy()
    }

    function connectToAddress() {
        problem = Ui.checkAddress(addressField.text)
        if (problem === "") stage = "checking"
    }
    function add() {
        if (!canAdd) {
            nameField.forceActiveFocus()
            return
        }
        if (Ui.addDeviceByAddress(nameField.text, address, key)) close()
    }

    Connections {
        target: Ui
        function onAddressChecked(result) {
            if (dialog.stage !== "checking") return
            if (result.error !== undefined) {
                dialog.problem = result.error
                dialog.stage = "entry"
                return
            }
            dialog.address = result.address
            dialog.key = result.key
            dialog.keyText = result.keyText
            dialog.known = result.known !== undefined ? result.known : ""
            nameField.text = result.name
            dialog.stage = "confirm"
            nameField.forceActiveFocus()
        }
    }

    background: Rectangle {
        color: Theme.surfaceContainerHigh
        radius: 28
    }

    // Named by its title for a screen reader, which then does not read the title again.
    property PopupName _naming: PopupName { popup: dialog; name: Ui.txt["address.title"] }
    header: PlainLabel {
        objectName: "addressTitle"
        read: false
        topPadding: 24
        bottomPadding: 16
        leftPadding: 24
        rightPadding: 24
        text: Ui.txt["address.title"]
        font.pixelSize: 22
        color: Theme.textOnSurface
        wrapMode: Text.Wrap
    }

    // The content scrolls where the window is too low for all of it.
    Flickable {
        anchors.fill: parent
        implicitWidth: content.implicitWidth
        implicitHeight: content.implicitHeight
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: content
            width: parent.width
            spacing: 8

            PlainLabel {
                objectName: "addressHint"
                width: parent.width
                visible: dialog.stage !== "confirm"
                text: Ui.txt ? Ui.format("address.hint", ["45827", "45827"]) : ""
                font.pixelSize: Theme.bodyMedium
                color: Theme.textOnSurfaceVariant
                wrapMode: Text.Wrap
            }
            TextField {
                id: addressField
                objectName: "addressField"
                width: parent.width
                visible: dialog.stage !== "confirm"
                enabled: dialog.stage === "entry"
                placeholderText: Ui.txt["address.field"]
                selectByMouse: true
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhUrlCharactersOnly
                Accessible.name: Ui.txt["address.field"]
                onAccepted: dialog.connectToAddress()
                onTextEdited: dialog.problem = ""
            }
            Row {
                visible: dialog.stage === "checking"
                spacing: 12
                width: parent.width
                BusyIndicator {
                    width: 24
                    height: 24
                    running: parent.visible
                }
                PlainLabel {
                    objectName: "addressConnecting"
                    width: parent.width - 36
                    anchors.verticalCenter: parent.verticalCenter
                    text: Ui.txt ? Ui.format("address.connecting", [addressField.text.trim()]) : ""
                    font.pixelSize: Theme.bodyMedium
                    color: Theme.textOnSurface
                    wrapMode: Text.Wrap
                }
            }
            PlainLabel {
                objectName: "addressProblem"
                width: parent.width
                visible: dialog.problem !== ""
                text: dialog.problem
                font.pixelSize: Theme.bodyMedium
                color: Theme.error
                wrapMode: Text.Wrap
            }

            // The key to compare, in groups of four, and the name to keep the device under.
            PlainLabel {
                objectName: "addressCompare"
                width: parent.width
                visible: dialog.stage === "confirm"
                text: Ui.txt ? Ui.format("address.compare", [dialog.keyText]) : ""
                font.pixelSize: Theme.titleMedium
                color: Theme.textOnSurface
                wrapMode: Text.Wrap
            }
            PlainLabel {
                objectName: "addressKnown"
                width: parent.width
                visible: dialog.stage === "confirm" && dialog.known !== ""
                text: Ui.txt ? Ui.format("address.known", [dialog.known]) : ""
                font.pixelSize: Theme.bodyMedium
                color: Theme.textOnSurfaceVariant
                wrapMode: Text.Wrap
            }
            PlainLabel {
                width: parent.width
                visible: dialog.stage === "confirm"
                topPadding: 8
                text: Ui.txt["address.name"]
                font.pixelSize: Theme.labelLarge
                font.weight: Font.Medium
                color: Theme.textOnSurface
                wrapMode: Text.Wrap
            }
            TextField {
                id: nameField
                objectName: "addressNameField"
                width: parent.width
                visible: dialog.stage === "confirm"
                selectByMouse: true
                Accessible.name: Ui.txt["address.name"]
                onAccepted: dialog.add()
            }
        }
    }

    footer: Item {
        implicitHeight: buttons.height + 16 + 12
        Row {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 24
            y: 16
            spacing: 8
            TextButton {
                objectName: "addressCancelButton"
                text: Ui.txt["job.cancel"]
                onClicked: dialog.close()
            }
            FilledButton {
                objectName: "addressConnectButton"
                visible: dialog.stage !== "confirm"
                enabled: dialog.stage === "entry" && addressField.text.trim() !== ""
                text: Ui.txt["address.connect"]
                onClicked: dialog.connectToAddress()
            }
            FilledButton {
                objectName: "addressAddButton"
                visible: dialog.stage === "confirm"
                enabled: dialog.canAdd
                text: Ui.txt["address.save"]
                onClicked: dialog.add()
            }
        }
    }
}
