#include "ApplicationSetup.h"

#include "store/AllocatorPolicy.h"

#include <QApplication>
#include <QFont>
#include <QStyleFactory>

#include <csignal>

namespace ApplicationSetup {

void beforeQt()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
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
    app.setFont(font);
    app.setApplicationName(QStringLiteral("TCP-IP Passthrough"));
}

} // namespace ApplicationSetup
