pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Tidewright

// The thirteen languages; choosing one sets it and goes back.
Page {
    id: page
    objectName: "languagePage"
    signal backRequested()
    background: Rectangle { color: Theme.surface }

    header: TopBar {
        title: Ui.txt["settings.language"]
        showBack: true
        onBack: page.backRequested()
    }

    ListView {
        id: list
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        model: Ui.languages
        delegate: RadioDelegate {
            id: langRow
            required property var modelData
            objectName: "langRow:" + modelData.code
            width: list.width
            height: 56
            leftPadding: 24
            rightPadding: 16
            text: modelData.name
            font.pixelSize: Theme.titleMedium
            checkable: false
            checked: modelData.code === Ui.lang
            background: Shade {
                pressed: langRow.down
                hovered: langRow.hovered
                highlighted: langRow.highlighted
            }
            Accessible.name: modelData.name
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: {
                Ui.setLang(modelData.code)
                page.backRequested()
            }
        }
    }
}
