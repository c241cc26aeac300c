pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Tidewright

// The action sheet from the bottom edge: a title and one row per action. Completes with the
// chosen action's key, or with null when dismissed (click outside, drag down, Escape). A sheet
// of several choices (devices) also has a box on each row: ticked rows (their box, Ctrl-click,
// Space) are sent to together with the button under the list, and the sheet completes with
// the list of their keys.
Drawer {
    id: sheet
    objectName: "chooser"
    edge: Qt.BottomEdge
    // As wide as the window, at most 90 % of its height; the list scrolls in what is left.
    width: parent ? parent.width : 0
    height: Math.min(sheetColumn.implicitHeight, maxHeight)
    readonly property real maxHeight: (parent ? parent.height : 0) * 0.9
    readonly property real roomForList: Math.max(56, maxHeight - 10 - 8 - 4 - 14
                                                 - titleLabel.height - 8 - 8
                                                 - (several ? hintLabel.height
                                                              + sendSeveral.height + 8 : 0))
    modal: true
    focus: true
    property PopupName _naming: PopupName { popup: sheet; name: sheet.title }
    // The scrim: black at 32 % in both schemes.
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
    dragMargin: 0

    property string title
    property var actions: []
    property string destructive
    // Whether rows can be ticked to choose several at once.
    property bool several: false
    // The keys of the ticked rows, in the order of the list.
    property var ticked: []
    property var _callback: null
    property var _chosen: null

    // Shows the sheet; `callback(key or null)` runs once it has closed.
    function choose(title, actions, destructive, callback) {
        sheet.several = false
        sheet._show(title, actions, destructive, callback)
    }
    // The same with boxes to tick several rows; `callback(key, list of keys, or null)`.
    function chooseSeveral(title, actions, callback) {
        sheet.several = actions.length > 1
        sheet._show(title, actions, "", callback)
    }
    function _show(title, actions, destructive, callback) {
        sheet.ticked = []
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
    function isTicked(key) { return sheet.ticked.indexOf(key) >= 0 }
    function toggle(key) {
        const now = sheet.actions.map(function (a) { return a.key }).filter(function (k) {
            return k === key ? !sheet.isTicked(k) : sheet.isTicked(k)
        })
        sheet.ticked = now
    }
    // Return, Enter or the row clicked: the ticked rows when there are any, else this one.
    function _pickFrom(key) {
        if (sheet.several && sheet.ticked.length > 0) {
            if (sheet.ticked.length === 1) sheet._pick(sheet.ticked[0])
            else sheet._pick(sheet.ticked.slice())
        } else {
            sheet._pick(key)
        }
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
            // Heard as the sheet's name.
            read: false
            text: sheet.title
            font.pixelSize: Theme.titleMedium
            font.weight: Font.Medium
            color: Theme.textOnSurface
            // Every device it sends to, on as many lines as that takes (names are cut short).
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            maximumLineCount: 3
        }
        PlainLabel {
            id: hintLabel
            objectName: "chooserHint"
            visible: sheet.several
            x: 24
            width: parent.width - 48
            topPadding: 4
            text: Ui.txt["drop.severalHint"]
            font.pixelSize: Theme.bodySmall
            color: Theme.textOnSurfaceVariant
            wrapMode: Text.Wrap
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
                        sheet._pickFrom(sheet.actions[list.currentIndex].key)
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
                background: Shade {
                    pressed: action.down
                    hovered: action.hovered
                    highlighted: action.highlighted
                }
                readonly property bool isTicked: sheet.isTicked(modelData.key)
                // The row has the keyboard as the list's current item: Space ticks it here,
                // before the row would take it as a click.
                Keys.onPressed: function (event) {
                    if (event.key === Qt.Key_Space && sheet.several) {
                        sheet.toggle(action.modelData.key)
                        event.accepted = true
                    }
                }
                // A delegate is heard as an inert list item whatever its role is set to: the
                // row is heard through the item below instead, and its box not again.
                Accessible.ignored: true
                onClicked: {
                    // Once rows are ticked, a click ticks too.
                    if (sheet.several && sheet.ticked.length > 0) {
                        list.currentIndex = index
                        sheet.toggle(modelData.key)
                        return
                    }
                    sheet._pick(modelData.key)
                }
                // Ctrl-click ticks the row; any other click goes on to the row.
                MouseArea {
                    anchors.fill: parent
                    enabled: sheet.several
                    onPressed: function (mouse) {
                        mouse.accepted = (mouse.modifiers & Qt.ControlModifier) !== 0
                    }
                    onClicked: {
                        list.currentIndex = action.index
                        sheet.toggle(action.modelData.key)
                    }
                }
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
                        width: action.availableWidth - 40 - (sheet.several ? 48 : 0)
                        text: action.modelData.label
                        font.pixelSize: Theme.bodyMedium + 2
                        color: action.tint
                        elide: Text.ElideRight
                    }
                }
                // To a screen reader the row is a button that chooses, or where rows are ticked
                // a box to tick; the current row is the selected one.
                Item {
                    objectName: "chooserChoice"
                    anchors.fill: parent
                    Accessible.role: sheet.several ? Accessible.CheckBox : Accessible.Button
                    Accessible.name: action.modelData.label
                    Accessible.selected: action.current
                    Accessible.checkable: sheet.several
                    Accessible.checked: action.isTicked
                    Accessible.onPressAction: {
                        if (sheet.several) sheet.toggle(action.modelData.key)
                        else sheet._pick(action.modelData.key)
                    }
                    Accessible.onToggleAction: if (sheet.several) sheet.toggle(action.modelData.key)
                }
                TickBox {
                    objectName: "chooserTick:" + action.modelData.key
                    visible: sheet.several
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    checked: action.isTicked
                    name: action.modelData.label
                    heard: false
                    onToggled: {
                        list.currentIndex = action.index
                        sheet.toggle(action.modelData.key)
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
        FilledButton {
            id: sendSeveral
            objectName: "chooserSendSeveral"
            visible: sheet.several
            enabled: sheet.ticked.length > 0
            anchors.right: parent.right
            anchors.rightMargin: 24
            focusPolicy: Qt.NoFocus
            // Said again when the language changes.
            text: !Ui.txt ? "" : sheet.ticked.length > 0 ? Ui.plural("send.toDevices", sheet.ticked.length)
                                                         : Ui.txt["send.tickDevices"]
            onClicked: sheet._pickFrom("")
        }
        Item { width: 1; height: sheet.several ? 8 : 0 }
    }
}
