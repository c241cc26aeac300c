import QtQuick
import QtQuick.Controls
import Tidewright

// A transfer: direction, title, and while it runs a progress bar, its percentage, its speed and
// time left (or that it waits for the other side) and a button that stops it; then its outcome.
// The full outcome shows on hover and while the row has the keyboard focus, however long it is.
Tile {
    id: row
    required property string jobId
    required property string title
    required property bool outgoing
    required property int jobState
    required property real progress
    required property string percent
    required property string status
    required property string line
    required property bool cancelled
    required property bool resumable
    // The other device's user said no (or did not answer): their answer, not a failure.
    required property bool declined
    readonly property bool running: jobState === JobState.Running
    // Resume made the transfer `id` that takes this row's place.
    signal resumed(string id)
    readonly property color stateColor: cancelled || declined ? Theme.textOnSurfaceVariant
                                                  : Ui.jobColor(jobState, Theme.error)

    objectName: "jobRow:" + title
    outlined: true
    heading: title
    detail: running ? line : status
    subtitleColor: running ? Theme.textOnSurfaceVariant : stateColor
    subtitleSize: Theme.bodySmall
    elideSubtitle: false
    // Reached with Tab while it runs too: a screen reader tells its progress.
    activeFocusOnTab: true
    accessibleName: Ui.txt ? Ui.format(outgoing ? "a11y.jobOut" : "a11y.jobIn",
                                       [title, running ? percent + ", " + line : status]) : ""
    Keys.onDeletePressed: if (dismissButton.visible) Ui.dismissJob(row.jobId)

    HoverHandler { id: hover }
    PlainToolTip {
        objectName: "outcomeTip"
        visible: !row.running && row.status !== "" && (hover.hovered || row.activeFocus)
        delay: 400
        text: row.status
        width: Math.min(implicitWidth, row.width)
    }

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
    trailing: [
        PlainLabel {
            objectName: "percent"
            read: false
            visible: row.running
            rightPadding: 4
            height: 48
            verticalAlignment: Text.AlignVCenter
            text: row.percent
            font.pixelSize: Theme.labelLarge
            font.weight: Font.Medium
            color: Theme.textOnSurface
        },
        IconButton {
            objectName: "cancelButton"
            visible: row.running
            iconName: "close"
            tip: Ui.txt ? Ui.format("a11y.cancelFor", [row.title]) : ""
            onClicked: Ui.cancelJob(row.jobId)
        },
        TextButton {
            objectName: "resumeButton"
            visible: row.resumable
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            text: Ui.txt["job.resume"]
            onClicked: {
                const id = Ui.resumeJob(row.jobId)
                if (id !== "") row.resumed(id)
            }
        },
        IconButton {
            id: dismissButton
            objectName: "dismissButton"
            visible: row.jobState === JobState.Failed && !row.cancelled
            iconName: "close"
            tip: Ui.txt ? Ui.format("a11y.dismissFor", [row.title]) : ""
            onClicked: Ui.dismissJob(row.jobId)
        }
    ]
}
