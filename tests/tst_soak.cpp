// Thousands of short conversations through the real window in link mode, each one request
// and one whole response, ended by the client or by the server: every response arrives
// whole, and no descriptor piles up from one conversation to the next. Whether memory piles
// up is a figure of the machine's allocator and fonts as well: memory-bench in bench/ runs
// the same conversations and measures it against its target.
#include "support/EventWait.h"
#include "support/LoopbackPeers.h"
#include "support/ProcessProbes.h"
#include "support/ShortConversations.h"
#include "net/TcpConnection.h"
#include "session/SessionRecorder.h"
#include "support/WindowFixture.h"

#include <QApplication>

namespace {

using namespace ShortConversations;

// RELAY_SOAK_CYCLES shortens the run, for slow builds; the full count is the default.
int cycleCount()
{
    bool ok = false;
    const int fromEnvironment = qEnvironmentVariableIntValue("RELAY_SOAK_CYCLES", &ok);
    return ok && fromEnvironment > 0 ? fromEnvironment : 2000;
}

} // namespace

class tst_Soak final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ApplicationSetup::apply(*qApp); }
    void conversationsLeaveNothingBehind_data();
    void conversationsLeaveNothingBehind();
};

void tst_Soak::conversationsLeaveNothingBehind_data()
{
    QTest::addColumn<bool>("serverClosesFirst");
    QTest::newRow("client closes first") << false;
    QTest::newRow("server closes first") << true;
}

void tst_Soak::conversationsLeaveNothingBehind()
{
    QFETCH(bool, serverClosesFirst);
    const int cycles = cycleCount();
    qInfo("%d cycles", cycles);

    Responder server(serverClosesFirst);
    WindowFixture f;
    const quint16 port = f.relayInLinkMode(server.portText());
    QCOMPARE(f.sckClient()->State(), int(sckListening));

    const auto windowIsListeningAgain = [&] {
        return f.sckClient()->State() == sckListening && f.sckConnectToServer()->State() == sckClosed && server.open == 0;
    };
    const auto converse = [&](int cycle) {
        QTcpSocket client;
        QByteArray received;
        connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
        connect(&client, &QTcpSocket::connected, &client, [&] { client.write(requestFor(cycle)); });
        client.connectToHost(QHostAddress::LocalHost, port);
        const QByteArray expected = responseFor(cycle);
        if (serverClosesFirst) {
            if (!EventWait::until([&] { return client.state() == QAbstractSocket::UnconnectedState; }))
                return QStringLiteral("cycle %1: the relay did not close the client").arg(cycle);
            received += client.readAll();
        } else {
            if (!EventWait::until([&] { return received.size() >= expected.size(); }))
                return QStringLiteral("cycle %1: %2 of %3 response bytes arrived").arg(cycle).arg(received.size()).arg(expected.size());
            client.disconnectFromHost();
        }
        if (received != expected)
            return QStringLiteral("cycle %1: the response arrived as %2 bytes, not the %3 sent")
                .arg(cycle).arg(received.size()).arg(expected.size());
        if (!EventWait::until(windowIsListeningAgain))
            return QStringLiteral("cycle %1: the window did not go back to listening (client %2, server %3, %4 open)")
                .arg(cycle).arg(socketStateName(f.sckClient()->State()), socketStateName(f.sckConnectToServer()->State()))
                .arg(server.open);
        return QString();
    };

    // The first conversation opens what the process keeps for good (log files' folder
    // entries, the system's resolver, ...); the count starts after it.
    QString failure = converse(0);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QTRY_VERIFY(f.sckClient()->findChildren<TcpConnection *>().isEmpty());
    const int descriptorsBefore = ProcessProbes::openDescriptors();
    const QStringList targetsBefore = ProcessProbes::openDescriptorTargets();

    // The boxes and the recorded conversation keep all traffic by design; they are emptied
    // now and then (Clear All, and the conversation's own Clear), as a user would.
    constexpr int kClearEvery = 50;
    for (int cycle = 1; cycle <= cycles && failure.isEmpty(); ++cycle) {
        failure = converse(cycle);
        if (cycle % kClearEvery == 0) {
            QTest::mouseClick(f.button("cmdClearAll"), Qt::LeftButton);
            f.window->recorder().clear();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(server.answered, cycles + 1);
    QCOMPARE(server.badRequests, 0);

    // The window is back where it started.
    QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("&Listening"));
    QCOMPARE(f.sckClient()->LocalPort(), qint32(port));
    QVERIFY(!f.button("cmdSendToClient")->isEnabled());
    QVERIFY(f.line("txtClientAddress")->text().isEmpty());
    QCOMPARE(f.button("cmdConnectToServer")->text(), QStringLiteral("Conn&ect"));
    QVERIFY(!f.button("cmdSendToServer")->isEnabled());
    QVERIFY(!f.window->blnServerOpenedForClientValue());
    QVERIFY2(f.window->reportedErrors().isEmpty(), qPrintable(f.window->reportedErrors().join(u'\n')));

    // Closed connections may still be on their way out through deferred deletes. A leak never
    // comes back, so the wait is long: once, in the sanitizer build with every test running at
    // once, the count took 29 s to come down, for a reason not found (not seen again in 3 runs
    // beside all the tests); should it fail, the message says what is open.
    const auto leftOpen = [&targetsBefore] {
        QStringList now = ProcessProbes::openDescriptorTargets();
        for (const QString &target : targetsBefore)
            now.removeOne(target);
        // A socket or eventfd made again since shows here too: its target names a new inode.
        return QStringLiteral("open now and not before: %1").arg(now.join(QStringLiteral(", ")));
    };
    QTRY_VERIFY2_WITH_TIMEOUT(ProcessProbes::openDescriptors() <= descriptorsBefore, qPrintable(leftOpen()), 60000);

}

QTEST_MAIN(tst_Soak)
#include "tst_soak.moc"
