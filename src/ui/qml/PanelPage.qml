import QtQuick
import QtQuick.Controls
import Tidewright.Native

// The main page: what keeps the app from working (if anything), my devices, nearby devices,
// transfers and received files, in one scrolling column. It raises one dialog per new incoming
// request and closes it when the request is no longer pending.
Page {
    id: page
    objectName: "panelPage"
    background: Rectangle { color: theme.surface }

    Connections {
        target: ui
        function onRequestArrived(request) { app.askIncoming(request) }
        function onRequestEnded(requestId) { app.closeRequest(requestId) }
    }

    header: TopBar {
        title: "Tidewright"
        subtitle: ui.deviceLine
        IconButton {
            objectName: "settingsButton"
            iconName: "settings"
            iconColor: theme.textOnSurfaceVariant
            tip: ui.txt["settings.title"]
            onClicked: app.openSettings()
        }
    }

    Flickable {
        id: flick
        objectName: "mainList"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.height + 8 + 24
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            objectName: "mainColumn"
            y: 8
            // On a wide window the list is at most 760 wide (margins included) and centred.
            readonly property real outer: app.wide ? Math.min(flick.width, 760) : flick.width
            x: (flick.width - outer) / 2 + 16
            width: outer - 32
            spacing: 8

            // Problems: each says what does not work and why, until it is mended.
            Card {
                objectName: "problemCard"
                visible: ui.problems.length > 0
                outlined: false
                fill: theme.errorContainer
                height: problemColumn.implicitHeight + 24
                Column {
                    id: problemColumn
                    x: 16
                    y: 12
                    width: parent.width - 32
                    spacing: 6
                    Repeater {
                        model: ui.problems
                        delegate: Row {
                            required property string modelData
                            width: problemColumn.width
                            spacing: 12
                            Icon {
                                width: 20
                                height: 20
                                name: "error_outline"
                                color: theme.textOnErrorContainer
                            }
                            PlainLabel {
                                objectName: "problemText"
                                width: parent.width - 32
                                text: modelData
                                font.pixelSize: theme.bodyMedium
                                color: theme.textOnErrorContainer
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                }
            }

            MHeader {
                objectName: "mineHeader"
                width: parent.width
                label: ui.txt["peers.mine"]
                hint: ui.txt["peers.hintDesktop"]
            }
            Repeater {
                model: ui.myDevices
                delegate: DeviceRow {}
            }
            Card {
                objectName: ui.peersEmpty ? "searchingCard" : "noDevicesCard"
                visible: ui.myDevices.count === 0
                height: Math.max(56, emptyLine.implicitHeight + 24)
                Row {
                    id: emptyLine
                    x: 16
                    width: parent.width - 32
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 16
                    // Turned by a timer, not by an animation: an animation asks for frames as
                    // fast as the display takes them, which without vsync (a virtual display,
                    // software rendering) keeps the renderer busy hundreds of times a second.
                    Icon {
                        id: searchSpinner
                        objectName: "searchSpinner"
                        name: "progress_activity"
                        color: theme.primary
                        visible: ui.peersEmpty
                        width: 24
                        height: 24
                        anchors.verticalCenter: parent.verticalCenter
                        Timer {
                            interval: ui.softwareDrawn ? 100 : 33
                            repeat: true
                            running: searchSpinner.visible
                            onTriggered: searchSpinner.rotation =
                                (searchSpinner.rotation + (ui.softwareDrawn ? 18 : 12)) % 360
                        }
                    }
                    Icon {
                        objectName: "addHintIcon"
                        visible: !ui.peersEmpty
                        width: 24
                        height: 24
                        name: "add_circle_outline"
                        color: theme.textOnSurfaceVariant
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    PlainLabel {
                        objectName: "emptyDevicesText"
                        width: parent.width - 40
                        anchors.verticalCenter: parent.verticalCenter
                        text: ui.peersEmpty ? ui.txt["peers.searchingDesktop"] : ui.txt["peers.empty"]
                        font.pixelSize: theme.bodySmall
                        color: theme.textOnSurface
                        wrapMode: Text.Wrap
                    }
                }
            }

            MHeader {
                objectName: "nearbyHeader"
                visible: ui.nearby.count > 0
                width: parent.width
                label: ui.txt["peers.nearbyDesktop"]
            }
            Repeater {
                model: ui.nearby
                delegate: NearbyRow {}
            }

            MHeader {
                objectName: "jobsHeader"
                visible: ui.jobs.count > 0
                width: parent.width
                label: ui.txt["jobs.title"]
            }
            Repeater {
                model: ui.jobs
                delegate: JobRow {}
            }

            Item {
                width: parent.width
                height: inboxHeader.height
                MHeader {
                    id: inboxHeader
                    objectName: "inboxHeader"
                    width: parent.width - openFolderButton.width - 4
                    label: ui.txt["inbox.title"]
                    hint: ui.inboxHint
                }
                Button {
                    id: openFolderButton
                    objectName: "openFolderButton"
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    flat: true
                    highlighted: true
                    font.capitalization: Font.MixedCase
                    text: ui.txt["inbox.openFolder"]
                    onClicked: ui.openSaveFolder()
                }
            }
            Repeater {
                model: ui.inbox
                delegate: InboxRow {}
            }
            Card {
                objectName: "inboxEmptyCard"
                visible: ui.inbox.count === 0
                height: emptyInbox.implicitHeight + 32
                PlainLabel {
                    id: emptyInbox
                    x: 16
                    width: parent.width - 32
                    anchors.verticalCenter: parent.verticalCenter
                    text: ui.txt["inbox.emptyDesktop"]
                    font.pixelSize: theme.bodySmall
                    color: theme.textOnSurface
                    wrapMode: Text.Wrap
                }
            }
        }
    }
}
