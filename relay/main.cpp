#include "ApplicationSetup.h"
#include "ShutdownSignals.h"
#include "capture/LiveCapture.h"
#include "StartOptions.h"
#include "WindowStart.h"
#include "runtime/WindowRuntime.h"
#include "frmTCPPassThrough.h"
#include "RelayTls.h"
#include "replay/Headless.h"
#include "replaywindow/CaptureWindow.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    ApplicationSetup::beforeQt();

    // Every option is read and checked first: help, the version and every error need no
    // window system, so they work where there is no display.
    QStringList rawArguments;
    for (int i = 0; i < argc; ++i)
        rawArguments << QString::fromLocal8Bit(argv[i]);
    // A replay or a served recording runs without a window, so without a display.
    if (replay::isHeadlessCommand(rawArguments))
        return replay::runHeadless(argc, argv);
    const QStringList captures = replaywindow::takeOpenArguments(rawArguments);
    const StartOptionsParse parse = parseStartOptions(rawArguments);
    switch (parse.outcome) {
    case StartOptionsParse::Outcome::ShowHelp:
    case StartOptionsParse::Outcome::ShowVersion:
        std::fputs(parse.message.toLocal8Bit().constData(), stdout);
        return 0;
    case StartOptionsParse::Outcome::Error:
        std::fprintf(stderr, "tcp-passthrough: %s\nTry \"tcp-passthrough --help\".\n", parse.message.toLocal8Bit().constData());
        return 2;
    case StartOptionsParse::Outcome::Start:
        break;
    }
    // Needs no window either: the authority lives in the user's configuration folder.
    if (parse.options.tls.exportAuthority) {
        const QString error = RelayTls::exportAuthority(RelayTls::defaultAuthorityFolder(), *parse.options.tls.exportAuthority);
        if (!error.isEmpty()) {
            std::fprintf(stderr, "tcp-passthrough: --export-ca: %s\n", error.toLocal8Bit().constData());
            return 1;
        }
        return 0;
    }

    if (const QString missing = ApplicationSetup::missingDisplay(rawArguments); !missing.isEmpty()) {
        std::fprintf(stderr, "tcp-passthrough: %s.\nTry \"tcp-passthrough --help\".\n", missing.toLocal8Bit().constData());
        return 1;
    }
    QApplication app(argc, argv);
    // From here on a termination signal ends the program as closing the window does.
    ShutdownSignals shutdownSignals;
    ApplicationSetup::apply(app);
    frmTCPPassThrough window(WindowStart::runtimeFor(parse.options));
    if (const QString error = WindowStart::startTls(window, parse.options, RelayTls::defaultAuthorityFolder()); !error.isEmpty()) {
        std::fprintf(stderr, "tcp-passthrough: TLS: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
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
    // Opened captures are listed in the conversation window, beside the live connections.
    if (!captures.isEmpty())
        window.showConversation();
    replaywindow::openCaptures(&window, captures);
    const int status = app.exec();
    capture.stop();
    return status;
}
