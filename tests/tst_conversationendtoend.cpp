// curl through the relay to python3's http.server: the raw streams saved from the
// conversation window are, byte for byte, what curl says it sent and received.
#include "conversation/ConversationWindow.h"
#include "session/SessionRecorder.h"
#include "support/HttpPeers.h"
#include "support/WindowFixture.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QProcess>
#include <QScopeGuard>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QRadioButton>
#include <QToolButton>
#include <QtTest>

using session::Direction;
using session::Side;

namespace {

// Written as index.html into the folder being served; the screenshot test fetches it through the
// relay with a plain GET.
const QByteArray kPage = "<html><body>hello through the relay</body></html>\n";

// Both directions as curl logged them, with header and body sections joined in the order they
// appear.
struct Trace
{
    QByteArray sent;
    QByteArray received;
};

// Reads curl's --trace: "=> Send header, 145 bytes (0x91)" then lines "0000: 50 4f ... ascii".
Trace readTrace(const QString &path)
{
    // A trace that cannot be opened gives two empty streams, and the caller then fails on its
    // check for the request line.
    Trace trace;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return trace;
    // Group 2 tells the direction and group 4 the number of bytes in the section. Info lines
    // starting with "==" do not match.
    const QRegularExpression section(QStringLiteral("^(=>|<=) (Send|Recv) (header|data), (\\d+) bytes"));
    // The parser's state: the stream the current section adds to, nullptr outside a section, and
    // how many of its bytes are still to come.
    QByteArray *target = nullptr;
    qint64 remaining = 0;
    while (!file.atEnd()) {
        // Latin-1 maps each byte to one character, so the ASCII column cannot upset the positions
        // counted below.
        const QString line = QString::fromLatin1(file.readLine()).trimmed();
        const QRegularExpressionMatch match = section.match(line);
        if (match.hasMatch()) {
            target = match.captured(2) == QLatin1String("Send") ? &trace.sent : &trace.received;
            remaining = match.captured(4).toLongLong();
            continue;
        }
        if (!line.isEmpty() && !line.startsWith(QLatin1String("==")) && target && remaining > 0) {
            // In "0000: 50 4f" the colon is at 4, so the hex digits start at 6.
            const qsizetype colon = line.indexOf(QLatin1String(": "));
            const QString hex = line.mid(colon + 2);
            // A dump line holds at most 16 bytes. A section of 145 takes nine full lines and a
            // tenth with one byte; the count keeps the ASCII column of that last line from being
            // read as hex.
            const qint64 count = std::min<qint64>(16, remaining);
            for (qint64 i = 0; i < count; ++i)
                target->append(char(hex.mid(qsizetype(i) * 3, 2).toInt(nullptr, 16)));
            remaining -= count;
            continue;
        }
        // A marker line that opens no header or data section ends the current one, so the lines
        // after it are not added to a stream.
        if (line.startsWith(QLatin1String("=>")) || line.startsWith(QLatin1String("<=")) || line.startsWith(QLatin1String("==")))
            target = nullptr;
    }
    return trace;
}

// Comparing digests keeps a failure readable: it prints two values of 64 digits instead of whole
// streams.
QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

} // namespace

class tst_ConversationEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void savedStreamsAreWhatCurlSentAndReceived();
    void screenshotOfAnHttpAndABinaryExchange();

private:
    QString m_curl;
};

