import QtQuick
import QtQuick.Templates as T

// The name (and description) a screen reader hears for `popup`, a dialog or a sheet. Qt Quick
// 6.4 takes no Accessible on a popup itself: they go on the item that draws it.
QtObject {
    id: naming
    required property T.Popup popup
    property string name
    property string description
    function apply() {
        const item = naming.popup.contentItem ? naming.popup.contentItem.parent : null
        if (!item) return
        item.Accessible.name = naming.name
        item.Accessible.description = naming.description
    }
    onNameChanged: apply()
    onDescriptionChanged: apply()
    Component.onCompleted: apply()
}
