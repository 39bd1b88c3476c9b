// The endpoint at the system's limits, over real loopback peers: a close by the user that a
// peer which never reads cannot stretch beyond its bound, and a listener that runs out of
// descriptors, says why, and accepts again once some are free.
#include "support/LoopbackPeers.h"
#include "support/DescriptorLimit.h"
#include "support/ProcessProbes.h"
#include "support/RawPeers.h"
#include "net/Listener.h"
#include "net/SocketEndpoint.h"
#include "net/TcpConnection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>

namespace {

constexpr char kAcceptAtLimitChild[] = "--accept-at-limit";

// Runs in a child process, whose descriptor limit it lowers: listens, uses up every
// descriptor, frees them a while after accepting failed, and greets the client it then
// accepts.
int acceptAtLimit(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    SocketEndpoint endpoint(QStringLiteral("sckClient"));
    endpoint.Listen();
    sayToParent(QStringLiteral("port %1").arg(endpoint.LocalPort()));

    DescriptorHog fillers;
    if (!fillers.fill())
        return 2;
    sayToParent(QStringLiteral("full"));

    QObject::connect(&endpoint, &SocketEndpoint::eventOccurred, &endpoint, [&](const EndpointEvent &event) {
        if (event.kind != EndpointEvent::Kind::AcceptFailed)
            return;
        sayToParent(QStringLiteral("accept-failed %1|%2|%3").arg(event.systemError).arg(event.reason, event.text));
        // Free the descriptors later than the first retries, so that those fail silently.
        QTimer::singleShot(3 * Listener::kAcceptRetryMs, &endpoint, [&fillers] {
            fillers.release();
            sayToParent(QStringLiteral("freed"));
        });
    });
    QObject::connect(&endpoint, &SocketEndpoint::ConnectionRequest, &endpoint, [&](qint32 id) {
        endpoint.Close();
        endpoint.Accept(id);
        sayToParent(QStringLiteral("accepted"));
        endpoint.SendData("hello");
    });
    QObject::connect(&endpoint, &SocketEndpoint::CloseEvent, &app, [&] { app.exit(0); });
    QTimer::singleShot(20000, &app, [&] { app.exit(3); });
    return app.exec();
}

} // namespace

class tst_EndpointLimits final : public QObject
{
    Q_OBJECT

private slots:
    void userCloseIsBounded_data();
    void userCloseIsBounded();
    void acceptRecoversOnceDescriptorsAreFree();
};

void tst_EndpointLimits::userCloseIsBounded_data()
{
    QTest::addColumn<qsizetype>("queued");
    QTest::newRow("queue that never drains") << qsizetype(32 * 1024 * 1024);
    QTest::newRow("peer that keeps its end open after our FIN") << qsizetype(16);
}

void tst_EndpointLimits::userCloseIsBounded()
{
    QFETCH(qsizetype, queued);
    RawServer server(64 * 1024);
    server.onAccept = [](RawStream &stream) { stream.setReading(false); };
    SocketEndpoint endpoint(QStringLiteral("sckConnectToServer"));
    endpoint.Connect(QStringLiteral("127.0.0.1"), server.portText());
    QTRY_COMPARE(endpoint.State(), int(sckConnected));
    QTRY_VERIFY(server.last());
    const int whileConnected = ProcessProbes::openDescriptors();

    endpoint.SendData(QByteArray(queued, 'q'));
    QElapsedTimer sinceClose;
    sinceClose.start();
    endpoint.Close();
    QCOMPARE(endpoint.State(), int(sckClosed));
    QTRY_VERIFY_WITH_TIMEOUT(ProcessProbes::openDescriptors() < whileConnected, TcpConnection::kCloseBoundMs + 3000);
    // Not cut short either: the queued bytes had their few seconds (a coarse timer may fire
    // up to 5 % early).
    QVERIFY2(sinceClose.elapsed() >= TcpConnection::kCloseBoundMs * 9 / 10, qPrintable(QString::number(sinceClose.elapsed())));
    QCOMPARE(ProcessProbes::openDescriptors(), whileConnected - 1);

    // The peer learns of it as a reset, not as an orderly end.
    server.last()->setReading(true);
    QTRY_VERIFY(server.last()->finished);
    if (queued > 1024)
        QCOMPARE(server.last()->error, ECONNRESET);
}

void tst_EndpointLimits::acceptRecoversOnceDescriptorsAreFree()
{
#ifdef RELAY_SANITIZE_BUILD
    // UBSan checks the dynamic type of every virtual call through a pipe, which cannot be
    // opened at the descriptor limit this test sets up: it would report every such call.
    QSKIP("the sanitizers cannot run out of descriptors; the normal build runs this test");
#endif
    QStringList lines; // outlives the child, which may still speak while it is ended
    QProcess child;
    collectLines(child, lines);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kAcceptAtLimitChild)});
    QVERIFY(child.waitForStarted());
    QTRY_VERIFY(lines.contains(QStringLiteral("full")));
    const quint16 port = quint16(lines.first().section(u' ', 1).toUInt());
    QVERIFY(port != 0);

    QTcpSocket client;
    QByteArray greeting;
    connect(&client, &QTcpSocket::readyRead, this, [&] { greeting += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE_WITH_TIMEOUT(greeting, QByteArray("hello"), 15000);
    client.disconnectFromHost();
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitCode(), 0);

    const QStringList failed = lines.filter(QStringLiteral("accept-failed "));
    QCOMPARE(failed.size(), 1); // once, not once per retry
    const QStringList fields = failed.first().mid(14).split(u'|');
    QCOMPARE(fields.value(0).toInt(), EMFILE);
    QCOMPARE(fields.value(1), QString::fromLocal8Bit(::strerror(EMFILE)));
    QVERIFY2(fields.value(2).contains(QStringLiteral("Nobody is accepted on port %1").arg(port))
                 && fields.value(2).contains(QStringLiteral("file descriptors")),
             qPrintable(fields.value(2)));
    QVERIFY(lines.indexOf(failed.first()) < lines.indexOf(QStringLiteral("freed")));
    QVERIFY(lines.indexOf(QStringLiteral("freed")) < lines.indexOf(QStringLiteral("accepted")));
}

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], kAcceptAtLimitChild) == 0)
        return acceptAtLimit(argc, argv);
    QCoreApplication app(argc, argv);
    tst_EndpointLimits test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_endpointlimits.moc"
