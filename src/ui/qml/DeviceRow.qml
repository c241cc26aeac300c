import QtQuick
import QtQuick.Controls
import Tidewright.Native

// A row of "My devices": online (tap to send) or offline (greyed), both with the remove menu.
Tile {
    id: row
    required property string name
    required property bool online
    required property string title
    required property string subtitle
    required property bool hasKey
    required property var peer

    objectName: "deviceRow:" + name
    outlined: !online
    fill: Qt.rgba(theme.primaryContainer.r, theme.primaryContainer.g, theme.primaryContainer.b, 0.55)
    interactive: online
    dotVisible: true
    dotOnline: online
    heading: title
    detail: subtitle
    titleColor: online ? theme.textOnSurface : theme.outline
    subtitleColor: online ? theme.textOnSurfaceVariant : theme.disabled
    onClicked: if (online) app.pickAndSend(peer)

    leading: Icon {
        objectName: "deviceIcon"
        width: 28
        height: 28
        name: "computer"
        color: row.online ? theme.primary : theme.outline
    }
    trailing: [
        Item {
            objectName: "lockIcon"
            visible: row.online && row.hasKey
            width: visible ? 20 : 0
            height: 48
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                width: 16
                height: 16
                name: "lock"
                color: theme.textOnSurfaceVariant
            }
        },
        IconButton {
            id: menuButton
            objectName: "menuButton"
            iconName: "more_vert"
            iconColor: theme.textOnSurfaceVariant
            onClicked: menu.open()
            Menu {
                id: menu
                objectName: "deviceMenu"
                y: menuButton.height
                MenuItem {
                    objectName: "removeItem"
                    height: 48
                    contentItem: Row {
                        spacing: 10
                        leftPadding: 4
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 20
                            height: 20
                            name: "remove_circle_outline"
                            color: theme.textOnSurface
                        }
                        PlainLabel {
                            anchors.verticalCenter: parent.verticalCenter
                            text: ui.txt["peer.remove"]
                            color: theme.textOnSurface
                        }
                    }
                    onTriggered: ui.removeDevice(row.name)
                }
            }
        },
        Item {
            visible: row.online
            width: visible ? 32 : 0
            height: 48
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                width: 24
                height: 24
                name: "arrow_forward"
                color: theme.textOnSurfaceVariant
            }
        }
    ]
}
