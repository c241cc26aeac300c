import QtQuick
import QtQuick.Templates as T
import Tidewright

// The track and knob of a switch, drawn here as plain shapes: the style's knob is drawn through
// a shadow effect, which the software renderer leaves out (on and off then differ only by the
// track's colour). Set as the `indicator` of `control`, at its right edge.
Item {
    id: knob
    objectName: "switchKnob"
    required property T.AbstractButton control
    x: control.mirrored ? control.leftPadding : control.width - width - control.rightPadding
    y: control.topPadding + (control.availableHeight - height) / 2
    implicitWidth: 44
    implicitHeight: 28

    Rectangle {
        objectName: "switchTrack"
        anchors.fill: parent
        radius: height / 2
        color: knob.control.checked ? Theme.primary : Theme.surfaceContainerHigh
        border.width: 2
        border.color: knob.control.checked ? Theme.primary : Theme.outline
    }
    Rectangle {
        objectName: "switchHandle"
        readonly property real travel: knob.width - knob.height
        width: knob.control.checked ? 20 : 14
        height: width
        radius: width / 2
        x: (knob.height - width) / 2 + (knob.control.mirrored !== knob.control.checked
                                        ? travel : 0)
        y: (knob.height - height) / 2
        color: knob.control.checked ? Theme.textOnPrimary : Theme.outline
        Behavior on x { NumberAnimation { duration: 120 } }
    }
}
