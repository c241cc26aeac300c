import QtQuick
import Tidewright

// A transfer: direction, title, and either a progress bar with its percentage or the outcome.
Tile {
    id: row
    required property string jobId
    required property string title
    required property bool outgoing
    required property int jobState
    required property real progress
    required property string percent
    required property string status
    readonly property bool running: jobState === JobState.Running
    readonly property color stateColor: Ui.jobColor(jobState, Theme.error)

    objectName: "jobRow:" + title
    outlined: true
    heading: title
    detail: running ? "" : status
    subtitleColor: stateColor
    subtitleSize: Theme.bodySmall
    elideSubtitle: false

    leading: Icon {
        objectName: "jobIcon"
        width: 24
        height: 24
        name: row.outgoing ? "upload" : "download"
        color: row.stateColor
    }
    below: Item {
        objectName: "progressBar"
        visible: row.running
        width: parent ? parent.width : 0
        height: visible ? 10 : 0
        Rectangle {
            y: 6
            width: parent.width
            height: 4
            radius: 2
            color: Theme.secondaryContainer
            Rectangle {
                objectName: "progressFill"
                width: parent.width * Math.max(0, Math.min(1, row.progress))
                height: parent.height
                radius: 2
                color: Theme.primary
            }
        }
    }
    trailing: PlainLabel {
        objectName: "percent"
        visible: row.running
        rightPadding: 12
        height: 48
        verticalAlignment: Text.AlignVCenter
        text: row.percent
        font.pixelSize: Theme.labelLarge
        font.weight: Font.Medium
        color: Theme.textOnSurface
    }
}
