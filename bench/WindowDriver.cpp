/*
 * Operates the window's own controls with mouse clicks and reads the outcome back from the window,
 * its client socket and its boxes. prepare() has to succeed before listenPort() gives a port to
 * connect to. After that, boxesOf() picks the boxes for a direction and boxesShow() tells whether
 * they have caught up with the load.
 */
#include "WindowDriver.h"

#include "support/WindowFixture.h"

#include <optional>

WindowDriver::WindowDriver(WindowFixture &fixture)
    : m_fixture(fixture)
{
}

// Each click is checked by its effect before the next step relies on it, and the first step that
// failed is returned as text.
QString WindowDriver::prepare(std::uint16_t sinkPort, bool logToFile, bool fixedListenPort)
{
    frmTCPPassThrough &window = *m_fixture.window;
    auto *log = m_fixture.control<ValueCheckBox>("chkLogToFile");
    QTest::mouseClick(m_fixture.button("cmdClearAll"), Qt::LeftButton);
    m_fixture.pointAtServer(QString::number(sinkPort));
    // Port 0: the system picks a free one, and the socket tells which. For listening again
    // after each client, a port typed in: the window holds only a port it was told between
    // clients. It stays reserved until the click.
    std::optional<ReservedPort> reserved;
    if (fixedListenPort)
        reserved.emplace();
    m_fixture.line("txtListenPort")->setText(reserved ? reserved->text() : QStringLiteral("0"));
    if (!window.linkModeOn())
        QTest::mouseClick(m_fixture.button("cmdLink"), Qt::LeftButton);
    if (!window.linkModeOn())
        return QStringLiteral("clicking Link did not turn link mode on");
    // A click flips the box, so it is made only when the value differs: with logToFile true and a
    // value of 1, nothing is clicked.
    if (log->Value() != (logToFile ? 1 : 0))
        QTest::mouseClick(log, Qt::LeftButton);
    if (log->Value() != (logToFile ? 1 : 0))
        return QStringLiteral("clicking the log box did not set it to %1").arg(logToFile ? 1 : 0);
    if (reserved)
        reserved->release();
    QTest::mouseClick(m_fixture.button("cmdListen"), Qt::LeftButton);
    if (m_fixture.sckClient()->State() != sckListening || listenPort() == 0)
        return QStringLiteral("clicking Listen did not start listening (state %1)").arg(m_fixture.sckClient()->State());
    // boxesShow() compares whole sizes with the bytes of one load, so text left over from before
    // would keep them from ever matching.
    for (TextBoxView *box : allBoxes())
        if (box->model()->size() != 0)
            return QStringLiteral("Clear All left text in %1").arg(box->objectName());
    if (!window.reportedErrors().isEmpty())
        return window.reportedErrors().join(u"; ");
    return QString();
}

std::uint16_t WindowDriver::listenPort() const
{
    return std::uint16_t(m_fixture.sckClient()->LocalPort());
}

// Two boxes per direction, as each chunk is shown in both boxes of its column.
std::vector<TextBoxView *> WindowDriver::boxesOf(bool clientToServer, bool serverToClient) const
{
    std::vector<TextBoxView *> boxes;
    if (clientToServer)
        for (const char *name : {"txtClientReturn", "txtSendToServer"})
            boxes.push_back(m_fixture.control<TextBoxView>(name));
    if (serverToClient)
        for (const char *name : {"txtServerReturn", "txtSendToClient"})
            boxes.push_back(m_fixture.control<TextBoxView>(name));
    return boxes;
}

// The model can hold bytes that the view has not shown yet, so both sizes must match. With
// expectedBytes 0 the boxes must be empty, as they are for the unused direction of a one-way load.
bool WindowDriver::boxesShow(const std::vector<TextBoxView *> &boxes, qint64 expectedBytes)
{
    for (TextBoxView *box : boxes)
        if (box->model()->size() != expectedBytes || box->displayedSize() != expectedBytes)
            return false;
    return true;
}
