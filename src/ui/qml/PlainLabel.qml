import QtQuick
import QtQuick.Controls

// Every text of the window is drawn through this: as plain text, whatever it holds. Names and
// paths come from other devices and from the disk, and a label left to guess its format would
// draw markup in them (or load the images they point to). A label inside a control or row whose
// name already says it is hidden from screen readers (`read: false`), so that it is heard once.
Label {
    property bool read: true
    textFormat: Text.PlainText
    activeFocusOnTab: false
    Accessible.ignored: !read
}
