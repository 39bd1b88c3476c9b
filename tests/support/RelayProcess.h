#pragma once

// The real program started as a user would, in link mode between a client and a server of the
// test, with a temporary folder of the test's own (TMPDIR), and what it holds open there.
#include "support/LoopbackPeers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class RelayProcess
{
public:
    explicit RelayProcess(const QString &temporaryFolder)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("TMPDIR"), temporaryFolder);
        // Else Qt makes its runtime folder in the temporary folder, which the tests watch.
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    }
    ~RelayProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    // Starts it in link mode towards serverPort, listening; true once something listens on
    // its port.
    bool start(const QString &serverPort, const QStringList &more = {})
    {
        // The port is held until just before the program listens on it. Another test's
        // connection may take it in that moment: the program then says so in its window and
        // stays up without listening, so it is started again on another port.
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_listenPort = ReservedPort().release();
            m_process.start(QStringLiteral(RELAY_EXECUTABLE),
                            QStringList{QStringLiteral("--server"), QStringLiteral("127.0.0.1:") + serverPort,
                                        QStringLiteral("--listen-port"), QString::number(m_listenPort),
                                        QStringLiteral("--link"), QStringLiteral("--listen")}
                                + more);
            if (!m_process.waitForStarted())
                return false;
            if (QTest::qWaitFor([this] { return m_process.state() != QProcess::Running || listening(); }, 20000))
                return m_process.state() == QProcess::Running;
            qWarning("the program did not listen on port %u within 20 s; starting it again", unsigned(m_listenPort));
            m_process.kill();
            m_process.waitForFinished();
        }
        return false;
    }
    bool listening() const
    {
        QTcpServer probe;
        return !probe.listen(QHostAddress::Any, m_listenPort);
    }

    quint16 listenPort() const { return m_listenPort; }
    pid_t pid() const { return pid_t(m_process.processId()); }
    QProcess &process() { return m_process; }

    // The size of the largest regular file that the program holds open whose path lies in
    // folder; -1 when it holds none.
    qint64 largestOpenFileIn(const QString &folder) const
    {
        const QString prefix = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid()));
        qint64 largest = -1;
        for (const QString &name : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
            if (!QFile::symLinkTarget(fds.filePath(name)).startsWith(prefix))
                continue;
            struct stat info{};
            if (::stat(QFile::encodeName(fds.filePath(name)).constData(), &info) == 0 && S_ISREG(info.st_mode))
                largest = std::max<qint64>(largest, info.st_blocks * 512);
        }
        return largest;
    }

private:
    QTemporaryDir m_runtime;
    QProcess m_process;
    quint16 m_listenPort = 0;
};
