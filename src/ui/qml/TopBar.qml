import QtQuick
import QtQuick.Layouts
import Tidewright

// The bar at the top of a page: an optional way back, a title with an optional second line, and
// actions at the right.
Rectangle {
    id: bar
    property string title
    property string subtitle
    property bool showBack: false
    default property alias actions: actionRow.data
    signal back()

    implicitHeight: 64
    color: Theme.surface

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: bar.showBack ? 4 : 16
        anchors.rightMargin: 4
        spacing: 4

        IconButton {
            objectName: "backButton"
            visible: bar.showBack
            iconName: "arrow_back"
            iconColor: Theme.textOnSurface
            tip: Ui.txt["a11y.back"]
            onClicked: bar.back()
        }
        Column {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            PlainLabel {
                objectName: "barTitle"
                // The page is named by it.
                read: false
                width: parent.width
                text: bar.title
                font.pixelSize: Theme.titleLarge
                color: Theme.textOnSurface
                elide: Text.ElideRight
            }
            PlainLabel {
                objectName: "barSubtitle"
                width: parent.width
                visible: bar.subtitle !== ""
                text: bar.subtitle
                font.pixelSize: Theme.bodySmall
                color: Theme.textOnSurfaceVariant
                elide: Text.ElideRight
            }
        }
        Row {
            id: actionRow
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
