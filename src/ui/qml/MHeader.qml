import QtQuick

// A section header: its label, and a hint under it where there is one.
Column {
    id: header
    property string label
    property string hint
    // With the 8 between the list's items: 16 above and 6 below, plus the cards' 4 of margin.
    topPadding: 12
    bottomPadding: 2
    leftPadding: 4
    rightPadding: 4
    spacing: 2

    PlainLabel {
        objectName: "headerLabel"
        width: header.width - header.leftPadding - header.rightPadding
        text: header.label
        font.pixelSize: Theme.titleSmall
        font.weight: Font.DemiBold
        color: Theme.primary
        wrapMode: Text.Wrap
    }
    PlainLabel {
        objectName: "headerHint"
        width: header.width - header.leftPadding - header.rightPadding
        visible: header.hint !== ""
        text: header.hint
        font.pixelSize: Theme.bodySmall
        color: Theme.textOnSurfaceVariant
        wrapMode: Text.Wrap
    }
}
