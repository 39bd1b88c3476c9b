// Writes the window's icon as PNG files for the desktop's icon theme: one file per size,
// named SIZE.png, into the folder given. Runs at build time, without a window system.
#include "WindowIcon.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FOLDER SIZE...\n", argv[0]);
        return 2;
    }
    // QPainter wants a QGuiApplication; the offscreen platform needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.exists() && !QDir().mkpath(folder.path())) {
        std::fprintf(stderr, "cannot make %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        const QString file = folder.filePath(QStringLiteral("%1.png").arg(size));
        if (size < 16 || !WindowIcon::image(size).save(file, "PNG")) {
            std::fprintf(stderr, "cannot write the %d pixel icon to %s\n", size, qPrintable(file));
            return 1;
        }
    }
    return 0;
}
