import QtQuick
import QtQuick.Controls

// The thirteen languages; choosing one sets it and goes back.
Page {
    id: page
    objectName: "languagePage"
    background: Rectangle { color: theme.surface }

    header: TopBar {
        title: ui.txt["settings.language"]
        showBack: true
        onBack: app.back()
    }

    ListView {
        id: list
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        model: ui.languages
        delegate: RadioDelegate {
            required property var modelData
            objectName: "langRow:" + modelData.code
            width: list.width
            height: 56
            leftPadding: 24
            rightPadding: 16
            text: modelData.name
            font.pixelSize: theme.titleMedium
            checkable: false
            checked: modelData.code === ui.lang
            onClicked: {
                ui.setLang(modelData.code)
                app.back()
            }
        }
    }
}
