import QtQuick
import QtQuick.Controls

// The emphasised button: the primary colour with the scheme's text colour on primary, which
// stays readable in the dark scheme too. Space, Enter and Return press it when it has the focus,
// which a ring around it marks.
Button {
    id: button
    highlighted: true
    font.capitalization: Font.MixedCase
    Accessible.name: text
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    contentItem: PlainLabel {
        text: button.text
        font: button.font
        color: button.enabled ? Theme.textOnPrimary : Theme.disabled
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    FocusRing {
        target: button.background
        shown: button.visualFocus
        gap: 3
        radius: 7
    }
}
