// Draws the app's icon at the sizes of the hicolor icon theme, for the package:
//   tidewright-icons OUTPUT_FOLDER  ->  OUTPUT_FOLDER/NxN/apps/tidewright.png
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <cstdio>

#include "ui/icons.h"

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: tidewright-icons OUTPUT_FOLDER\n", stderr);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(out).arg(size);
        if (!QDir().mkpath(folder) ||
            !panel::appIconImage(size).save(folder + QStringLiteral("/tidewright.png"))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}
