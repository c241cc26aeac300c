import QtQuick
import QtQuick.Controls
import Tidewright

// The emphasised button: the primary colour with the scheme's text colour on primary, which
// stays readable in the dark scheme too. Space, Enter and Return press it when it has the focus,
// which a ring around it marks.
Button {
    id: button
    highlighted: true
    font.capitalization: Font.MixedCase
    Accessible.name: text
    // Qt Quick 6.4 does not tell a screen reader that a control is disabled: it is said.
    Accessible.description: enabled ? "" : Ui.txt["a11y.unavailable"]
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    contentItem: PlainLabel {
        read: false
        text: button.text
        font: button.font
        color: button.enabled ? Theme.textOnPrimary : Theme.disabled
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    // A plain filled shape: no elevation shadow, which a window drawn without a graphics
    // processor cannot draw (the button would lose its fill there).
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 36
        radius: 4
        color: button.enabled ? Theme.primary : Qt.rgba(Theme.textOnSurface.r, Theme.textOnSurface.g,
                                                        Theme.textOnSurface.b, 0.12)
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Theme.textOnPrimary
            opacity: button.down ? 0.16 : button.hovered ? 0.08 : 0
        }
    }
    FocusRing {
        target: button.background
        shown: button.visualFocus
        gap: 3
        radius: 7
    }
}
