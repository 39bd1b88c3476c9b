// The address the window listens on: every address by default, or one alone, chosen with
// --listen-address or from the listen port box's menu. 127.0.0.2 is another address of the
// loopback network on Linux: reachable when the relay listens on every address, not when it
// listens on 127.0.0.1 alone.
#include "StartOptions.h"
#include "StatusLine.h"
#include "WindowStart.h"
#include "support/WindowFixture.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QTcpSocket>
#include <QtTest>

namespace {

// Refused stands for whatever error ended the connect, not only for a refusal by the other end.
enum class Reach { Connected, Refused };

// Connects socket to address:port and says how it ended.
Reach reach(QTcpSocket &socket, const QHostAddress &address, quint16 port)
{
    // Both spies exist before the connect starts, so neither outcome can be missed. The socket
    // belongs to the caller, which keeps the connection open after this returns and can go on to
    // send over it.
    QSignalSpy connected(&socket, &QTcpSocket::connected);
    QSignalSpy failed(&socket, &QTcpSocket::errorOccurred);
    socket.connectToHost(address, port);
    // Having no outcome after ten seconds is neither of the two results, so it ends the test
    // program instead of being counted as Refused.
    if (!QTest::qWaitFor([&] { return connected.count() + failed.count() > 0; }, 10000))
        qFatal("the connect neither succeeded nor failed");
    return connected.count() > 0 ? Reach::Connected : Reach::Refused;
}

} // namespace

class tst_ListenAddress final : public QObject
{
    Q_OBJECT

private slots:
    void onlyTheChosenAddressIsReachable_data();
    void onlyTheChosenAddressIsReachable();
    void menuOffersTheChoicesAndKeepsTheEditingCommands();
};

void tst_ListenAddress::onlyTheChosenAddressIsReachable_data()
{
    QTest::addColumn<QString>("how"); // "", "option" or "menu"
    // Its meaning depends on "how": an address for "option", the object names of menu actions
    // separated by commas for "menu", and empty for the default.
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("otherReachable");
    // %1 stands for the port, which is known only once the test runs.
    QTest::addColumn<QString>("listening");
    QTest::addColumn<QString>("other");  // another address of this machine
    QTest::addColumn<QString>("chosen"); // the address a client reaches the relay on

    QTest::newRow("every address, the default") << "" << "" << true << "Listening on port %1 on every address, IPv4 and IPv6"
                                                 << "127.0.0.2" << "127.0.0.1";
    QTest::newRow("--listen-address 127.0.0.1") << "option" << "127.0.0.1" << false << "Listening on port %1 of 127.0.0.1 only"
                                                << "127.0.0.2" << "127.0.0.1";
    QTest::newRow("--listen-address ::1") << "option" << "::1" << false << "Listening on port %1 of ::1 only"
                                          << "127.0.0.1" << "::1";
    QTest::newRow("menu: loopback only") << "menu" << "listenOnLoopback" << false << "Listening on port %1 of 127.0.0.1 only"
                                         << "127.0.0.2" << "127.0.0.1";
    QTest::newRow("menu: loopback, then all again") << "menu" << "listenOnLoopback,listenOnAllAddresses" << true
                                                    << "Listening on port %1 on every address, IPv4 and IPv6"
                                                    << "127.0.0.2" << "127.0.0.1";
}

