/*
 * Starts one Xvfb child process and keeps it for the life of the object. The constructor blocks
 * until the child has reported its display number or a step has failed, and leaves either
 * m_display or m_error filled, so isRunning() has to be asked before display() is used. The
 * destructor ends the child.
 */
#include "XvfbServer.h"

#include <QElapsedTimer>
#include <QStandardPaths>

namespace {

constexpr int kStartBudgetMs = 10000;

} // namespace

XvfbServer::XvfbServer()
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
        m_error = QStringLiteral("Xvfb is not installed (Debian package xvfb)");
        return;
    }
    // -displayfd: Xvfb takes the first free display number and writes it to the descriptor
    // once it accepts clients, so nothing races another X server for the number.
    m_process.setProgram(QStringLiteral("Xvfb"));
    m_process.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                            QStringLiteral("0"), QStringLiteral("1600x1200x24"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp")});
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start();
    if (!m_process.waitForStarted(kStartBudgetMs)) {
        m_error = QStringLiteral("Xvfb did not start: %1").arg(m_process.errorString());
        return;
    }
    QByteArray said;
    QElapsedTimer clock;
    clock.start();
    // The number can arrive in pieces, so output is gathered until the newline that ends it.
    while (clock.elapsed() < kStartBudgetMs && !said.contains('\n')) {
        if (m_process.state() == QProcess::NotRunning)
            break;
        // The clock can pass the budget after the loop's test; a negative timeout would make Qt
        // wait without limit.
        m_process.waitForReadyRead(int(std::max<qint64>(1, kStartBudgetMs - clock.elapsed())));
        said += m_process.readAllStandardOutput();
    }
    bool ok = false;
    // Empty text fails to convert too, so a timeout and an early exit end in the same error.
    const int number = said.trimmed().toInt(&ok);
    if (!ok) {
        m_error = QStringLiteral("Xvfb did not say which display it took");
        return;
    }
    m_display = QStringLiteral(":%1").arg(number);
}

XvfbServer::~XvfbServer()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(3000))
        m_process.kill();
    // Waits after kill() as well, so that QProcess is not destroyed while its child still runs.
    m_process.waitForFinished(2000);
}
