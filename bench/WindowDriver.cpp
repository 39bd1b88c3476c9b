#include "WindowDriver.h"

#include "runtime/Controls.h"
#include "net/SocketEndpoint.h"
#include "text/TextBoxModel.h"
#include "text/TextBoxView.h"
#include "frmTCPPassThrough.h"

#include <QLineEdit>
#include <QTest>

WindowDriver::WindowDriver(frmTCPPassThrough &window)
    : m_window(window)
{
}

template<typename T>
T *WindowDriver::control(const char *name) const
{
    return m_window.findChild<T *>(QLatin1String(name));
}

void WindowDriver::click(const char *name) const
{
    if (auto *button = control<QAbstractButton>(name))
        QTest::mouseClick(button, Qt::LeftButton);
}

QString WindowDriver::prepare(std::uint16_t sinkPort, bool logToFile)
{
    for (const char *name : {"txtServerAddress", "txtServerPort", "txtListenPort"})
        if (!control<QLineEdit>(name))
            return QStringLiteral("the window has no %1").arg(QLatin1String(name));
    auto *log = control<ValueCheckBox>("chkLogToFile");
    auto *client = control<SocketEndpoint>("sckClient");
    if (!log || !client || boxesOf(LoadKind::RoundTrip).size() != 4)
        return QStringLiteral("the window lacks a control that the bench drives");

    click("cmdClearAll");
    control<QLineEdit>("txtServerAddress")->setText(QStringLiteral("127.0.0.1"));
    control<QLineEdit>("txtServerPort")->setText(QString::number(sinkPort));
    // Port 0: the system picks a free one, and the socket tells which.
    control<QLineEdit>("txtListenPort")->setText(QStringLiteral("0"));
    if (!m_window.linkModeOn())
        click("cmdLink");
    if (!m_window.linkModeOn())
        return QStringLiteral("clicking Link did not turn link mode on");
    if (log->Value() != (logToFile ? 1 : 0))
        click("chkLogToFile");
    if (log->Value() != (logToFile ? 1 : 0))
        return QStringLiteral("clicking the log box did not set it to %1").arg(logToFile ? 1 : 0);
    click("cmdListen");
    if (client->State() != sckListening || listenPort() == 0)
        return QStringLiteral("clicking Listen did not start listening (state %1)").arg(client->State());
    for (TextBoxView *box : boxesOf(LoadKind::RoundTrip))
        if (box->model()->size() != 0)
            return QStringLiteral("Clear All left text in %1").arg(box->objectName());
    if (!m_window.reportedErrors().isEmpty())
        return m_window.reportedErrors().join(u"; ");
    return QString();
}

std::uint16_t WindowDriver::listenPort() const
{
    auto *client = control<SocketEndpoint>("sckClient");
    return client ? std::uint16_t(client->LocalPort()) : 0;
}

std::vector<TextBoxView *> WindowDriver::boxesOf(LoadKind kind) const
{
    std::vector<const char *> names;
    switch (kind) {
    case LoadKind::ClientToServer: names = {"txtClientReturn", "txtSendToServer"}; break;
    case LoadKind::ServerToClient: names = {"txtServerReturn", "txtSendToClient"}; break;
    case LoadKind::RoundTrip:
        names = {"txtClientReturn", "txtSendToServer", "txtServerReturn", "txtSendToClient"};
        break;
    }
    std::vector<TextBoxView *> boxes;
    for (const char *name : names)
        if (auto *box = control<TextBoxView>(name))
            boxes.push_back(box);
    return boxes;
}

bool WindowDriver::boxesShow(LoadKind kind, qint64 expectedBytes) const
{
    for (TextBoxView *box : boxesOf(kind))
        if (box->model()->size() != expectedBytes || box->displayedSize() != expectedBytes)
            return false;
    return true;
}
