pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tidewright

// Settings: this device's name, who may send, the trusted devices, where this device is reached
// (port, addresses, key), the language.
Page {
    id: page
    objectName: "settingsPage"
    signal backRequested()
    signal languagesRequested()
    // "Forget all": the window asks first.
    signal forgetAllRequested()
    // Read once when the page opens: they rarely change while it is shown.
    property var addresses: Ui.localAddresses()

    function applyPort() {
        portError.text = Ui.setPort(portField.text)
        if (portError.text === "") portField.text = Ui.port
    }
    background: Rectangle { color: Theme.surface }
    // Escape goes back, as it closes a sheet or a dialog; the page holds the focus when it opens,
    // so that Escape and then Tab work at once.
    Keys.onEscapePressed: page.backRequested()
    StackView.onActivated: page.forceActiveFocus()

    Accessible.name: Ui.txt["settings.title"]
    header: TopBar {
        title: Ui.txt["settings.title"]
        showBack: true
        onBack: page.backRequested()
    }

    Flickable {
        id: flick
        objectName: "settingsFlick"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.height + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            x: 16
            y: 16
            width: flick.width - 32

            PlainLabel {
                text: Ui.txt["settings.name"]
                width: parent.width
                font.pixelSize: Theme.labelLarge
                font.weight: Font.Medium
                color: Theme.textOnSurface
                wrapMode: Text.Wrap
            }
            Item { width: 1; height: 8 }
            RowLayout {
                width: parent.width
                spacing: 8
                TextField {
                    id: nameField
                    objectName: "nameField"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 44
                    topPadding: 8
                    bottomPadding: 8
                    leftPadding: 12
                    rightPadding: 12
                    verticalAlignment: TextInput.AlignVCenter
                    color: Theme.textOnSurface
                    selectByMouse: true
                    // Holds the name as it was when the page opened; rebuilds never rewrite it.
                    // A long name shows from its start, as it is read, whenever it is not edited.
                    Component.onCompleted: {
                        text = Ui.deviceName
                        cursorPosition = 0
                        ensureVisible(0)
                    }
                    onActiveFocusChanged: if (!activeFocus) ensureVisible(0)
                    onAccepted: Ui.setDeviceName(text)
                    Accessible.name: Ui.txt["settings.name"]
                    background: Rectangle {
                        radius: 4
                        color: "transparent"
                        border.width: nameField.activeFocus ? 2 : 1
                        border.color: nameField.activeFocus ? Theme.primary : Theme.outline
                    }
                }
                FilledButton {
                    objectName: "applyButton"
                    text: Ui.txt["settings.apply"]
                    Accessible.name: Ui.txt["settings.applyName"]
                    onClicked: Ui.setDeviceName(nameField.text)
                }
            }
            Item { width: 1; height: 24 }
            PlainLabel {
                text: Ui.txt["settings.receive"]
                width: parent.width
                font.pixelSize: Theme.labelLarge
                font.weight: Font.Medium
                color: Theme.textOnSurface
                wrapMode: Text.Wrap
            }
            Item { width: 1; height: 8 }
            // The segmented choice of the receiving mode; the model's mode is the marked one.
            Rectangle {
                id: segments
                objectName: "modeChoice"
                width: parent.width
                // Labels that do not fit on one line take two, and the choice grows to hold them.
                readonly property real labelRoom: width / 3 - 16
                readonly property bool twoLines: everyoneText.width > labelRoom
                                                 || knownText.width > labelRoom
                                                 || offText.width > labelRoom
                height: twoLines ? 56 : 40
                radius: 20
                color: "transparent"
                TextMetrics { id: everyoneText; font: segments.labelFont; text: Ui.txt["receive.everyone"] }
                TextMetrics { id: knownText; font: segments.labelFont; text: Ui.txt["receive.known"] }
                TextMetrics { id: offText; font: segments.labelFont; text: Ui.txt["receive.off"] }
                readonly property font labelFont: Qt.font({ pixelSize: Theme.labelLarge, weight: Font.Medium })
                border.width: 1
                border.color: Theme.outline
                clip: true
                Row {
                    anchors.fill: parent
                    Repeater {
                        model: [
                            { mode: ReceiveMode.Everyone, name: "everyone" },
                            { mode: ReceiveMode.Known, name: "known" },
                            { mode: ReceiveMode.Off, name: "off" }
                        ]
                        delegate: AbstractButton {
                            id: segment
                            required property var modelData
                            required property int index
                            readonly property int mode: modelData.mode
                            readonly property bool selected: Ui.receiveMode === mode
                            objectName: "modeSegment:" + modelData.name
                            width: segments.width / 3
                            height: segments.height
                            focusPolicy: Qt.StrongFocus
                            Accessible.role: Accessible.RadioButton
                            Accessible.name: Ui.txt["receive." + modelData.name]
                            Accessible.checkable: true
                            Accessible.checked: selected
                            Keys.onReturnPressed: segment.clicked()
                            Keys.onEnterPressed: segment.clicked()
                            Keys.onLeftPressed: segment.nextItemInFocusChain(false).forceActiveFocus(Qt.TabFocusReason)
                            Keys.onRightPressed: segment.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                            onClicked: Ui.setReceiveMode(segment.mode)
                            background: Item {
                                Rectangle {
                                    anchors.fill: parent
                                    anchors.margins: 1
                                    // Rounded only at the outer ends.
                                    radius: segment.index === 1 ? 0 : segments.radius - 1
                                    color: segment.selected ? Theme.secondaryContainer : "transparent"
                                    Rectangle {
                                        visible: segment.index !== 1
                                        width: parent.width / 2
                                        height: parent.height
                                        x: segment.index === 0 ? parent.width / 2 : 0
                                        color: parent.color
                                    }
                                }
                                Rectangle {
                                    anchors.fill: parent
                                    color: Theme.textOnSurface
                                    opacity: segment.pressed ? 0.12 : segment.hovered ? 0.06 : 0
                                }
                                Rectangle {
                                    visible: segment.index > 0
                                    width: 1
                                    height: parent.height
                                    color: Theme.outline
                                }
                                FocusRing {
                                    target: parent
                                    shown: segment.visualFocus
                                    gap: -3
                                    radius: 16
                                }
                            }
                            contentItem: PlainLabel {
                                objectName: "segmentLabel"
                                read: false
                                text: Ui.txt["receive." + segment.modelData.name]
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                                font: segments.labelFont
                                color: segment.selected ? Theme.textOnSecondaryContainer : Theme.textOnSurface
                                leftPadding: 8
                                rightPadding: 8
                            }
                        }
                    }
                }
            }
            Item { width: 1; height: 6 }
            PlainLabel {
                objectName: "receiveHint"
                width: parent.width
                text: Ui.txt["settings.receiveHint"]
                font.pixelSize: Theme.bodySmall
                color: Theme.textOnSurfaceVariant
                wrapMode: Text.Wrap
            }
            RowLayout {
                objectName: "trustedLine"
                visible: Ui.hasTrusted
                width: parent.width
                spacing: 8
                PlainLabel {
                    objectName: "trustedText"
                    Layout.fillWidth: true
                    text: Ui.trustedLine
                    font.pixelSize: Theme.bodyMedium
                    color: Theme.textOnSurface
                    wrapMode: Text.Wrap
                }
                TextButton {
                    objectName: "trustedClearButton"
                    text: Ui.txt["settings.trustedClear"]
                    onClicked: page.forgetAllRequested()
                }
            }
            Item { width: 1; height: 24 }
            PlainLabel {
                text: Ui.txt["settings.port"]
                width: parent.width
                font.pixelSize: Theme.labelLarge
                font.weight: Font.Medium
                color: Theme.textOnSurface
                wrapMode: Text.Wrap
            }
            Item { width: 1; height: 8 }
            RowLayout {
                width: parent.width
                spacing: 8
                TextField {
                    id: portField
                    objectName: "portField"
                    Layout.preferredWidth: 120
                    Layout.preferredHeight: 44
                    topPadding: 8
                    bottomPadding: 8
                    leftPadding: 12
                    rightPadding: 12
                    verticalAlignment: TextInput.AlignVCenter
                    color: Theme.textOnSurface
                    selectByMouse: true
                    inputMethodHints: Qt.ImhDigitsOnly
                    validator: RegularExpressionValidator { regularExpression: /[0-9]{0,5}/ }
                    Component.onCompleted: text = Ui.port
                    onAccepted: page.applyPort()
                    Accessible.name: Ui.txt["settings.port"]
                    background: Rectangle {
                        radius: 4
                        color: "transparent"
                        border.width: portField.activeFocus ? 2 : 1
                        border.color: portError.text !== "" ? Theme.error
                                      : portField.activeFocus ? Theme.primary : Theme.outline
                    }
                }
                FilledButton {
                    objectName: "portApplyButton"
                    text: Ui.txt["settings.apply"]
                    Accessible.name: Ui.txt["settings.applyPort"]
                    onClicked: page.applyPort()
                }
                Item { Layout.fillWidth: true }
            }
            PlainLabel {
                id: portError
                objectName: "portError"
                width: parent.width
                visible: text !== ""
                topPadding: 4
                font.pixelSize: Theme.bodySmall
                color: Theme.error
                wrapMode: Text.Wrap
            }
            Item { width: 1; height: 6 }
            PlainLabel {
                objectName: "portHint"
                width: parent.width
                text: Ui.portHint
                font.pixelSize: Theme.bodySmall
                color: Theme.textOnSurfaceVariant
                wrapMode: Text.Wrap
            }
            Item { width: 1; height: 24 }
            PlainLabel {
                text: Ui.txt["settings.addresses"]
                width: parent.width
                font.pixelSize: Theme.labelLarge
                font.weight: Font.Medium
                color: Theme.textOnSurface
                wrapMode: Text.Wrap
            }
            Item { width: 1; height: 4 }
            Repeater {
                objectName: "addressList"
                model: page.addresses
                delegate: CopyLine {
                    required property string modelData
                    width: column.width
                    // As another device types it: IPv6 in brackets, with the port.
                    value: (modelData.indexOf(":") >= 0 ? "[" + modelData + "]" : modelData)
                           + ":" + Ui.port
                }
            }
            PlainLabel {
                objectName: "noAddresses"
                visible: page.addresses.length === 0
                width: parent.width
                text: Ui.txt["settings.noAddresses"]
                font.pixelSize: Theme.bodyMedium
                color: Theme.textOnSurfaceVariant
                wrapMode: Text.Wrap
            }
            Item { width: 1; height: 16 }
            PlainLabel {
                visible: Ui.deviceKey !== ""
                text: Ui.txt["settings.deviceKey"]
                width: parent.width
                font.pixelSize: Theme.labelLarge
                font.weight: Font.Medium
                color: Theme.textOnSurface
                wrapMode: Text.Wrap
            }
            CopyLine {
                objectName: "deviceKeyLine"
                visible: Ui.deviceKey !== ""
                width: parent.width
                monospace: true
                value: Ui.deviceKey
                copyName: Ui.txt["settings.copyKey"]
            }
            Item { width: 1; height: 16 }
            // A switch, not a delegate: Tab reaches it and a screen reader hears a switch with
            // its state (a delegate is an inert row to both). Space toggles it, as do Return
            // and Enter; its knob (SwitchKnob) sits at the end of its line.
            Switch {
                id: keepSwitch
                Accessible.checkable: true
                Accessible.checked: checked
                objectName: "keepReceivingSwitch"
                width: parent.width
                Accessible.name: text
                Keys.onReturnPressed: { toggle(); toggled() }
                Keys.onEnterPressed: { toggle(); toggled() }
                leftPadding: 0
                text: Ui.txt["settings.background"]
                checked: Ui.keepReceiving
                onToggled: Ui.keepReceiving = checked
                FocusRing { target: keepSwitch; shown: keepSwitch.visualFocus; gap: 0 }
                indicator: SwitchKnob { control: keepSwitch }
                background: Shade { pressed: keepSwitch.down; hovered: keepSwitch.hovered }
                contentItem: PlainLabel {
                    read: false
                    rightPadding: 56
                    text: Ui.txt["settings.background"]
                    font.pixelSize: Theme.bodyMedium
                    color: Theme.textOnSurface
                    wrapMode: Text.Wrap
                    verticalAlignment: Text.AlignVCenter
                }
            }
            // A switch, not a delegate: Tab reaches it and a screen reader hears a switch with
            // its state (a delegate is an inert row to both). Space toggles it, as do Return
            // and Enter; its knob (SwitchKnob) sits at the end of its line.
            Switch {
                id: loginSwitch
                Accessible.checkable: true
                Accessible.checked: checked
                objectName: "startAtLoginSwitch"
                width: parent.width
                Accessible.name: text
                Keys.onReturnPressed: { toggle(); toggled() }
                Keys.onEnterPressed: { toggle(); toggled() }
                leftPadding: 0
                text: Ui.txt["settings.autostart"]
                checked: Ui.startAtLogin
                onToggled: Ui.startAtLogin = checked
                FocusRing { target: loginSwitch; shown: loginSwitch.visualFocus; gap: 0 }
                indicator: SwitchKnob { control: loginSwitch }
                background: Shade { pressed: loginSwitch.down; hovered: loginSwitch.hovered }
                contentItem: PlainLabel {
                    read: false
                    rightPadding: 56
                    text: Ui.txt["settings.autostart"]
                    font.pixelSize: Theme.bodyMedium
                    color: Theme.textOnSurface
                    wrapMode: Text.Wrap
                    verticalAlignment: Text.AlignVCenter
                }
            }
            Switch {
                id: localSendSwitch
                Accessible.checkable: true
                Accessible.checked: checked
                objectName: "localSendSwitch"
                width: parent.width
                Accessible.name: text
                Keys.onReturnPressed: { toggle(); toggled() }
                Keys.onEnterPressed: { toggle(); toggled() }
                leftPadding: 0
                text: Ui.txt["settings.localSend"]
                checked: Ui.localSend
                onToggled: Ui.localSend = checked
                FocusRing { target: localSendSwitch; shown: localSendSwitch.visualFocus; gap: 0 }
                indicator: SwitchKnob { control: localSendSwitch }
                background: Shade { pressed: localSendSwitch.down; hovered: localSendSwitch.hovered }
                contentItem: PlainLabel {
                    read: false
                    rightPadding: 56
                    text: Ui.txt["settings.localSend"]
                    font.pixelSize: Theme.bodyMedium
                    color: Theme.textOnSurface
                    wrapMode: Text.Wrap
                    verticalAlignment: Text.AlignVCenter
                }
            }
            Item { width: 1; height: 24 }
            // A button, not a delegate: Tab reaches it and a screen reader hears what it does.
            AbstractButton {
                id: languageLine
                objectName: "languageLine"
                topPadding: 8
                bottomPadding: 8
                hoverEnabled: true
                width: parent.width
                leftPadding: 0
                rightPadding: 0
                Accessible.name: Ui.txt["settings.language"] + ", " + Ui.langName
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: page.languagesRequested()
                FocusRing { target: languageLine; shown: languageLine.visualFocus; gap: 0 }
                background: Shade { pressed: languageLine.down; hovered: languageLine.hovered }
                contentItem: RowLayout {
                    spacing: 16
                    Icon {
                        Layout.preferredWidth: 24
                        Layout.preferredHeight: 24
                        name: "language"
                        color: Theme.textOnSurfaceVariant
                    }
                    Column {
                        Layout.fillWidth: true
                        PlainLabel {
                            read: false
                            width: parent.width
                            text: Ui.txt["settings.language"]
                            font.pixelSize: Theme.titleMedium
                            color: Theme.textOnSurface
                            elide: Text.ElideRight
                        }
                        PlainLabel {
                            objectName: "languageSubtitle"
                            read: false
                            width: parent.width
                            text: Ui.langName
                            font.pixelSize: Theme.bodyMedium
                            color: Theme.textOnSurfaceVariant
                            elide: Text.ElideRight
                        }
                    }
                    Icon {
                        Layout.preferredWidth: 24
                        Layout.preferredHeight: 24
                        name: "chevron_right"
                        color: Theme.textOnSurfaceVariant
                    }
                }
            }
            Item { width: 1; height: 24 }
            PlainLabel {
                objectName: "footer"
                width: parent.width
                text: Ui.footer
                font.pixelSize: Theme.bodySmall
                color: Theme.textOnSurfaceVariant
                wrapMode: Text.Wrap
            }
        }
    }
    ScrollToFocus { flick: flick }
}