// Each row sets the address in its own way, then all go through the same checks: the port, the
// status text, and whether the other address answers. Rows that listen on one address go on to
// show that this address still works and is kept for the next client.
void tst_ListenAddress::onlyTheChosenAddressIsReachable()
{
    QFETCH(QString, how);
    QFETCH(QString, address);
    QFETCH(bool, otherReachable);
    QFETCH(QString, listening);
    QFETCH(QString, other);
    QFETCH(QString, chosen);

    WindowFixture f;
    ReservedPort reserved;
    const quint16 free = reserved.release();
    // The options include --listen, so applying them starts listening and no button is clicked.
    // The other branch serves the menu rows and the default row alike.
    if (how == QLatin1String("option")) {
        const StartOptionsParse parse = parseStartOptions({QStringLiteral("tcp-passthrough"), QStringLiteral("--listen-address"),
                                                           address, QStringLiteral("--listen-port"), QString::number(free),
                                                           QStringLiteral("--listen")});
        QCOMPARE(parse.outcome, StartOptionsParse::Outcome::Start);
        WindowStart::apply(*f.window, parse.options);
    } else {
        QLineEdit *portBox = f.line("txtListenPort");
        // "listenOnLoopback,listenOnAllAddresses" gives two rounds, each opening the menu anew.
        // For the default row, skipping empty parts gives no round at all; otherwise one empty
        // name would be looked up and not found.
        for (const QString &choice : address.split(u',', Qt::SkipEmptyParts)) {
            QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), portBox->mapToGlobal(QPoint(5, 5)));
            // sendEvent returns after the box has handled the event, so the menu has to exist by
            // the next line. It must therefore be shown without blocking.
            QApplication::sendEvent(portBox, &event);
            auto *menu = portBox->findChild<QMenu *>(QStringLiteral("listenAddressMenu"));
            QVERIFY(menu);
            auto *action = menu->findChild<QAction *>(choice);
            QVERIFY2(action, qPrintable(choice));
            action->trigger();
            menu->close();
            // The closed menu must be gone before the next round, or findChild could return the
            // old one instead of the one just opened.
            QTRY_VERIFY(!portBox->findChild<QMenu *>(QStringLiteral("listenAddressMenu")));
        }
        portBox->setText(QString::number(free));
        f.click("cmdListen");
    }
    // No waiting here: the socket is listening as soon as the options are applied or the click
    // returns.
    QCOMPARE(f.sckClient()->State(), int(sckListening));
    const quint16 port = quint16(f.sckClient()->LocalPort());
    QCOMPARE(port, free);
    QTRY_COMPARE(f.control<StatusLine>("statusLine")->eventText(), listening.arg(port));

    QTcpSocket toOther;
    // One comparison covers both kinds of row: the connect must succeed where the other address is
    // served and fail where it is not.
    QCOMPARE(reach(toOther, QHostAddress(other), port) == Reach::Connected, otherReachable);
    if (otherReachable) {
        // The window takes that client, and what it sends.
        QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
        toOther.write("over 127.0.0.2");
        QTRY_COMPARE(f.box("txtClientReturn")->text(), QByteArray("over 127.0.0.2"));
        // The checks below are for rows that listen on a single address. Here the relay is already
        // taken by this client.
        return;
    }
    // The refused connect must leave no trace: the relay still waits for its first client.
    QCOMPARE(f.sckClient()->State(), int(sckListening));
    // The chosen one takes the client as ever.
    PeerClient client;
    client.connectTo(port, QHostAddress(chosen));
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    // Only the first word of the box is compared, so text after a space does not matter.
    QCOMPARE(f.line("txtClientAddress")->text().section(u' ', 0, 0), chosen);
    client.socket.write("over loopback");
    QTRY_COMPARE(f.box("txtClientReturn")->text(), QByteArray("over loopback"));
    // The client leaves; listening again keeps the address.
    client.socket.disconnectFromHost();
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    QTcpSocket again;
    // A fresh socket tries the other address once more. If the relay had gone back to every
    // address after its first client, this connect would succeed.
    QCOMPARE(reach(again, QHostAddress(other), port), Reach::Refused);
}

void tst_ListenAddress::menuOffersTheChoicesAndKeepsTheEditingCommands()
{
    WindowFixture f;
    // An address that is neither of the two standard choices, so the menu has to offer a third
    // entry for it.
    f.sckClient()->setListenAddress(QHostAddress(QStringLiteral("127.0.0.3")));
    QLineEdit *portBox = f.line("txtListenPort");
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), portBox->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(portBox, &event);
    auto *menu = portBox->findChild<QMenu *>(QStringLiteral("listenAddressMenu"));
    QVERIFY(menu);
    QStringList texts;
    for (QAction *action : menu->actions())
        texts << action->text();
    // The box's own editing commands stay first.
    QVERIFY2(texts.first().contains(QStringLiteral("Undo")), qPrintable(texts.join(u'|')));
    QVERIFY(texts.contains(QStringLiteral("Listen on all addresses")));
    QVERIFY(texts.contains(QStringLiteral("Listen on loopback only (127.0.0.1)")));
    QVERIFY(texts.contains(QStringLiteral("Listen on 127.0.0.3 only")));
    // Exactly the endpoint's address is checked.
    QStringList checked;
    for (QAction *action : menu->actions()) {
        if (action->isChecked())
            checked << action->text();
    }
    // Comparing the whole list fails both when nothing is checked and when a second entry is
    // checked as well.
    QCOMPARE(checked, QStringList{QStringLiteral("Listen on 127.0.0.3 only")});
    menu->close();
    // The box keeps its designed place and size.
    QCOMPARE(portBox->geometry(), QRect(2400 / 15, 300 / 15, 495 / 15, 285 / 15));
}

QTEST_MAIN(tst_ListenAddress)
#include "tst_listenaddress.moc"
