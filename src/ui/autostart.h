#pragma once
// "Start at login": an XDG autostart entry that starts the app with its window hidden.

#include <QString>

namespace panel {

// $XDG_CONFIG_HOME/autostart/tidewright.desktop (~/.config/autostart/... by default).
QString autostartPath();
// Whether the entry is there and not switched off.
bool startsAtLogin();
// Writes the entry (`on`) or removes it; false with *error set when that fails.
bool setStartAtLogin(bool on, QString* error = nullptr);

}  // namespace panel
