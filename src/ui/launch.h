#pragma once
// What the app was started with: files to send (from a file manager's "Send with Tidewright",
// the desktop entry's %U, or `--send PATHS…`), whether it starts hidden (at login), or a request
// for its usage.

#include <QString>
#include <QStringList>

namespace panel {

struct Launch {
    bool hidden = false;
    bool help = false;
    bool version = false;
    // Absolute, clean paths of what exists, in the order given, each once.
    QStringList files;
    // What was given to send but does not exist (as given).
    QStringList missing;
    // An option the app does not know (the first one).
    QString unknown;
};

// `args` without the program name; relative paths are taken from `workingDir`. After `--send`
// every argument is a path (or a file URL), even one that starts with a dash; before it, and
// without it, an argument that names an existing file or folder is one to send, as the desktop
// entry passes them.
Launch parseLaunch(const QStringList& args, const QString& workingDir);

// The app's usage, for --help.
QString launchUsage();

}  // namespace panel
