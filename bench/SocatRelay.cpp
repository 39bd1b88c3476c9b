#include "SocatRelay.h"

#include "LoopbackSocket.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QStandardPaths>

QString SocatRelay::unavailableReason()
{
    if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
        return QStringLiteral("socat is not installed");
    return QString();
}

SocatRelay::SocatRelay(std::uint16_t sinkPort, Options options, std::chrono::milliseconds startBudget)
    : m_options(options)
    , m_port(LoopbackSocket::freePort())
{
    // -d -d only makes socat say when it listens; it logs nothing per transfer.
    QStringList arguments{QStringLiteral("-d"), QStringLiteral("-d")};
    if (options.bufferBytes > 0)
        arguments << QStringLiteral("-b") << QString::number(options.bufferBytes);
    arguments << QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr%2")
                     .arg(m_port)
                     .arg(options.forkPerConnection ? QStringLiteral(",fork") : QString())
              << QStringLiteral("TCP:127.0.0.1:%1").arg(sinkPort);
    m_process.setProgram(QStringLiteral("socat"));
    m_process.setArguments(arguments);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    // What it says goes to a file, never a pipe: with fork it logs every connection, and a
    // pipe that nobody reads would stop it after a few hundred.
    if (!m_log.open()) {
        m_error = QStringLiteral("no temporary file for socat's messages");
        return;
    }
    m_process.setStandardErrorFile(m_log.fileName());
    m_process.start();
    if (!m_process.waitForStarted(int(startBudget.count()))) {
        m_error = QStringLiteral("socat did not start: %1").arg(m_process.errorString());
        return;
    }
    QByteArray said;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < startBudget.count()) {
        said += m_log.readAll();
        if (said.contains("listening on")) {
            m_listening = true;
            return;
        }
        if (m_process.state() == QProcess::NotRunning)
            break;
        m_process.waitForFinished(5);
    }
    said += m_log.readAll();
    m_error = QStringLiteral("socat did not listen: %1").arg(QString::fromLocal8Bit(said.trimmed()));
}

SocatRelay::~SocatRelay()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Without fork it ends by itself once its one connection closed; give it a moment, then
    // stop it. With fork it serves until stopped.
    if (m_options.forkPerConnection || !m_process.waitForFinished(2000)) {
        m_process.terminate();
        if (!m_process.waitForFinished(2000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
}
