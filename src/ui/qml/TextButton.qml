import QtQuick
import QtQuick.Controls
import Tidewright

// A text button without a fill, in the primary colour. Space, Enter and Return press it when it
// has the focus, which a ring marks.
Button {
    id: button
    flat: true
    highlighted: true
    font.capitalization: Font.MixedCase
    Accessible.name: text
    // A plain shade for hover and press (see Shade).
    background: Shade {
        implicitWidth: 64
        implicitHeight: 36
        radius: 4
        tint: Theme.primary
        pressed: button.down
        hovered: button.hovered && button.enabled
    }
    // Qt Quick 6.4 does not tell a screen reader that a control is disabled: it is said.
    Accessible.description: enabled ? "" : Ui.txt["a11y.unavailable"]
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    FocusRing {
        target: button.background
        shown: button.visualFocus
        radius: 6
    }
}
