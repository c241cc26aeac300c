pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Tidewright

// The action sheet from the bottom edge: a title and one row per action. Completes with the
// chosen action's key, or with null when dismissed (tap outside, drag down, Escape).
Drawer {
    id: sheet
    objectName: "chooser"
    edge: Qt.BottomEdge
    // As wide as the window, at most 90 % of its height; the list scrolls in what is left.
    width: parent ? parent.width : 0
    height: Math.min(sheetColumn.implicitHeight, maxHeight)
    readonly property real maxHeight: (parent ? parent.height : 0) * 0.9
    readonly property real roomForList: Math.max(56, maxHeight - 10 - 8 - 4 - 14
                                                 - titleLabel.height - 8 - 8)
    modal: true
    focus: true
    // The scrim: black at 32 % in both schemes.
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
    dragMargin: 0

    property string title
    property var actions: []
    property string destructive
    property var _callback: null
    property var _chosen: null

    // Shows the sheet; `callback(key or null)` runs once it has closed.
    function choose(title, actions, destructive, callback) {
        sheet.title = title
        sheet.actions = actions
        sheet.destructive = destructive || ""
        sheet._chosen = null
        sheet._callback = callback
        sheet.open()
    }
    function _pick(key) {
        _chosen = key
        close()
    }
    onClosed: {
        var callback = _callback
        var key = _chosen
        _callback = null
        _chosen = null
        if (callback) callback(key)
    }

    background: Rectangle {
        color: Theme.surfaceContainer
        radius: 28
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.radius
            color: parent.color
        }
    }

    onOpened: {
        list.currentIndex = 0
        list.positionViewAtBeginning()
        list.forceActiveFocus(Qt.TabFocusReason)
    }

    Column {
        id: sheetColumn
        width: sheet.availableWidth
        topPadding: 10
        bottomPadding: 8
        Accessible.role: Accessible.Dialog
        Accessible.name: sheet.title

        // The drag handle.
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 32
            height: 4
            radius: 2
            color: Theme.textOnSurfaceVariant
            opacity: 0.4
        }
        Item { width: 1; height: 14 }
        PlainLabel {
            id: titleLabel
            objectName: "chooserTitle"
            x: 24
            width: parent.width - 48
            text: sheet.title
            font.pixelSize: Theme.titleMedium
            font.weight: Font.Medium
            color: Theme.textOnSurface
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Item { width: 1; height: 8 }
        // The actions scroll when there are more than the sheet holds. Up, Down, Tab and
        // Shift+Tab move between them, Home and End to the ends, and Enter, Return or Space
        // chooses.
        ListView {
            id: list
            objectName: "chooserList"
            width: parent.width
            height: Math.min(contentHeight, sheet.roomForList)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            keyNavigationWraps: false
            highlightMoveDuration: 0
            model: sheet.actions
            Accessible.role: Accessible.List
            Accessible.name: sheet.title
            ScrollBar.vertical: ScrollBar {
                objectName: "chooserScrollBar"
                policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            }
            Keys.onPressed: function (event) {
                if (event.key === Qt.Key_Tab) list.incrementCurrentIndex()
                else if (event.key === Qt.Key_Backtab) list.decrementCurrentIndex()
                else if (event.key === Qt.Key_Home) list.currentIndex = 0
                else if (event.key === Qt.Key_End) list.currentIndex = list.count - 1
                else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                         || event.key === Qt.Key_Space) {
                    if (list.currentIndex >= 0)
                        sheet._pick(sheet.actions[list.currentIndex].key)
                }
                else return
                event.accepted = true
            }
            delegate: ItemDelegate {
                id: action
                required property var modelData
                required property int index
                readonly property bool isDestructive: modelData.key === sheet.destructive
                readonly property color tint: isDestructive ? Theme.error : Theme.textOnSurface
                readonly property bool current: ListView.isCurrentItem
                objectName: "chooserAction:" + modelData.key
                width: list.width
                height: 56
                leftPadding: 24
                rightPadding: 24
                focusPolicy: Qt.NoFocus
                highlighted: current && list.activeFocus
                Accessible.role: Accessible.ListItem
                Accessible.name: modelData.label
                Accessible.selected: current
                onClicked: sheet._pick(modelData.key)
                contentItem: Row {
                    spacing: 16
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 24
                        height: 24
                        name: action.modelData.icon
                        color: action.isDestructive ? Theme.error : Theme.textOnSurfaceVariant
                    }
                    PlainLabel {
                        objectName: "actionLabel"
                        read: false
                        anchors.verticalCenter: parent.verticalCenter
                        width: action.availableWidth - 40
                        text: action.modelData.label
                        font.pixelSize: Theme.bodyMedium + 2
                        color: action.tint
                        elide: Text.ElideRight
                    }
                }
                FocusRing {
                    target: action
                    shown: action.highlighted
                    gap: -3
                }
            }
        }
        Item { width: 1; height: 8 }
    }
}
