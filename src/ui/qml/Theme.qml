pragma Singleton
import QtQuick
import Tidewright

// The scheme's colours (the "on" roles named textOn..., since names starting with "on" are taken
// for signal handlers), animated over 200 ms when the desktop switches light and dark; the
// colours with a meaning of their own; the type scale.
QtObject {
    id: theme
    property bool ready: false
    Component.onCompleted: ready = true
    readonly property var s: Ui.scheme
    property color primary: s.primary
    property color textOnPrimary: s.onPrimary
    property color primaryContainer: s.primaryContainer
    property color textOnPrimaryContainer: s.onPrimaryContainer
    property color secondaryContainer: s.secondaryContainer
    property color textOnSecondaryContainer: s.onSecondaryContainer
    property color surface: s.surface
    property color surfaceContainer: s.surfaceContainer
    property color surfaceContainerHigh: s.surfaceContainerHigh
    property color textOnSurface: s.onSurface
    property color textOnSurfaceVariant: s.onSurfaceVariant
    property color outline: s.outline
    property color outlineVariant: s.outlineVariant
    property color error: s.error
    property color errorContainer: s.errorContainer
    property color textOnErrorContainer: s.onErrorContainer
    property color inverseSurface: s.inverseSurface
    property color inverseOnSurface: s.inverseOnSurface
    property color inversePrimary: s.inversePrimary
    property color disabled: Qt.rgba(textOnSurface.r, textOnSurface.g, textOnSurface.b, 0.38)
    Behavior on primary { enabled: theme.ready; ColorAnimation { duration: 200 } }
    Behavior on textOnPrimary { enabled: theme.ready; ColorAnimation { duration: 200 } }
    Behavior on primaryContainer { enabled: theme.ready; ColorAnimation { duration: 200 } }
    Behavior on textOnPrimaryContainer { enabled: theme.ready; ColorAnimation { duration: 200 } }
    Behavior on secondaryContainer { enabled: theme.ready; ColorAnimation { duration: 200 } }
    Behavior on textOnSecondaryContainer { enabled: theme.ready; ColorAnimation { duration: 200 } }
    Behavior on surface { enabled: theme.ready; ColorAnimation { duration: 200 } }
    Behavior on surfaceContainer { enabled: theme.ready; ColorAnimation { duration: 200 } }
    Behavior on surfaceContainerHigh { enabled: theme.ready; ColorAnimation { duration: 200 } }
    Behavior on textOnSurface { enabled: theme.ready; ColorAnimation { duration: 200 } }
    Behavior on textOnSurfaceVariant { enabled: theme.ready; ColorAnimation { duration: 200 } }
    Behavior on outline { enabled: theme.ready; ColorAnimation { duration: 200 } }
    Behavior on outlineVariant { enabled: theme.ready; ColorAnimation { duration: 200 } }
    Behavior on error { enabled: theme.ready; ColorAnimation { duration: 200 } }

    // Colours with a meaning of their own.
    readonly property color seed: "#2F6FED"
    readonly property color onlineDot: "#34C759"
    readonly property color offlineDot: "#A0A0A8"
    readonly property color folderBlue: "#5AC8FA"

    // Type scale.
    readonly property int titleLarge: 22
    readonly property int titleMedium: 16
    readonly property int titleSmall: 14
    readonly property int bodyMedium: 14
    readonly property int bodySmall: 12
    readonly property int labelLarge: 14
}
