/*
 * Turns the command line into a Launch and holds the usage text. parseLaunch goes through the
 * arguments once, from left to right, and three flags carry state from one to the next: --send was
 * seen, -- ended the options, or the next argument is the value of a toolkit option. Options set
 * fields of the Launch or are passed over; the rest goes through take, which makes an absolute
 * path of it and records it as a file, as missing, or not at all.
 */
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

// The toolkit's own options, with one dash or two: true for one, with *takesValue set when the
// next argument is its value.
bool toolkitOption(const QString& arg, bool* takesValue) {
    static const QStringList withValue{
        "platform",        "platformpluginpath", "platformtheme", "plugin",
        "qwindowgeometry", "qwindowicon",        "qwindowtitle",  "session",
        "display",         "geometry",           "title",         "name",
        "style",           "stylesheet",         "fontengine",    "dialogs",
        "qmljsdebugger"};
    static const QStringList alone{"reverse", "nograb", "dograb", "sync", "widgetcount"};
    // -platform and --platform both leave "platform". In --style=fusion the name is cut to
    // "style"; its value is inside the argument, so no further one may be swallowed.
    QString name = arg.mid(arg.startsWith(QStringLiteral("--")) ? 2 : 1);
    const qsizetype equals = name.indexOf(u'=');
    if (equals >= 0) name.truncate(equals);
    *takesValue = equals < 0 && withValue.contains(name);
    return withValue.contains(name) || alone.contains(name);
}

}  // namespace

Launch parseLaunch(const QStringList& args, const QString& workingDir) {
    Launch launch;
    const QDir dir(workingDir);
    bool sending = false;  // after --send
    bool plain = false;    // after --: nothing is an option any more
    // `asked` is true after --send or --. Only then is a path that does not exist reported; a bare
    // word that names nothing is dropped silently.
    auto take = [&](const QString& arg, bool asked) {
        const QString path = asPath(arg);
        if (path.isEmpty()) return;
        const QFileInfo info(dir, path);
        // exists() follows symbolic links, so without the second test a link whose target is gone
        // would count as missing.
        if (!info.exists() && !info.isSymLink()) {
            if (asked) launch.missing.append(arg);
            return;
        }
        // Folding "." and ".." first lets a/../b and b count as one entry. Links are not resolved,
        // so a link and its target stay two.
        const QString absolute = QDir::cleanPath(info.absoluteFilePath());
        if (!launch.files.contains(absolute)) launch.files.append(absolute);
    };
    bool skipValue = false;
    for (const QString& arg : args) {
        if (skipValue) {
            skipValue = false;
            continue;
        }
        if (!plain && !sending && arg.startsWith(u'-')) {
            bool takesValue = false;
            // Of the options not known here, just the first with two dashes is kept; an unknown
            // one with a single dash, such as -x, is skipped without a report.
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
            // Options the toolkit reads itself (-platform xcb, --style=…) pass, with their values.
            else if (toolkitOption(arg, &takesValue))
                skipValue = takesValue;
            else if (launch.unknown.isEmpty() && arg.startsWith(QStringLiteral("--")))
                launch.unknown = arg;
            continue;
        }
        // The first -- after --send is still a separator; a second one is taken as a path, since
        // `plain` is set by then.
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
