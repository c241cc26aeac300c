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
    // As wide as the window, at most 90 % of its height.
    width: parent ? parent.width : 0
    height: Math.min(contentItem.implicitHeight, (parent ? parent.height : 0) * 0.9)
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

    // One action of the sheet: its icon and label, the destructive one in the error colour.
    Component {
        id: actionRow
        ItemDelegate {
            id: action
            required property var modelData
            readonly property bool isDestructive: modelData.key === sheet.destructive
            readonly property color tint: isDestructive ? Theme.error : Theme.textOnSurface
            objectName: "chooserAction:" + modelData.key
            width: sheet.availableWidth
            height: 56
            leftPadding: 24
            rightPadding: 24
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
                    anchors.verticalCenter: parent.verticalCenter
                    text: action.modelData.label
                    font.pixelSize: Theme.bodyMedium + 2
                    color: action.tint
                }
            }
        }
    }

    contentItem: Column {
        topPadding: 10
        bottomPadding: 8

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
        Repeater {
            model: sheet.actions
            delegate: actionRow
        }
        Item { width: 1; height: 8 }
    }
}
