import QtQuick
import QtQuick.Controls
import Tidewright.Native

// The main page: this device, my devices, nearby devices, transfers and received files, in one
// scrolling column. It raises one dialog per new incoming request.
Page {
    id: page
    objectName: "panelPage"
    background: Rectangle { color: theme.surface }

    // Ids of the requests already asked about; only grows.
    property var _asked: ({})
    property var _toAsk: []
    readonly property int askedCount: Object.keys(_asked).length

    function _onModel() {
        for (var i = 0; i < ui.requests.count; ++i) {
            var request = ui.requests.get(i)
            if (_asked[request.requestId]) continue
            _asked[request.requestId] = true
            _toAsk.push(request)
            Qt.callLater(page._raiseAsked)
        }
    }
    function _raiseAsked() {
        var list = _toAsk
        _toAsk = []
        for (var i = 0; i < list.length; ++i) app.askIncoming(list[i])
    }
    Connections {
        target: ui
        function onRefreshed() { page._onModel() }
    }
    Component.onCompleted: _onModel()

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

            MHeader {
                objectName: "mineHeader"
                width: parent.width
                label: ui.txt["peers.mine"]
                hint: ui.txt["peers.hint"]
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
                    Label {
                        objectName: "emptyDevicesText"
                        width: parent.width - 40
                        anchors.verticalCenter: parent.verticalCenter
                        text: ui.peersEmpty ? ui.txt["peers.searching"] : ui.txt["peers.empty"]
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
                label: ui.txt["peers.nearby"]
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

            MHeader {
                objectName: "inboxHeader"
                width: parent.width
                label: ui.txt["inbox.title"]
                hint: ui.inboxHint
            }
            Repeater {
                model: ui.inbox
                delegate: InboxRow {}
            }
            Card {
                objectName: "inboxEmptyCard"
                visible: ui.inbox.count === 0
                height: emptyInbox.implicitHeight + 32
                Label {
                    id: emptyInbox
                    x: 16
                    width: parent.width - 32
                    anchors.verticalCenter: parent.verticalCenter
                    text: ui.txt["inbox.empty"]
                    font.pixelSize: theme.bodySmall
                    color: theme.textOnSurface
                    wrapMode: Text.Wrap
                }
            }
        }
    }
}
