import QtQuick

// A small round state mark: green online, grey offline; 6 of gap after it.
Item {
    property bool online: false
    implicitWidth: 13
    implicitHeight: 7
    Rectangle {
        objectName: "dotMark"
        width: 7
        height: 7
        radius: 3.5
        anchors.verticalCenter: parent.verticalCenter
        color: parent.online ? Theme.onlineDot : Theme.offlineDot
    }
}
