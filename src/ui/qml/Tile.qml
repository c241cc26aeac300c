import QtQuick
import QtQuick.Layouts

// One list row on a card: something at the left, a title (after a state dot where asked) with
// a subtitle under it, and something at the right.
Card {
    id: tile
    property string heading
    property string detail
    property bool dotVisible: false
    property bool dotOnline: false
    property color titleColor: Theme.textOnSurface
    property color subtitleColor: Theme.textOnSurfaceVariant
    property int titleSize: Theme.titleMedium
    property int subtitleSize: Theme.bodyMedium
    property bool elideSubtitle: false
    // The title in as many lines as it takes (up to three) instead of one cut short.
    property bool wrapTitle: false
    // Where a title that does not fit is cut: file names lose their middle, keeping the extension.
    property int titleElide: Text.ElideRight
    property alias leading: leadingBox.data
    property alias trailing: trailingBox.data
    property alias below: belowBox.data

    height: Math.max(detail !== "" ? 72 : 56, layout.implicitHeight + 16)
    accessibleName: detail !== "" ? heading + ", " + detail : heading

    RowLayout {
        id: layout
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: trailingBox.children.length > 0 ? 4 : 16
        spacing: 16

        Item {
            id: leadingBox
            Layout.alignment: Qt.AlignVCenter
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2
            RowLayout {
                Layout.fillWidth: true
                spacing: 0
                Dot {
                    objectName: "dot"
                    visible: tile.dotVisible
                    online: tile.dotOnline
                }
                PlainLabel {
                    objectName: "title"
                    read: false
                    Layout.fillWidth: true
                    text: tile.heading
                    font.pixelSize: tile.titleSize
                    font.weight: Font.Medium
                    color: tile.titleColor
                    elide: tile.titleElide
                    wrapMode: tile.wrapTitle ? Text.Wrap : Text.NoWrap
                    maximumLineCount: tile.wrapTitle ? 3 : 1
                }
            }
            PlainLabel {
                objectName: "subtitle"
                read: false
                Layout.fillWidth: true
                visible: tile.detail !== ""
                text: tile.detail
                font.pixelSize: tile.subtitleSize
                color: tile.subtitleColor
                wrapMode: tile.elideSubtitle ? Text.NoWrap : Text.Wrap
                elide: tile.elideSubtitle ? Text.ElideRight : Text.ElideNone
                maximumLineCount: tile.elideSubtitle ? 1 : 4
            }
            Item {
                id: belowBox
                Layout.fillWidth: true
                visible: children.length > 0
                implicitHeight: childrenRect.height
            }
        }
        Row {
            id: trailingBox
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
