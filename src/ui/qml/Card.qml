import QtQuick
import QtQuick.Controls

// A card: outlined, or filled with `fill`, with rounded corners that clip its content, and the
// usual hover and press shading when it reacts to taps.
Rectangle {
    id: card
    property bool outlined: true
    property color fill: "transparent"
    property bool interactive: false
    readonly property bool pressed: area.pressed
    default property alias content: body.data
    signal clicked()
    signal pressAndHold()

    // 4 of margin at both sides, as the section headers have.
    x: 4
    width: parent ? parent.width - 8 : 0
    radius: 12
    color: outlined ? "transparent" : fill
    border.width: outlined ? 1 : 0
    border.color: theme.outlineVariant
    clip: true

    Rectangle {
        anchors.fill: parent
        radius: card.radius
        color: theme.textOnSurface
        opacity: !card.interactive ? 0 : area.pressed ? 0.12 : area.containsMouse ? 0.06 : 0
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: card.interactive
        hoverEnabled: card.interactive
        cursorShape: card.interactive ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: card.clicked()
        onPressAndHold: card.pressAndHold()
    }
    Item {
        id: body
        anchors.fill: parent
    }
}