void tst_ConversationEndToEnd::initTestCase()
{
    // The program's own font and style, so the screenshots show what users see.
    ApplicationSetup::apply(*qApp);
    // Looked up once and used by both tests. A failure here keeps QtTest from running them at all.
    m_curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (m_curl.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        QFAIL("curl and python3 are needed; scripts/setup.sh installs them");
}

void tst_ConversationEndToEnd::savedStreamsAreWhatCurlSentAndReceived()
{
    QTemporaryDir site;
    QVERIFY(writeFile(site.filePath(QStringLiteral("index.html")), kPage));
    HttpServerProcess server;
    QVERIFY2(server.start(site.path()), "python3 -m http.server did not start");
    const QString serverPort = server.portText();

    WindowFixture f;
    f.relayInLinkMode(serverPort);

    // A body with every kind of byte; small enough that curl sends it without waiting.
    const QByteArray body = randomBytes(700, 12);
    const QString bodyPath = f.logDir.filePath(QStringLiteral("body.bin"));
    {
        // The file is closed and flushed at the end of this scope, before curl is started to read
        // it.
        QFile file(bodyPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(body);
    }
    const QString tracePath = f.logDir.filePath(QStringLiteral("curl.trace"));
    QProcess curl;
    // The empty Expect: header stops curl from asking for "100 Continue" before the body.
    // --data-binary sends the file unchanged, and --trace writes the log that readTrace() takes
    // apart.
    curl.start(m_curl, {QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--max-time"), QStringLiteral("60"),
                          QStringLiteral("--trace"), tracePath, QStringLiteral("-H"), QStringLiteral("Expect:"),
                          QStringLiteral("--data-binary"), u'@' + bodyPath, QStringLiteral("--output"), QStringLiteral("/dev/null"),
                          QStringLiteral("http://127.0.0.1:%1/index.html").arg(f.sckClient()->LocalPort())});
    QVERIFY(curl.waitForStarted());
    // The relay runs on this thread, so the wait has to keep the event loop going; a blocking wait
    // would stall the very transfer it waits for. 90 seconds is more than curl's own limit of 60,
    // so curl gives up first and reports why.
    QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 90000);
    QVERIFY2(curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0, curl.readAllStandardError().constData());
    const Trace trace = readTrace(tracePath);
    QVERIFY(trace.sent.startsWith("POST /index.html HTTP/1.1\r\n"));
    QVERIFY(trace.sent.endsWith(body));
    // The status code is left open: python3's http.server answers a POST with an error, and curl
    // without --fail still exits with 0.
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
    // Replaces the file dialog. nextPath is captured by reference, so each save sets it just
    // before calling saveRaw().
    window->setFileChooser([&nextPath](QWidget *, const QString &, const QString &) { return nextPath; });
    // Saves one direction of the last established connection on that side and returns the file's
    // bytes. On failure it returns a short text instead, whose digest then fails the comparison.
    const auto save = [&](Side side, Direction direction) {
        quint32 id = 0;
        for (const session::ConnectionRecord &c : recorder.connections())
            if (c.side == side && c.established)
                id = c.id;
        nextPath = f.logDir.filePath(QStringLiteral("stream-%1.bin").arg(int(direction)));
        window->saveRaw(id, direction);
        // The bytes are written on a thread of their own.
        if (!QTest::qWaitFor([&] { return !window->isSaving(); }, 60000))
            return QByteArray("still saving");
        QFile file(nextPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("not saved");
    };
    // The relay passes bytes on unchanged, so what arrives from the client must equal what goes to
    // the server, and likewise for the answer on its way back.
    QCOMPARE(sha256(save(Side::Client, Direction::ClientToRelay)), sha256(trace.sent));
    QCOMPARE(sha256(save(Side::Server, Direction::RelayToServer)), sha256(trace.sent));
    QCOMPARE(sha256(save(Side::Server, Direction::ServerToRelay)), sha256(trace.received));
    QCOMPARE(sha256(save(Side::Client, Direction::RelayToClient)), sha256(trace.received));
}

// A picture to look at: an HTTP exchange by curl, then a binary one between loopback peers.
void tst_ConversationEndToEnd::screenshotOfAnHttpAndABinaryExchange()
{
    QTemporaryDir site;
    QVERIFY(writeFile(site.filePath(QStringLiteral("index.html")), kPage));
    HttpServerProcess server;
    QVERIFY2(server.start(site.path()), "python3 -m http.server did not start");

    WindowFixture f;
    f.relayInLinkMode(server.portText());
    session::SessionRecorder &recorder = f.window->recorder();
    QProcess curl;
    curl.start(m_curl, {QStringLiteral("--silent"), QStringLiteral("--max-time"), QStringLiteral("30"), QStringLiteral("--output"),
                          QStringLiteral("/dev/null"), QStringLiteral("http://127.0.0.1:%1/").arg(f.sckClient()->LocalPort())});
    QVERIFY(curl.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 60000);
    // The next client can connect only once the relay is listening again after curl's connection.
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));

    // The binary exchange: a peer server and a client through the same relay.
    PeerServer binaryServer;
    f.pointAtServer(binaryServer.portText());
    PeerClient client;
    client.connectTo(quint16(f.sckClient()->LocalPort()));
    QTRY_VERIFY(binaryServer.lastIsOpen());
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    // 26 bytes with something for each way of showing them: control bytes, the terminal sequence
    // ESC [31m, a valid two-byte UTF-8 character, and a C3 that the following "(" leaves
    // incomplete.
    client.socket.write(QByteArray::fromHex("deadbeef0001020304ff7f0d0a1b5b33316d") + "caf\xc3\xa9 \xc3(");
    QTRY_VERIFY(!binaryServer.received.back().isEmpty());
    binaryServer.last()->write(QByteArray::fromHex("cafebabe000000ff10203040506070809000a0b0c0d0e0f0"));
    // The 48 hex digits above make 24 bytes.
    QTRY_COMPARE(client.received.size(), 24);
    client.socket.disconnectFromHost();
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));

    f.window->show();
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    auto *window = f.window->findChild<conversation::ConversationWindow *>(QStringLiteral("conversationWindow"));
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    window->resize(1100, 760);
    window->refresh();
    QVERIFY(window->model().entryCount() > 10);
    // Lets pending layout and paint events run before the picture is taken.
    QCoreApplication::processEvents();
    // Beside the test program, so the pictures outlast the temporary folders.
    const QString folder = QCoreApplication::applicationDirPath();
    const QString text = folder + QStringLiteral("/conversation-text.png");
    QVERIFY(window->grab().save(text));
    window->findChild<QRadioButton *>(QStringLiteral("viewHex"))->click();
    QCoreApplication::processEvents();
    const QString hex = folder + QStringLiteral("/conversation-hex.png");
    QVERIFY(window->grab().save(hex));
    // The same in a dark palette: the colours come from it.
    QPalette dark = window->palette();
    dark.setColor(QPalette::Window, QColor(45, 45, 48));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    dark.setColor(QPalette::AlternateBase, QColor(50, 50, 55));
    dark.setColor(QPalette::Text, QColor(230, 230, 230));
    dark.setColor(QPalette::Button, QColor(60, 60, 64));
    dark.setColor(QPalette::ButtonText, QColor(230, 230, 230));
    // Set on this window alone; its child widgets inherit it, while the main window keeps its own
    // colours.
    window->setPalette(dark);
    window->findChild<QRadioButton *>(QStringLiteral("viewText"))->click();
    QCoreApplication::processEvents();
    QVERIFY(window->grab().save(folder + QStringLiteral("/conversation-dark.png")));
    f.window->grab().save(folder + QStringLiteral("/window-with-status.png"));
    qInfo("screenshots: %s %s", qPrintable(text), qPrintable(hex));
    // Two exchanges, each with a client connection and the server connection made for it.
    QVERIFY(recorder.connections().size() >= 4);
}

QTEST_MAIN(tst_ConversationEndToEnd)
#include "tst_conversationendtoend.moc"
