pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Tidewright

// The thirteen languages; choosing one sets it and goes back. Tab and the arrow keys go from
// one to the next, Space, Return or Enter chooses; a screen reader hears a choice of one.
Page {
    id: page
    objectName: "languagePage"
    signal backRequested()
    background: Rectangle { color: Theme.surface }
    Keys.onEscapePressed: page.backRequested()
    StackView.onActivated: page.forceActiveFocus()

    Accessible.name: Ui.txt["settings.language"]
    header: TopBar {
        title: Ui.txt["settings.language"]
        showBack: true
        onBack: page.backRequested()
    }

    function choose(code) {
        Ui.setLang(code)
        page.backRequested()
    }

    Flickable {
        id: flick
        objectName: "languageFlick"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.height
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            width: flick.width
            Repeater {
                id: rows
                model: Ui.languages
                delegate: RadioDelegate {
                    id: row
                    required property var modelData
                    required property int index
                    objectName: "langRow:" + modelData.code
                    width: column.width
                    height: 56
                    leftPadding: 24
                    rightPadding: 16
                    text: modelData.name
                    font.pixelSize: Theme.titleMedium
                    checkable: false
                    checked: modelData.code === Ui.lang
                    focusPolicy: Qt.StrongFocus
                    background: Shade {
                        pressed: row.down
                        hovered: row.hovered
                        highlighted: row.highlighted
                    }
                    Accessible.role: Accessible.RadioButton
                    Accessible.name: modelData.name
                    Accessible.checkable: true
                    Accessible.checked: checked
                    Accessible.onPressAction: page.choose(row.modelData.code)
                    Accessible.onToggleAction: page.choose(row.modelData.code)
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    Keys.onUpPressed: row.step(-1)
                    Keys.onDownPressed: row.step(1)
                    onClicked: page.choose(modelData.code)
                    function step(by) {
                        const next = rows.itemAt(index + by)
                        if (next) next.forceActiveFocus(Qt.TabFocusReason)
                    }
                    FocusRing { target: row; shown: row.visualFocus; gap: -2 }
                }
            }
        }
    }
    ScrollToFocus { flick: flick }
}
