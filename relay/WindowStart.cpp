#include "WindowStart.h"

#include "capture/LiveCapture.h"
#include "frmTCPPassThrough.h"
#include "net/SocketEndpoint.h"
#include "runtime/WindowRuntime.h"
#include "RelayTls.h"
#include "TlsControl.h"
#include "StatusLine.h"
#include "TrafficFaults.h"

#include <cstdio>

#include <QAbstractButton>
#include <QLineEdit>

namespace WindowStart {

namespace {

// The real runtime with the folders that the options name instead of the usual ones.
class MovedFoldersRuntime final : public QtWindowRuntime
{
public:
    MovedFoldersRuntime(std::optional<QString> logFolder, std::optional<QString> boxFolder)
        : m_logFolder(std::move(logFolder))
        , m_boxFolder(std::move(boxFolder))
    {
    }
    // Each folder falls back on its own, so moving one leaves the other in its usual place.
    QString applicationFolder() const override { return m_logFolder ? *m_logFolder : QtWindowRuntime::applicationFolder(); }
    QString boxStorageParent() const override { return m_boxFolder ? *m_boxFolder : QtWindowRuntime::boxStorageParent(); }

private:
    std::optional<QString> m_logFolder;
    std::optional<QString> m_boxFolder;
};

template<typename Control>
Control *control(frmTCPPassThrough &window, const char *name)
{
    // The search covers all descendants and matches both type and objectName, so renaming a
    // control in the window breaks these lookups at run time, not at compile time.
    Control *found = window.findChild<Control *>(QLatin1String(name));
    Q_ASSERT_X(found, "WindowStart", name);
    return found;
}

void type(frmTCPPassThrough &window, const char *box, const QString &text)
{
    control<QLineEdit>(window, box)->setText(text);
}

void click(frmTCPPassThrough &window, const char *button)
{
    control<QAbstractButton>(window, button)->click();
}

} // namespace

std::unique_ptr<WindowRuntime> runtimeFor(const StartOptions &options)
{
    if (options.logFolder || options.boxFolder)
        return std::make_unique<MovedFoldersRuntime>(options.logFolder, options.boxFolder);
    return std::make_unique<QtWindowRuntime>();
}

void apply(frmTCPPassThrough &window, const StartOptions &options)
{
    // Before any connection, so that the first one meets them.
    window.trafficFaults().setSettings(options.faults);
    if (options.diskBudget)
        window.setDiskBudget(*options.diskBudget);
    if (options.serverHost)
        type(window, "txtServerAddress", *options.serverHost);
    if (options.serverPort)
        type(window, "txtServerPort", *options.serverPort);
    if (options.listenPort)
        type(window, "txtListenPort", *options.listenPort);
    if (options.listenAddress)
        control<SocketEndpoint>(window, "sckClient")->setListenAddress(QHostAddress(*options.listenAddress));
    if (options.noLog && control<QAbstractButton>(window, "chkLogToFile")->isChecked())
        click(window, "chkLogToFile");
    if (options.link)
        click(window, "cmdLink");
    if (options.listen)
        click(window, "cmdListen");
    if (options.conversation)
        click(window, "statusConversationLink");
}

CaptureError startCapture(frmTCPPassThrough &window, const StartOptions &options, LiveCapture &capture)
{
    if (!options.captureFile)
        return {};
    const CaptureError error = capture.start(*options.captureFile, window.recorder(),
                                             control<SocketEndpoint>(window, "sckClient"),
                                             control<SocketEndpoint>(window, "sckConnectToServer"));
    if (error.ok()) {
        StatusLine *statusLine = control<StatusLine>(window, "statusLine");
        QObject::connect(&capture, &LiveCapture::failed, statusLine, [statusLine](const QString &message) {
            statusLine->showNote(message + QStringLiteral("; the relay goes on, but nothing more is captured"),
                                 StatusWarnings::Concern::Capture);
            std::fprintf(stderr, "TCP-IP Passthrough: %s\n", message.toLocal8Bit().constData());
            std::fflush(stderr);
        });
    }
    return error;
}

QString startTls(frmTCPPassThrough &window, const StartOptions &options, const QString &authorityFolder)
{
    auto *control = new TlsControl(options.tls, authorityFolder, WindowStart::control<SocketEndpoint>(window, "sckClient"),
                                   WindowStart::control<SocketEndpoint>(window, "sckConnectToServer"),
                                   WindowStart::control<StatusLine>(window, "statusLine"), &window);
    if (const QString error = control->apply(); !error.isEmpty()) {
        delete control;
        return error;
    }
    control->addMenus(WindowStart::control<QLineEdit>(window, "txtListenPort"),
                      WindowStart::control<QLineEdit>(window, "txtServerPort"));
    return {};
}

} // namespace WindowStart
