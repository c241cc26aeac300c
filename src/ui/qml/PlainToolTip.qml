import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A tooltip whose text is drawn as plain text.
ToolTip {
    id: tip
    contentItem: PlainLabel {
        text: tip.text
        font: tip.font
        wrapMode: Text.Wrap
        color: tip.Material.foreground
    }
}
