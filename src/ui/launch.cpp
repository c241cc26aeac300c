#include "ui/launch.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace panel {

namespace {

// A file URL as a path; anything else as it stands.
QString asPath(const QString& arg) {
    if (arg.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive)) {
        const QUrl url(arg);
        if (url.isLocalFile()) return url.toLocalFile();
    }
    return arg;
}

}  // namespace

Launch parseLaunch(const QStringList& args, const QString& workingDir) {
    Launch launch;
    const QDir dir(workingDir);
    bool sending = false;  // after --send
    bool plain = false;    // after --: nothing is an option any more
    auto take = [&](const QString& arg, bool asked) {
        const QString path = asPath(arg);
        if (path.isEmpty()) return;
        const QFileInfo info(dir, path);
        if (!info.exists() && !info.isSymLink()) {
            if (asked) launch.missing.append(arg);
            return;
        }
        const QString absolute = QDir::cleanPath(info.absoluteFilePath());
        if (!launch.files.contains(absolute)) launch.files.append(absolute);
    };
    for (const QString& arg : args) {
        if (!plain && !sending && arg.startsWith(u'-')) {
            if (arg == u"--hidden")
                launch.hidden = true;
            else if (arg == u"--send")
                sending = true;
            else if (arg == u"--help" || arg == u"-h")
                launch.help = true;
            else if (arg == u"--version")
                launch.version = true;
            else if (arg == u"--")
                plain = true;
            // Options the toolkit reads itself (-platform, -style …, and their values) pass.
            else if (launch.unknown.isEmpty() && arg.startsWith(QStringLiteral("--")))
                launch.unknown = arg;
            continue;
        }
        if (sending && !plain && arg == u"--") {
            plain = true;
            continue;
        }
        take(arg, sending || plain);
    }
    return launch;
}

QString launchUsage() {
    return QStringLiteral(
        "Usage: tidewright [--hidden]\n"
        "       tidewright --send PATH...\n"
        "\n"
        "Sends files and folders straight to your other devices on the same network.\n"
        "\n"
        "  --send PATH...  ask which device to send the files and folders to (in the copy\n"
        "                  that runs already, or in a new one)\n"
        "  --hidden        start without the window, receiving in the background\n"
        "  --help          show this help\n"
        "  --version       show the version\n"
        "\n"
        "Only one copy runs for each user; a second start hands its files to it.\n"
        "tidewright-cli sends and receives from a terminal.\n");
}

}  // namespace panel
