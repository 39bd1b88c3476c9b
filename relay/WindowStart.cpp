#include "WindowStart.h"

#include "capture/LiveCapture.h"
#include "frmTCPPassThrough.h"
#include "net/SocketEndpoint.h"
#include "runtime/WindowRuntime.h"

#include <cstdio>

#include <QAbstractButton>
#include <QLineEdit>

namespace WindowStart {

namespace {

class MovedLogRuntime final : public QtWindowRuntime
{
public:
    explicit MovedLogRuntime(QString folder)
        : m_folder(std::move(folder))
    {
    }
    QString applicationFolder() const override { return m_folder; }

private:
    QString m_folder;
};

template<typename Control>
Control *control(frmTCPPassThrough &window, const char *name)
{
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
    if (options.logFolder)
        return std::make_unique<MovedLogRuntime>(*options.logFolder);
    return std::make_unique<QtWindowRuntime>();
}

void apply(frmTCPPassThrough &window, const StartOptions &options)
{
    if (options.serverHost)
        type(window, "txtServerAddress", *options.serverHost);
    if (options.serverPort)
        type(window, "txtServerPort", *options.serverPort);
    if (options.listenPort)
        type(window, "txtListenPort", *options.listenPort);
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
        QObject::connect(&capture, &LiveCapture::failed, &window, [](const QString &message) {
            std::fprintf(stderr, "TCP-IP Passthrough: %s\n", message.toLocal8Bit().constData());
            std::fflush(stderr);
        });
    }
    return error;
}

} // namespace WindowStart
