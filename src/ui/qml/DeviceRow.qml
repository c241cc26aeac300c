import QtQuick
import QtQuick.Controls
import Tidewright

// A row of "My devices": online (tap to send) or offline (greyed), both with the remove menu.
Tile {
    id: row
    required property string name
    required property bool online
    required property string title
    required property string subtitle
    required property bool hasKey
    // What the lock means (the device proves itself by its key), for the tip and screen readers.
    required property string lockTip
    // A LocalSend device: marked as one.
    required property bool localSend
    // A tap on the online row: the window asks what to send to the device `name`.
    signal sendRequested(string name)
    // Chosen with others for one send (Ctrl-click, Ctrl+Space or its box), and whether any row
    // is chosen now (the online rows then show their boxes).
    property bool chosen: false
    property bool choosing: false
    signal chooseToggled(string name)

    objectName: "deviceRow:" + name
    outlined: !online
    fill: Qt.rgba(Theme.primaryContainer.r, Theme.primaryContainer.g, Theme.primaryContainer.b,
                  chosen ? 1 : 0.55)
    interactive: online
    picks: online
    onPicked: row.chooseToggled(row.name)
    // While rows are chosen the row is heard as chosen or not, and a screen reader's toggle
    // chooses it; its box is for the pointer and not heard again.
    Accessible.checkable: online && choosing
    Accessible.checked: chosen
    Accessible.onToggleAction: if (online && choosing) row.chooseToggled(row.name)
    dotVisible: true
    dotOnline: online
    heading: title
    detail: subtitle
    titleColor: online ? Theme.textOnSurface : Theme.outline
    subtitleColor: online ? Theme.textOnSurfaceVariant : Theme.disabled
    onClicked: if (online) row.sendRequested(row.name)
    accessibleName: Ui.txt ? Ui.format(online ? "a11y.deviceOnline" : "a11y.deviceOffline", [title])
                             + (localSend ? ", " + Ui.txt["peer.localSend"] : "") : ""
    below: LocalSendMark { visible: row.localSend }
    Keys.onMenuPressed: menu.open()

    leading: Icon {
        objectName: "deviceIcon"
        width: 28
        height: 28
        name: "computer"
        color: row.online ? Theme.primary : Theme.outline
    }
    trailing: [
        Item {
            objectName: "lockIcon"
            visible: row.online && row.hasKey
            width: visible ? 20 : 0
            height: 48
            Accessible.role: Accessible.Graphic
            Accessible.name: row.lockTip
            HoverHandler { id: lockHover }
            PlainToolTip {
                visible: lockHover.hovered
                delay: 400
                text: row.lockTip
                width: Math.min(implicitWidth, 360)
            }
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                width: 16
                height: 16
                name: "lock"
                color: Theme.textOnSurfaceVariant
            }
        },
        IconButton {
            id: menuButton
            objectName: "menuButton"
            iconName: "more_vert"
            iconColor: Theme.textOnSurfaceVariant
            tip: Ui.txt ? Ui.format("a11y.actionsFor", [row.title]) : ""
            onClicked: menu.open()
            PopupMenu {
                id: menu
                objectName: "deviceMenu"
                y: menuButton.height
                // Inside the window, whatever room is left below the row.
                margins: 8
                MenuEntry {
                    objectName: "removeItem"
                    height: 48
                    text: Ui.txt["peer.remove"]
                    contentItem: Row {
                        spacing: 10
                        leftPadding: 4
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 20
                            height: 20
                            name: "remove_circle_outline"
                            color: Theme.textOnSurface
                        }
                        PlainLabel {
                            read: false
                            anchors.verticalCenter: parent.verticalCenter
                            text: Ui.txt["peer.remove"]
                            color: Theme.textOnSurface
                        }
                    }
                    onTriggered: Ui.removeDevice(row.name)
                }
            }
        },
        TickBox {
            objectName: "chooseBox"
            visible: row.online && row.choosing
            width: visible ? implicitWidth : 0
            checked: row.chosen
            name: row.title
            heard: false
            onToggled: row.chooseToggled(row.name)
        },
        Item {
            visible: row.online && !row.choosing
            width: visible ? 32 : 0
            height: 48
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                width: 24
                height: 24
                name: "arrow_forward"
                color: Theme.textOnSurfaceVariant
            }
        }
    ]

    // Files dragged from the file manager: an online row takes local ones and sends them at
    // once; an offline row, or URLs that are not local files, refuse the drop.
    DropArea {
        id: dropArea
        objectName: "deviceDrop"
        parent: row
        anchors.fill: parent
        onEntered: function (drag) {
            drag.accepted = row.online && drag.hasUrls && Ui.hasLocalFiles(drag.urls)
        }
        onDropped: function (drop) {
            if (row.online && Ui.sendUrls(drop.urls, row.name)) drop.acceptProposedAction()
        }
    }
    Rectangle {
        objectName: "dropHighlight"
        parent: row
        anchors.fill: parent
        visible: dropArea.containsDrag
        radius: 12
        color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.12)
        border.width: 2
        border.color: Theme.primary
    }
}
