import QtQuick
import QtQuick.Controls

// A text button without a fill, in the primary colour. Space, Enter and Return press it when it
// has the focus, which a ring marks.
Button {
    id: button
    flat: true
    highlighted: true
    font.capitalization: Font.MixedCase
    Accessible.name: text
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    FocusRing {
        target: button.background
        shown: button.visualFocus
        radius: 6
    }
}
