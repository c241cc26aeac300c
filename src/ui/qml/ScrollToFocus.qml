import QtQuick

// Keeps the control with the keyboard focus in sight in `flick`: when the focus moves (Tab, the
// arrows, an action) to something inside it that lies out of view, the content scrolls just
// enough to show it with its ring.
Item {
    id: follower
    required property Flickable flick
    // Room kept around the control for its ring and a little air.
    property real margin: 12
    visible: false

    Connections {
        target: follower.Window.window
        function onActiveFocusItemChanged() { follower.reveal() }
    }
    function reveal() {
        const item = follower.Window.activeFocusItem
        const view = follower.flick
        if (!item || !view.visible) return
        let inside = item
        while (inside && inside !== view.contentItem) inside = inside.parent
        if (!inside) return
        const r = item.mapToItem(view.contentItem, 0, 0, item.width, item.height)
        let y = view.contentY
        if (r.y + r.height + margin > y + view.height) y = r.y + r.height + margin - view.height
        // A control taller than the view shows its top.
        if (r.y - margin < y) y = r.y - margin
        view.contentY = Math.max(0, Math.min(y, view.contentHeight - view.height))
    }
}
