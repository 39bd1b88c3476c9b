#include "ApplicationSetup.h"
#include "capture/LiveCapture.h"
#include "StartOptions.h"
#include "WindowStart.h"
#include "runtime/WindowRuntime.h"
#include "frmTCPPassThrough.h"
#include "replay/Headless.h"
#include "replaywindow/CaptureWindow.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    ApplicationSetup::beforeQt();

    // Help needs no window system, so it is shown before one is opened.
    QStringList rawArguments;
    for (int i = 0; i < argc; ++i)
        rawArguments << QString::fromLocal8Bit(argv[i]);
    if (asksForHelp(rawArguments)) {
        std::fputs(parseStartOptions(rawArguments).message.toLocal8Bit().constData(), stdout);
        return 0;
    }
    // A replay or a served recording runs without a window, so without a display.
    if (replay::isHeadlessCommand(rawArguments))
        return replay::runHeadless(argc, argv);

    QApplication app(argc, argv);
    ApplicationSetup::apply(app);
    QStringList arguments = app.arguments();
    const QStringList captures = replaywindow::takeOpenArguments(arguments);
    const StartOptionsParse parse = parseStartOptions(arguments);
    if (parse.outcome == StartOptionsParse::Outcome::Error) {
        std::fprintf(stderr, "tcp-passthrough: %s\nTry \"tcp-passthrough --help\".\n", parse.message.toLocal8Bit().constData());
        return 2;
    }
    frmTCPPassThrough window(WindowStart::runtimeFor(parse.options));
    LiveCapture capture;
    if (const CaptureError error = WindowStart::startCapture(window, parse.options, capture); error.failed()) {
        std::fprintf(stderr, "tcp-passthrough: --capture: %s\n", error.message.toLocal8Bit().constData());
        return 1;
    }
    window.show();
    WindowStart::apply(window, parse.options);
    replaywindow::openCaptures(&window, captures);
    const int status = app.exec();
    capture.stop();
    return status;
}
