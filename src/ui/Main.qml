import QtQuick
import QtQuick.Controls.Material

ApplicationWindow {
    id: window
    width: 420
    height: 760
    visible: true
    title: "Tidewright"
}
