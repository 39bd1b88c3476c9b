// Clients that connect again at once, as a load tool or a browser does: each one that comes
// while the window serves the one before, or while it is between two, waits in the port's
// queue and is served in turn. None is refused.
#include "support/LoopbackPeers.h"
#include "support/WindowFixture.h"

#include <QProcess>
#include <QTcpSocket>

namespace {

// A server that answers each request line with its own answer.
class AnsweringServer final : public QObject
{
public:
    AnsweringServer()
    {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on loopback");
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    while (socket->canReadLine()) {
                        const QByteArray request = socket->readLine();
                        socket->write("answer to " + request);
                    }
                });
            }
        });
    }
    QString portText() const { return QString::number(m_server.serverPort()); }

private:
    QTcpServer m_server;
};

// Sends request after request from a process of its own, each on a connection of its own
// that it closes as soon as the answer is in, and connects again at once; it prints how many
// were served, refused and answered wrongly.
const char kClientScript[] = R"(
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
served = refused = wrong = 0
for n in range(count):
    request = b"request %d\n" % n
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        answer = b""
        while len(answer) < len(request) + 10:
            got = s.recv(4096)
            if not got:
                break
            answer += got
        if answer == b"answer to " + request:
            served += 1
        else:
            wrong += 1
    except ConnectionRefusedError:
        refused += 1
    except OSError:
        wrong += 1
    finally:
        s.close()
print(served, refused, wrong)
)";

// Connects count clients at once, each sending its request and closing on its answer; after
// ten seconds it prints how many were answered, ended otherwise (refused, reset or closed
// without an answer), and are still open without an answer.
const char kBurstScript[] = R"(
import selectors, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
sel = selectors.DefaultSelector()
clients = {}
for n in range(count):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    request = b"request %d\n" % n
    clients[s] = [request, b"", False]
    sel.register(s, selectors.EVENT_WRITE)
answered = ended = 0
deadline = time.monotonic() + 10
while clients and time.monotonic() < deadline:
    for key, events in sel.select(timeout=0.1):
        s = key.fileobj
        request, answer, sent = clients[s]
        done = False
        try:
            if not sent:
                s.send(request)
                clients[s][2] = True
                sel.modify(s, selectors.EVENT_READ)
                continue
            got = s.recv(4096)
            if not got:
                ended += 1
                done = True
            else:
                clients[s][1] = answer = answer + got
                if answer == b"answer to " + request:
                    answered += 1
                    done = True
        except OSError:
            ended += 1
            done = True
        if done:
            sel.unregister(s)
            s.close()
            del clients[s]
print(answered, ended, len(clients))
)";

} // namespace

class tst_Reconnects final : public QObject
{
    Q_OBJECT

private slots:
    void sequentialClientsAreAllServed_data();
    void sequentialClientsAreAllServed();
    void burstOfClientsLeavesNoneWithoutAServer_data();
    void burstOfClientsLeavesNoneWithoutAServer();
};

void tst_Reconnects::sequentialClientsAreAllServed_data()
{
    QTest::addColumn<bool>("link");
    QTest::newRow("link mode, a server for each client") << true;
    QTest::newRow("no link, answered from the window") << false;
}

void tst_Reconnects::sequentialClientsAreAllServed()
{
    QFETCH(bool, link);
    WindowFixture f;
    f.control<ValueCheckBox>("chkLogToFile")->setValue(0);
    AnsweringServer server;
    const quint16 port = link ? f.relayInLinkMode(server.portText()) : f.listenOnFreePort();
    if (!link) {
        // The window answers each client from its send box by hand: here by a small script
        // on its requests, so that the client closes on the answer as before.
        QObject::connect(f.sckClient(), &SocketEndpoint::DataArrival, f.window.get(), [&f](qint32) {
            const QByteArray shown = f.box("txtClientReturn")->text();
            const qsizetype lineStart = shown.lastIndexOf("request ");
            if (lineStart >= 0 && shown.endsWith('\n'))
                f.sckClient()->SendData("answer to " + shown.mid(lineStart));
        });
    }
    const int requests = 2000;
    QProcess client;
    client.start(QStringLiteral("python3"), {QStringLiteral("-c"), QLatin1String(kClientScript), QString::number(port),
                                             QString::number(requests)});
    QVERIFY(client.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QProcess::NotRunning, 120000);
    QCOMPARE(client.exitCode(), 0);
    const QList<QByteArray> counts = client.readAllStandardOutput().simplified().split(' ');
    QCOMPARE(counts.size(), 3);
    QCOMPARE(counts.at(1).toInt(), 0); // refused
    QCOMPARE(counts.at(2).toInt(), 0); // answered wrongly or cut
    QCOMPARE(counts.at(0).toInt(), requests);
}

void tst_Reconnects::burstOfClientsLeavesNoneWithoutAServer_data()
{
    QTest::addColumn<int>("clients");
    for (const int clients : {5, 20, 100})
        QTest::addRow("%d at once", clients) << clients;
}

void tst_Reconnects::burstOfClientsLeavesNoneWithoutAServer()
{
    // In link mode every client gets a server connection of its own: each is served in turn
    // (or, at worst, refused or closed), none is kept open with nobody behind it.
    QFETCH(int, clients);
    WindowFixture f;
    f.control<ValueCheckBox>("chkLogToFile")->setValue(0);
    AnsweringServer server;
    const quint16 port = f.relayInLinkMode(server.portText());
    QProcess burst;
    burst.start(QStringLiteral("python3"), {QStringLiteral("-c"), QLatin1String(kBurstScript), QString::number(port),
                                            QString::number(clients)});
    QVERIFY(burst.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(burst.state() == QProcess::NotRunning, 60000);
    QCOMPARE(burst.exitCode(), 0);
    const QList<QByteArray> counts = burst.readAllStandardOutput().simplified().split(' ');
    QCOMPARE(counts.size(), 3);
    QCOMPARE(counts.at(2).toInt(), 0); // open without an answer
    QCOMPARE(counts.at(0).toInt() + counts.at(1).toInt(), clients);
    // Each one that waited was served in the end.
    QCOMPARE(counts.at(0).toInt(), clients);
    QVERIFY2(f.window->reportedErrors().isEmpty(), qPrintable(f.window->reportedErrors().join(u'\n')));
}

QTEST_MAIN(tst_Reconnects)
#include "tst_reconnects.moc"
