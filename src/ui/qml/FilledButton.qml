import QtQuick
import QtQuick.Controls

// The emphasised button: the primary colour with the scheme's text colour on primary, which
// stays readable in the dark scheme too.
Button {
    id: button
    highlighted: true
    font.capitalization: Font.MixedCase
    contentItem: PlainLabel {
        text: button.text
        font: button.font
        color: button.enabled ? Theme.textOnPrimary : Theme.disabled
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
