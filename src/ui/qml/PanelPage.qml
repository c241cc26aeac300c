pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Tidewright

// The main page: what keeps the app from working (if anything), my devices, nearby devices,
// transfers and received files, in one scrolling column. What opens over it (the settings, the
// send sheet, an item's menu) the window opens when asked through the signals.
Page {
    id: page
    objectName: "panelPage"
    background: Rectangle { color: Theme.surface }

    // A wide window: the list keeps to a readable width in the middle.
    required property bool wide
    signal settingsRequested()
    // "Add by address…": for a device that discovery does not find.
    signal addByAddressRequested()
    // Files are to go to the device of "My devices" named `name`.
    signal sendRequested(string name)
    // The devices chosen together for one send (Ctrl-click on their rows).
    property var chosenDevices: []
    signal chooseToggled(string name)
    signal chosenCleared()
    // The actions of the received item at `path`: a menu at (x, y) in `around`.
    signal itemMenuRequested(string path, Item around, real x, real y)

    // After an action the focus goes to the row that it made or that takes the old one's place
    // (a device added, a send resumed): `want(row)` picks it once the lists show it, for a
    // few seconds at most.
    property var _focusWant: null
    function focusRowWhen(want) {
        page._focusWant = want
        focusWantTimer.restart()
        page._takeFocus()
    }
    function _takeFocus() {
        if (!page._focusWant) return
        for (let i = 0; i < column.children.length; ++i) {
            const child = column.children[i]
            if (child.visible && page._focusWant(child)) {
                page._focusWant = null
                child.forceActiveFocus(Qt.TabFocusReason)
                return
            }
        }
    }
    Timer {
        id: focusWantTimer
        interval: 3000
        onTriggered: page._focusWant = null
    }
    Connections {
        target: Ui
        function onRefreshed() {
            page._takeFocus()
            page._afterDelete()
        }
    }
    // A received item goes to the trash (or is deleted, once confirmed): once its row is gone
    // the focus goes to the row after it, or to the last row, or to "Open folder" when none is
    // left.
    property string _deleting
    property int _deletingAt: -1
    function _inboxIndex(path) {
        for (let i = 0; i < inboxRows.count; ++i) {
            const row = inboxRows.itemAt(i) as InboxRow
            if (row && row.path === path) return i
        }
        return -1
    }
    function deleteItem(path) {
        page._deleting = path
        page._deletingAt = page._inboxIndex(path)
        Ui.deleteItem(path)
        page._afterDelete()
    }
    function _afterDelete() {
        if (page._deleting === "" || page._inboxIndex(page._deleting) >= 0) return
        page._deleting = ""
        const next = inboxRows.count > 0
            ? inboxRows.itemAt(Math.max(0, Math.min(page._deletingAt, inboxRows.count - 1)))
            : null
        if (next) next.forceActiveFocus(Qt.TabFocusReason)
        else openFolderButton.forceActiveFocus(Qt.TabFocusReason)
    }
    // Back from the settings: the focus is where it was, on their button.
    StackView.onActivated: if (page._leftForSettings) settingsButton.forceActiveFocus(Qt.TabFocusReason)
    property bool _leftForSettings: false

    // The search has gone on for 30 s without finding anything.
    property bool searchedLong: false
    Timer {
        objectName: "searchTimer"
        interval: Ui.searchMs
        running: Ui.searching && !page.searchedLong
        onTriggered: page.searchedLong = true
    }
    Connections {
        target: Ui
        function onStateChanged() { if (!Ui.searching) page.searchedLong = false }
    }

    Accessible.name: "Tidewright"
    // The row whose turn it is to take Tab's stop among the nearby devices.
    property int nearbyStop: 0
    function stopAt(index) {
        stopTimer.index = index
        stopTimer.restart()
    }
    Timer {
        id: stopTimer
        property int index
        interval: 0
        onTriggered: page.nearbyStop = index
    }

    header: TopBar {
        title: "Tidewright"
        subtitle: Ui.deviceLine
        IconButton {
            objectName: "refreshButton"
            iconName: "refresh"
            iconColor: Theme.textOnSurfaceVariant
            tip: Ui.txt["peers.refresh"]
            onClicked: Ui.refreshDevices()
        }
        IconButton {
            id: settingsButton
            objectName: "settingsButton"
            iconName: "settings"
            iconColor: Theme.textOnSurfaceVariant
            tip: Ui.txt["settings.title"]
            onClicked: {
                page._leftForSettings = true
                page.settingsRequested()
            }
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
            readonly property real outer: page.wide ? Math.min(flick.width, 760) : flick.width
            x: (flick.width - outer) / 2 + 16
            width: outer - 32
            spacing: 8

            // Problems: each says what does not work and why, until it is mended.
            Card {
                objectName: "problemCard"
                visible: Ui.problems.length > 0
                outlined: false
                fill: Theme.errorContainer
                height: problemColumn.implicitHeight + 24
                Column {
                    id: problemColumn
                    x: 16
                    y: 12
                    width: parent.width - 32
                    spacing: 6
                    Repeater {
                        model: Ui.problems
                        delegate: Row {
                            id: problem
                            required property string modelData
                            width: problemColumn.width
                            spacing: 12
                            Icon {
                                width: 20
                                height: 20
                                name: "error_outline"
                                color: Theme.textOnErrorContainer
                            }
                            PlainLabel {
                                objectName: "problemText"
                                width: parent.width - 32
                                text: problem.modelData
                                font.pixelSize: Theme.bodyMedium
                                color: Theme.textOnErrorContainer
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                }
            }

            MHeader {
                objectName: "mineHeader"
                width: parent.width
                label: Ui.txt["peers.mine"]
                hint: Ui.txt["peers.hintDesktop"]
            }
            Repeater {
                model: Ui.myDevices
                delegate: DeviceRow {
                    chosen: page.chosenDevices.indexOf(name) >= 0
                    choosing: page.chosenDevices.length > 0
                    onSendRequested: function (name) { page.sendRequested(name) }
                    onChooseToggled: function (name) { page.chooseToggled(name) }
                }
            }
            // While devices are chosen together: who, what a click does, and a way out.
            Item {
                objectName: "chosenBar"
                visible: page.chosenDevices.length > 0
                width: parent.width
                height: visible ? Math.max(chosenLabel.implicitHeight, clearChosen.implicitHeight) + 8 : 0
                PlainLabel {
                    id: chosenLabel
                    objectName: "chosenLabel"
                    x: 16
                    width: parent.width - 32 - clearChosen.width - 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: Ui.txt ? Ui.format("peers.chosen", [page.chosenDevices.join(", ")]) : ""
                    font.pixelSize: Theme.bodySmall
                    color: Theme.textOnSurfaceVariant
                    wrapMode: Text.Wrap
                }
                TextButton {
                    id: clearChosen
                    objectName: "clearChosenButton"
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: Ui.txt["peers.clearChosen"]
                    onClicked: page.chosenCleared()
                }
            }
            Card {
                objectName: Ui.peersEmpty ? "searchingCard" : "noDevicesCard"
                visible: Ui.myDevices.count === 0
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
                    // It turns for the first 30 s of a search, and never while discovery cannot
                    // work; after that the card says what to try.
                    Icon {
                        id: searchSpinner
                        objectName: "searchSpinner"
                        name: "progress_activity"
                        color: Theme.primary
                        visible: Ui.searching && !page.searchedLong
                        width: 24
                        height: 24
                        anchors.verticalCenter: parent.verticalCenter
                        Timer {
                            objectName: "spinnerTimer"
                            interval: Ui.softwareDrawn ? 100 : 33
                            repeat: true
                            // Drawn in software, every turn redraws the whole window on the
                            // processor that a transfer needs; while one runs, its row shows
                            // that the app is at work, and the spinner rests.
                            running: searchSpinner.visible
                                     && !(Ui.softwareDrawn && Ui.jobs.count > 0)
                            onTriggered: searchSpinner.rotation =
                                (searchSpinner.rotation + (Ui.softwareDrawn ? 18 : 12)) % 360
                        }
                    }
                    Icon {
                        objectName: "searchedIcon"
                        visible: Ui.peersEmpty && !searchSpinner.visible
                        width: 24
                        height: 24
                        name: "error_outline"
                        color: Theme.textOnSurfaceVariant
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Icon {
                        objectName: "addHintIcon"
                        visible: !Ui.peersEmpty
                        width: 24
                        height: 24
                        name: "add_circle_outline"
                        color: Theme.textOnSurfaceVariant
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    PlainLabel {
                        objectName: "emptyDevicesText"
                        width: parent.width - 40
                        anchors.verticalCenter: parent.verticalCenter
                        text: !Ui.peersEmpty ? Ui.txt["peers.empty"]
                              : searchSpinner.visible ? Ui.txt["peers.searchingDesktop"]
                              : Ui.txt["peers.nothingYet"]
                        font.pixelSize: Theme.bodySmall
                        color: Theme.textOnSurface
                        wrapMode: Text.Wrap
                    }
                }
            }

            TextButton {
                objectName: "addByAddressButton"
                text: Ui.txt["peers.addByAddress"]
                onClicked: page.addByAddressRequested()
            }

            // Transfers under way, waiting or failed, and missed requests: above the nearby
            // devices, so that a long list of them never pushes these out of sight.
            MHeader {
                objectName: "jobsHeader"
                visible: Ui.jobs.count > 0 || Ui.missed.count > 0
                width: parent.width
                label: Ui.txt["jobs.title"]
            }
            Repeater {
                model: Ui.jobs
                delegate: JobRow {
                    onResumed: function (id) {
                        page.focusRowWhen(function (row) { return row.jobId === id })
                    }
                }
            }
            Repeater {
                model: Ui.missed
                delegate: MissedRow {}
            }

            MHeader {
                objectName: "nearbyHeader"
                visible: Ui.nearby.count > 0
                width: parent.width
                label: Ui.txt["peers.nearbyDesktop"]
            }
            // The nearby devices, however many, are passed with one Tab: it enters at the row
            // last visited (the first at first) and leaves past the list; Up and Down move
            // between them.
            Repeater {
                id: nearbyRows
                model: Ui.nearby
                delegate: NearbyRow {
                    id: nearbyRow
                    tabStop: index === Math.min(page.nearbyStop, nearbyRows.count - 1)
                    // Once the focus has moved: the row it left gives up its stop only then.
                    onActiveFocusChanged: if (activeFocus) page.stopAt(index)
                    onStepRequested: function (by) {
                        const next = nearbyRows.itemAt(nearbyRow.index + by)
                        if (next) next.forceActiveFocus(Qt.TabFocusReason)
                    }
                    onAdded: function (name) {
                        // Not on a row that goes: the list holds the focus until the new row
                        // takes it.
                        column.forceActiveFocus()
                        page.focusRowWhen(function (row) {
                            return row.objectName === "deviceRow:" + name
                        })
                    }
                }
            }

            Item {
                width: parent.width
                height: inboxHeader.height
                MHeader {
                    id: inboxHeader
                    objectName: "inboxHeader"
                    width: parent.width - openFolderButton.width - 4
                    label: Ui.txt["inbox.title"]
                    hint: Ui.inboxHint
                }
                TextButton {
                    id: openFolderButton
                    objectName: "openFolderButton"
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    text: Ui.txt["inbox.openFolder"]
                    onClicked: Ui.openSaveFolder()
                }
            }
            Repeater {
                model: Ui.texts
                delegate: TextCard {}
            }
            Repeater {
                id: inboxRows
                model: Ui.inbox
                delegate: InboxRow {
                    onMenuRequested: function (path, around, x, y) {
                        page.itemMenuRequested(path, around, x, y)
                    }
                    onDeleteRequested: function (path) { page.deleteItem(path) }
                }
            }
            Card {
                objectName: "inboxEmptyCard"
                visible: Ui.inbox.count === 0 && Ui.texts.count === 0
                height: emptyInbox.implicitHeight + 32
                PlainLabel {
                    id: emptyInbox
                    x: 16
                    width: parent.width - 32
                    anchors.verticalCenter: parent.verticalCenter
                    text: Ui.txt["inbox.emptyDesktop"]
                    font.pixelSize: Theme.bodySmall
                    color: Theme.textOnSurface
                    wrapMode: Text.Wrap
                }
            }
        }
    }
    ScrollToFocus { flick: flick }
}
