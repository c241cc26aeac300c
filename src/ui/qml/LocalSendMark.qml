import QtQuick
import Tidewright

// The small mark of a device that speaks LocalSend's protocol (a phone, a Windows or macOS
// computer running LocalSend) rather than ours.
Rectangle {
    objectName: "localSendMark"
    implicitWidth: markLabel.implicitWidth + 12
    implicitHeight: markLabel.implicitHeight + 4
    radius: 6
    color: "transparent"
    border.width: 1
    border.color: Theme.outline
    PlainLabel {
        id: markLabel
        read: false
        anchors.centerIn: parent
        text: Ui.txt["peer.localSend"]
        font.pixelSize: Theme.bodySmall
        font.weight: Font.Medium
        color: Theme.textOnSurfaceVariant
    }
}
