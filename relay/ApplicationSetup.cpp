#include "ApplicationSetup.h"

#include "store/AllocatorPolicy.h"

#include <QApplication>
#include <QFont>
#include <QStyleFactory>

#include <csignal>

#include <sys/resource.h>

namespace ApplicationSetup {

void beforeQt()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    raiseDescriptorLimit();
    chooseEventDispatcher();
}

void chooseEventDispatcher()
{
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
}

void raiseDescriptorLimit()
{
    // Peers, captures, logs and the boxes' files all take descriptors; the soft limit that a
    // desktop hands down is often far below what the system allows the user.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void apply(QApplication &app)
{
    // The boxes' bytes and indexes go back to the system when Clear All frees them.
    AllocatorPolicy::returnLargeBlocksWhenFreed();
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // A small dialog font of 10 pixels with Arial's metrics: the layout is fixed in pixels, so
    // the captions must not grow with a desktop's larger default and be cut off.
    QFont font;
    font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans Condensed")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(10);
    // Latin text is laid out without OpenType shaping (kerning, ligatures), which it does not
    // need to be legible; scripts that need shaping still get it. Every caption, address and
    // status text that a short connection changes is laid out again, and shaping was most of
    // that. A byte viewer is better off without ligatures anyway.
    font.setStyleStrategy(QFont::PreferNoShaping);
    app.setFont(font);
    app.setApplicationName(QStringLiteral("TCP-IP Passthrough"));
}

QString missingDisplay(const QStringList &arguments)
{
    // A platform named by the user (offscreen, vnc, ...) is Qt's to open or refuse.
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return {};
    for (const QString &argument : arguments) {
        if (argument == QLatin1String("-platform") || argument == QLatin1String("--platform")
            || argument.startsWith(QLatin1String("-platform=")) || argument.startsWith(QLatin1String("--platform=")))
            return {};
    }
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return {};
    return QStringLiteral("the window needs a display, and none is set (DISPLAY and WAYLAND_DISPLAY are empty); "
                          "start it in a desktop session, or with ssh -X");
}

} // namespace ApplicationSetup
