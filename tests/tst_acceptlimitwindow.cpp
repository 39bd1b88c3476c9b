// The real window when accepting fails for lack of descriptors: its status line says why
// nobody is accepted, and the waiting client is accepted once descriptors are free again. The
// window runs in a child process whose descriptor limit it lowers.
#include "StatusLine.h"
#include "support/LoopbackPeers.h"
#include "support/DescriptorLimit.h"
#include "support/ProcessProbes.h"
#include "support/WindowFixture.h"

#include <QApplication>
#include <QProcess>
#include <QTcpSocket>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr char kWindowAtLimitChild[] = "--window-at-limit";

// Listens in the window, uses up every descriptor, and reports each text of the status line.
// Once the status line has said why nobody is accepted, the descriptors are freed; once the
// window has accepted the client, the child ends.
int windowAtLimit(int argc, char **argv)
{
    QApplication app(argc, argv);
    WindowFixture f;
    sayToParent(QStringLiteral("port %1").arg(f.listenOnFreePort()));
    StatusLine *status = f.control<StatusLine>("statusLine");

    DescriptorHog fillers;
    if (!fillers.fill())
        return 2;
    bool freed = false;
    sayToParent(QStringLiteral("full"));

    QString shown = status->eventText();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        const QString text = status->eventText();
        if (text != shown) {
            shown = text;
            sayToParent(QStringLiteral("status ") + text);
        }
        if (!freed && text.contains(QStringLiteral("out of file descriptors"))) {
            fillers.release();
            freed = true;
            sayToParent(QStringLiteral("freed"));
        }
        if (f.sckClient()->State() == sckConnected) {
            sayToParent(QStringLiteral("accepted"));
            app.exit(0);
        }
    });
    poll.start(5);
    QTimer::singleShot(20000, &app, [&] { app.exit(3); });
    return app.exec();
}

} // namespace

class tst_AcceptLimitWindow final : public QObject
{
    Q_OBJECT

private slots:
    void statusLineSaysWhyAndTheClientIsAcceptedLater();
};

void tst_AcceptLimitWindow::statusLineSaysWhyAndTheClientIsAcceptedLater()
{
#ifdef RELAY_SANITIZE_BUILD
    // UBSan checks the dynamic type of every virtual call through a pipe, which cannot be
    // opened at the descriptor limit this test sets up: it would report every such call.
    QSKIP("the sanitizers cannot run out of descriptors; the normal build runs this test");
#endif
    QStringList lines; // outlives the child, which may still speak while it is ended
    QProcess child;
    collectLines(child, lines);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kWindowAtLimitChild)});
    QVERIFY(child.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(lines.contains(QStringLiteral("full")), 15000);
    const quint16 port = quint16(lines.first().section(u' ', 1).toUInt());
    QVERIFY(port != 0);

    // The system completes the handshake; the window cannot take the connection yet.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    const quint16 clientPort = client.localPort();
    QTRY_VERIFY_WITH_TIMEOUT(lines.contains(QStringLiteral("accepted")), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(child.state(), QProcess::NotRunning, 10000);
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    const QString why = QStringLiteral("status Nobody is accepted on port %1: the system is out of file descriptors (%2); trying again")
                            .arg(port)
                            .arg(QString::fromLocal8Bit(std::strerror(EMFILE)));
    const QString connected = QStringLiteral("status Client 127.0.0.1 %1 connected").arg(clientPort);
    QVERIFY2(lines.contains(why), qPrintable(lines.join(u'\n')));
    QVERIFY2(lines.contains(connected), qPrintable(lines.join(u'\n')));
    QVERIFY(lines.indexOf(why) < lines.indexOf(QStringLiteral("freed")));
    QVERIFY(lines.indexOf(QStringLiteral("freed")) < lines.indexOf(connected));
}

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], kWindowAtLimitChild) == 0)
        return windowAtLimit(argc, argv);
    QCoreApplication app(argc, argv);
    tst_AcceptLimitWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_acceptlimitwindow.moc"
