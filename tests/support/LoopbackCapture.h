#pragma once

#include <QFile>
#include <QtEndian>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

// dumpcap on the loopback interface, for the tests that read a capture of real traffic. Its
// "Capturing on" comes before packets are taken, and a file it writes fills only when it ends;
// so it writes to a pipe, and connections to a port of this fixture's own, in the same filter,
// show when it has begun to take packets and, later, that everything before them is out (it
// writes them in order).
class LoopbackCapture
{
public:
    static bool available() { return !QStandardPaths::findExecutable(QStringLiteral("dumpcap")).isEmpty(); }

    // Captures what filter takes (e.g. "tcp port 8080"); true once packets flow.
    bool start(const QString &filter)
    {
        if (!m_probeTarget.listen(QHostAddress::LocalHost, 0))
            return false;
        QObject::connect(&m_dumpcap, &QProcess::readyReadStandardOutput, &m_dumpcap,
                         [this] { m_bytes += m_dumpcap.readAllStandardOutput(); });
        m_dumpcap.start(QStandardPaths::findExecutable(QStringLiteral("dumpcap")),
                        // A large buffer, so that no packet is dropped while the test reads late.
                        {QStringLiteral("-q"), QStringLiteral("-B"), QStringLiteral("64"), QStringLiteral("-i"),
                         QStringLiteral("lo"), QStringLiteral("-f"),
                         QStringLiteral("(%1) or tcp port %2").arg(filter).arg(m_probeTarget.serverPort()), QStringLiteral("-w"),
                         QStringLiteral("-")});
        if (!QTest::qWaitFor([this] { return !m_bytes.isEmpty() || m_dumpcap.state() == QProcess::NotRunning; }, 20000)
            || m_dumpcap.state() == QProcess::NotRunning)
            return false;
        return probed();
    }

    // Waits until everything captured so far is out, stops, and writes to path the packets that
    // keep (a display filter, e.g. "tcp.port==8080") takes: the fixture's own are left out.
    bool finish(const QString &path, const QString &keep)
    {
        if (!probed())
            return false;
        m_dumpcap.terminate();
        if (!QTest::qWaitFor([this] { return m_dumpcap.state() == QProcess::NotRunning; }, 20000))
            return false;
        m_bytes += m_dumpcap.readAllStandardOutput();
        const QString all = path + QStringLiteral(".all");
        QFile file(all);
        if (!file.open(QIODevice::WriteOnly) || file.write(m_bytes) != m_bytes.size())
            return false;
        file.close();
        QProcess tshark;
        tshark.start(QStringLiteral("tshark"), {QStringLiteral("-r"), all, QStringLiteral("-Y"), keep, QStringLiteral("-F"),
                                                 QStringLiteral("pcapng"), QStringLiteral("-w"), path});
        const bool written = tshark.waitForFinished(60000) && tshark.exitCode() == 0;
        QFile::remove(all);
        return written;
    }

    ~LoopbackCapture()
    {
        if (m_dumpcap.state() != QProcess::NotRunning) {
            m_dumpcap.kill();
            m_dumpcap.waitForFinished(5000);
        }
    }

private:
    // Connects to the fixture's own port until the capture holds that very connection: its
    // ports as TCP writes them (source, then destination). Growth alone is not enough, since
    // the traffic before the probe may still be coming in. More probes follow while it waits,
    // so that whatever dumpcap holds back is pushed out.
    bool probed()
    {
        const qsizetype before = m_bytes.size();
        m_probes.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket &probe = *m_probes.back();
        probe.connectToHost(QHostAddress::LocalHost, m_probeTarget.serverPort());
        if (!probe.waitForConnected(20000))
            return false;
        char ports[4];
        qToBigEndian(probe.localPort(), ports);
        qToBigEndian(m_probeTarget.serverPort(), ports + 2);
        const QByteArray mark(ports, 4);
        return QTest::qWaitFor([&] {
            if (m_bytes.indexOf(mark, before) >= 0)
                return true;
            m_probes.push_back(std::make_unique<QTcpSocket>());
            m_probes.back()->connectToHost(QHostAddress::LocalHost, m_probeTarget.serverPort());
            return false;
        }, 20000);
    }

    QProcess m_dumpcap;
    QTcpServer m_probeTarget;
    QByteArray m_bytes;
    std::vector<std::unique_ptr<QTcpSocket>> m_probes;
};
