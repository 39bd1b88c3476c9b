// curl through the relay to python3's http.server: the raw streams saved from the
// conversation window are, byte for byte, what curl says it sent and received.
#include "conversation/ConversationWindow.h"
#include "session/SessionRecorder.h"
#include "support/WindowFixture.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QScopeGuard>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QToolButton>
#include <QtTest>

using session::Direction;
using session::Side;

namespace {

struct Trace
{
    QByteArray sent;
    QByteArray received;
};

// Reads curl's --trace: "=> Send header, 145 bytes (0x91)" then lines "0000: 50 4f ... ascii".
Trace readTrace(const QString &path)
{
    Trace trace;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return trace;
    const QRegularExpression section(QStringLiteral("^(=>|<=) (Send|Recv) (header|data), (\\d+) bytes"));
    QByteArray *target = nullptr;
    qint64 remaining = 0;
    while (!file.atEnd()) {
        const QString line = QString::fromLatin1(file.readLine()).trimmed();
        const QRegularExpressionMatch match = section.match(line);
        if (match.hasMatch()) {
            target = match.captured(2) == QLatin1String("Send") ? &trace.sent : &trace.received;
            remaining = match.captured(4).toLongLong();
            continue;
        }
        if (!line.isEmpty() && !line.startsWith(QLatin1String("==")) && target && remaining > 0) {
            const qsizetype colon = line.indexOf(QLatin1String(": "));
            const QString hex = line.mid(colon + 2);
            const qint64 count = std::min<qint64>(16, remaining);
            for (qint64 i = 0; i < count; ++i)
                target->append(char(hex.mid(qsizetype(i) * 3, 2).toInt(nullptr, 16)));
            remaining -= count;
            continue;
        }
        if (line.startsWith(QLatin1String("=>")) || line.startsWith(QLatin1String("<=")) || line.startsWith(QLatin1String("==")))
            target = nullptr;
    }
    return trace;
}

QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

} // namespace

class TestConversationEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void savedStreamsAreWhatCurlSentAndReceived();
};

void TestConversationEndToEnd::savedStreamsAreWhatCurlSentAndReceived()
{
    const QString curlPath = QStandardPaths::findExecutable(QStringLiteral("curl"));
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (curlPath.isEmpty() || python.isEmpty())
        QFAIL("curl and python3 are needed; scripts/setup.sh installs them");

    QTemporaryDir site;
    {
        QFile page(site.filePath(QStringLiteral("index.html")));
        QVERIFY(page.open(QIODevice::WriteOnly));
        page.write("<html><body>hello through the relay</body></html>\n");
    }
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(python, {QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("0"),
                          QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), site.path()});
    QVERIFY(server.waitForStarted());
    auto stopServer = qScopeGuard([&server] {
        server.kill();
        server.waitForFinished();
    });
    QByteArray banner;
    const QRegularExpression portPattern(QStringLiteral("port (\\d+)"));
    QTRY_VERIFY_WITH_TIMEOUT((banner += server.readAll(), portPattern.match(QString::fromLatin1(banner)).hasMatch()), 15000);
    const QString serverPort = portPattern.match(QString::fromLatin1(banner)).captured(1);

    WindowFixture f;
    f.relayInLinkMode(serverPort);

    // A body with every kind of byte; small enough that curl sends it without waiting.
    QByteArray body(700, Qt::Uninitialized);
    QRandomGenerator random(12);
    for (char &c : body)
        c = char(random.generate());
    const QString bodyPath = f.logDir.filePath(QStringLiteral("body.bin"));
    {
        QFile file(bodyPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(body);
    }
    const QString tracePath = f.logDir.filePath(QStringLiteral("curl.trace"));
    QProcess curl;
    curl.start(curlPath, {QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--max-time"), QStringLiteral("60"),
                          QStringLiteral("--trace"), tracePath, QStringLiteral("-H"), QStringLiteral("Expect:"),
                          QStringLiteral("--data-binary"), u'@' + bodyPath, QStringLiteral("--output"), QStringLiteral("/dev/null"),
                          QStringLiteral("http://127.0.0.1:%1/index.html").arg(f.sckClient()->LocalPort())});
    QVERIFY(curl.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 90000);
    QVERIFY2(curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0, curl.readAllStandardError().constData());
    const Trace trace = readTrace(tracePath);
    QVERIFY(trace.sent.startsWith("POST /index.html HTTP/1.1\r\n"));
    QVERIFY(trace.sent.endsWith(body));
    QVERIFY(trace.received.startsWith("HTTP/1.0 "));

    // The server side closes after answering; then the streams are complete.
    session::SessionRecorder &recorder = f.window->recorder();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.totalBytes(Direction::RelayToClient) == trace.received.size(), 15000);

    f.window->show();
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    QTest::keyClick(f.window.get(), Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    auto *window = f.window->findChild<conversation::ConversationWindow *>(QStringLiteral("conversationWindow"));
    QVERIFY(window);
    QString nextPath;
    window->setFileChooser([&nextPath](QWidget *, const QString &, const QString &) { return nextPath; });
    const auto save = [&](Side side, Direction direction) {
        quint32 id = 0;
        for (const session::ConnectionRecord &c : recorder.connections())
            if (c.side == side && c.established)
                id = c.id;
        nextPath = f.logDir.filePath(QStringLiteral("stream-%1.bin").arg(int(direction)));
        window->saveRaw(id, direction);
        QFile file(nextPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("not saved");
    };
    QCOMPARE(sha256(save(Side::Client, Direction::ClientToRelay)), sha256(trace.sent));
    QCOMPARE(sha256(save(Side::Server, Direction::RelayToServer)), sha256(trace.sent));
    QCOMPARE(sha256(save(Side::Server, Direction::ServerToRelay)), sha256(trace.received));
    QCOMPARE(sha256(save(Side::Client, Direction::RelayToClient)), sha256(trace.received));
}

QTEST_MAIN(TestConversationEndToEnd)
#include "tst_conversationendtoend.moc"
