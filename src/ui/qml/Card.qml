import QtQuick

// A card: outlined, or filled with `fill`, with rounded corners that clip its content, and the
// usual hover and press shading when it reacts to clicks. One that reacts can be reached with
// the keyboard (Tab), shows a ring while it has the focus, and is pressed with Space, Enter or
// Return; to a screen reader it is a button named `accessibleName`, otherwise a list item.
Rectangle {
    id: card
    property bool outlined: true
    property color fill: "transparent"
    property bool interactive: false
    property string accessibleName
    readonly property bool pressed: area.pressed
    default property alias content: body.data
    signal clicked()
    // Where `picks` is set: Ctrl-click or Ctrl+Space, which then is not a click.
    property bool picks: false
    signal picked()
    signal pressAndHold()
    // A right-click at (x, y) in the card.
    signal contextMenu(real x, real y)

    // 4 of margin at both sides, as the section headers have.
    x: 4
    width: parent ? parent.width - 8 : 0
    radius: 12
    color: outlined ? "transparent" : fill
    border.width: card.activeFocus ? 2 : outlined ? 1 : 0
    border.color: card.activeFocus ? Theme.primary : Theme.outlineVariant
    clip: true
    // One that stops reacting while it has the focus (a device that went offline) keeps it until
    // the focus moves on: the toolkit cannot take the item with the focus out of the Tab order.
    activeFocusOnTab: interactive || activeFocus
    Accessible.role: interactive ? Accessible.Button : Accessible.ListItem
    // A card that only holds texts is not a row of its own: the texts are heard.
    Accessible.ignored: !interactive && accessibleName === ""
    Accessible.name: accessibleName
    Accessible.focusable: activeFocusOnTab
    Accessible.onPressAction: if (card.interactive) card.clicked()
    Keys.onPressed: function (event) {
        if (card.interactive && card.picks && event.key === Qt.Key_Space
                && event.modifiers === Qt.ControlModifier) {
            event.accepted = true
            card.picked()
            return
        }
        if (!card.interactive || event.modifiers & ~Qt.KeypadModifier) return
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return
                || event.key === Qt.Key_Enter) {
            event.accepted = true
            card.clicked()
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: card.radius
        color: Theme.textOnSurface
        opacity: !card.interactive ? 0 : area.pressed ? 0.12 : area.containsMouse ? 0.06 : 0
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: card.interactive
        hoverEnabled: card.interactive
        cursorShape: card.interactive ? Qt.PointingHandCursor : Qt.ArrowCursor
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: function (mouse) {
            if (mouse.button === Qt.RightButton) card.contextMenu(mouse.x, mouse.y)
            else if (card.picks && (mouse.modifiers & Qt.ControlModifier)) card.picked()
            else card.clicked()
        }
        onPressAndHold: function (mouse) {
            if (mouse.button === Qt.LeftButton) card.pressAndHold()
        }
    }
    Item {
        id: body
        anchors.fill: parent
    }
}
