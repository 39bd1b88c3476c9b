#include "ApplicationSetup.h"
#include "ShutdownSignals.h"
#include "capture/LiveCapture.h"
#include "StartOptions.h"
#include "WindowStart.h"
#include "runtime/WindowRuntime.h"
#include "frmTCPPassThrough.h"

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

    QApplication app(argc, argv);
    // From here on a termination signal ends the program as closing the window does.
    ShutdownSignals shutdownSignals;
    ApplicationSetup::apply(app);
    const StartOptionsParse parse = parseStartOptions(app.arguments());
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
    QObject::connect(&shutdownSignals, &ShutdownSignals::received, &window, [&window] {
        window.close();
        QCoreApplication::quit();
    });
    window.show();
    WindowStart::apply(window, parse.options);
    const int status = app.exec();
    capture.stop();
    return status;
}
