import QtQuick
import QtQuick.Layouts
import Tidewright

// A value the user may need to type on another device, with a button that copies it.
RowLayout {
    id: line
    property string value
    property bool monospace: false
    // What the button says it copies.
    property string copyName: Ui.txt ? Ui.format("settings.copyValue", [value]) : ""
    property bool _copied: false
    spacing: 4

    PlainLabel {
        objectName: "copyValue"
        Layout.fillWidth: true
        text: line.value
        font: line.monospace ? Qt.font({ family: "monospace", pixelSize: Theme.bodyMedium })
                             : Qt.font({ pixelSize: Theme.bodyMedium })
        color: Theme.textOnSurface
        wrapMode: Text.WrapAnywhere
    }
    IconButton {
        objectName: "copyButton"
        Layout.preferredWidth: 40
        Layout.preferredHeight: 40
        iconName: "content_copy"
        iconSize: 20
        tip: line._copied ? Ui.txt["settings.copied"] : line.copyName
        onClicked: {
            Ui.copyText(line.value)
            line._copied = true
            copiedTimer.restart()
        }
    }
    Timer {
        id: copiedTimer
        interval: 2000
        onTriggered: line._copied = false
    }
}
