// The relay between real third-party peers: curl as the client, python3's http.server as the
// server, the window in link mode between them.
#include "support/HttpPeers.h"
#include "support/LoopbackPeers.h"
#include "support/WindowFixture.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>

class tst_EndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void curlDownloadsThroughTheRelay();

private:
    QString m_curl;
    QString m_python;
};

void tst_EndToEnd::initTestCase()
{
    ApplicationSetup::apply(*qApp);
    m_curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    m_python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (m_curl.isEmpty() || m_python.isEmpty())
        QFAIL("curl and python3 are needed; scripts/setup.sh installs them");
}

void tst_EndToEnd::curlDownloadsThroughTheRelay()
{
    QTemporaryDir site;
    const QByteArray content = randomBytes(4 * 1024 * 1024 + 123, 2026);
    QVERIFY(writeFile(site.filePath(QStringLiteral("payload.bin")), content));

    // The server picks its own port and says which.
    HttpServerProcess server;
    QVERIFY2(server.start(site.path()), "python3 -m http.server did not start");
    const QString serverPort = server.portText();

    WindowFixture f;
    f.relayInLinkMode(serverPort);
    QCOMPARE(f.sckClient()->State(), int(sckListening));

    QTemporaryDir downloads;
    const QString target = downloads.filePath(QStringLiteral("payload.bin"));
    QProcess curl;
    curl.start(m_curl, {QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--fail"),
                        QStringLiteral("--max-time"), QStringLiteral("60"), QStringLiteral("--output"), target,
                        QStringLiteral("http://127.0.0.1:%1/payload.bin").arg(f.sckClient()->LocalPort())});
    QVERIFY(curl.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 90000);
    QVERIFY2(curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0, curl.readAllStandardError().constData());

    QFile downloaded(target);
    QVERIFY(downloaded.open(QIODevice::ReadOnly));
    const QByteArray received = downloaded.readAll();
    QCOMPARE(received.size(), content.size());
    QCOMPARE(QCryptographicHash::hash(received, QCryptographicHash::Sha256),
             QCryptographicHash::hash(content, QCryptographicHash::Sha256));

    // The window saw it all: curl's request on the client side, the whole response on the other.
    QVERIFY(f.box("txtClientReturn")->text().startsWith("GET /payload.bin HTTP/1.1\r\n"));
    QVERIFY(f.box("txtServerReturn")->text().endsWith(content));
    QVERIFY(f.box("txtSendToClient")->text() == f.box("txtServerReturn")->text());
    // http.server closes after answering: the window is listening again for the next client.
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    QVERIFY(f.window->reportedErrors().isEmpty());

}

QTEST_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
