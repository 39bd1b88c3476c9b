// Export pcapng… and Save raw… write on a thread of their own, streaming the recording's
// chunks from the box store's files: the files come out exactly as the one-piece writers make
// them, the progress bar moves on the way, and Cancel half-way leaves no file behind.
#include "capture/SessionCapture.h"
#include "conversation/ConversationWindow.h"
#include "conversation/TranscriptModel.h"
#include "session/SessionRecorder.h"
#include "store/ChunkStore.h"
#include "support/TsharkReader.h"
#include "support/WindowFixture.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QDir>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QToolButton>

#include <random>

#include <sys/stat.h>
#include <unistd.h>

using conversation::ConversationWindow;
using session::Direction;
using session::Side;

namespace {

// Large enough that the file is written in many parts. For the cancel, larger than what the
// window's thread hands over in one slice (the writer's queue and what it writes meanwhile),
// for each direction alone: a third of the recording.
#ifdef RELAY_SANITIZE_BUILD
// Every byte costs many times more there, the writer's included.
constexpr int kMebibytes = 48;
constexpr int kCancelMebibytes = 192;
#else
constexpr int kMebibytes = 96;
constexpr int kCancelMebibytes = 384;
#endif

EndpointEvent event(EndpointEvent::Kind kind, quint16 localPort, quint16 peerPort)
{
    EndpointEvent e;
    e.kind = kind;
    e.text = QStringLiteral("event");
    e.localAddress = QHostAddress::LocalHost;
    e.localPort = localPort;
    e.peerAddress = QHostAddress::LocalHost;
    e.peerPort = peerPort;
    return e;
}

// A client connection and a server connection in link mode, both ways, in chunks from one byte
// to 256 KiB (seeded, the same on every run), then both closed by their peers.
void recordRelayedTraffic(session::SessionRecorder &recorder, qint64 bytes)
{
    recorder.recordEvent(Side::Client, event(EndpointEvent::Kind::Accepted, 8081, 50123));
    recorder.recordEvent(Side::Server, event(EndpointEvent::Kind::Connected, 50124, 8080));
    std::mt19937 random(2024);
    QByteArray pattern(256 * 1024 + 4096, Qt::Uninitialized);
    for (char &c : pattern)
        c = char(random());
    qint64 recorded = 0;
    for (int i = 0; recorded < bytes; ++i) {
        const qsizetype size = i % 7 == 0 ? 1 + qsizetype(random() % 100) : qsizetype(random() % (256 * 1024)) + 1;
        const QByteArray chunk(pattern.constData() + random() % 4096, size);
        const bool up = i % 3 != 2;
        recorder.recordReceived(up ? Side::Client : Side::Server, chunk);
        recorder.recordSent(up ? Side::Server : Side::Client, chunk);
        recorded += 2 * size;
    }
    recorder.recordEvent(Side::Client, event(EndpointEvent::Kind::PeerClosed, 8081, 50123));
    recorder.recordEvent(Side::Server, event(EndpointEvent::Kind::PeerClosed, 50124, 8080));
}

QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("missing: ") + path.toUtf8();
}

quint32 connectionOf(const session::Recording &recording, Side side)
{
    for (const session::ConnectionRecord &c : recording.connections())
        if (c.side == side)
            return c.id;
    return 0;
}

// The files in folder, with their sizes.
QStringList filesIn(const QString &folder)
{
    QStringList found;
    for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
        found << QStringLiteral("%1 (%2 bytes)").arg(info.fileName()).arg(info.size());
    return found;
}

// The most this process has written so far into a file in folder that it holds open, named or
// not (a file being saved may have no name until it is whole), or -1.
qint64 writtenInto(const QString &folder)
{
    qint64 most = -1;
    const QString prefix = QDir(folder).canonicalPath() + u'/';
    for (const QString &fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const QByteArray link = QFile::encodeName(QStringLiteral("/proc/self/fd/") + fd);
        char target[4096];
        const ssize_t length = ::readlink(link.constData(), target, sizeof target);
        struct stat status {};
        if (length > 0 && QFile::decodeName(QByteArray(target, int(length))).startsWith(prefix)
            && ::stat(link.constData(), &status) == 0)
            most = std::max<qint64>(most, status.st_size);
    }
    return most;
}

} // namespace

class tst_BackgroundSave final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void exportEqualsTheOnePieceExport_data();
    void exportEqualsTheOnePieceExport();
    void saveRawEqualsTheStream_data();
    void saveRawEqualsTheStream();
    void cancelHalfWayLeavesNoFile_data();
    void cancelHalfWayLeavesNoFile();

private:
    // Starts the save of the row: the export of every connection ("all"), or the raw bytes
    // that the client ("up") or the server ("down") sent.
    void start(const QString &what);

    std::unique_ptr<WindowFixture> m_fixture;
    ConversationWindow *m_window = nullptr;
    QTemporaryDir m_out;
    QString m_target;
};

void tst_BackgroundSave::initTestCase()
{
    QVERIFY(m_out.isValid());
}

void tst_BackgroundSave::init()
{
    m_fixture = std::make_unique<WindowFixture>();
    session::SessionRecorder &recorder = m_fixture->window->recorder();
    const session::Recording &recording = recorder;
    QVERIFY2(recording.store(), "the recording keeps its bytes in the box store's files");
    const bool cancelling = QByteArray(QTest::currentTestFunction()).startsWith("cancel");
    recordRelayedTraffic(recorder, qint64(cancelling ? kCancelMebibytes : kMebibytes) << 20);
    QVERIFY(!recording.store()->hasFailed());
    QTest::mouseClick(m_fixture->control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    m_window = m_fixture->window->findChild<ConversationWindow *>(QStringLiteral("conversationWindow"));
    QVERIFY(m_window);
    m_window->refresh();
    m_target = m_out.filePath(QStringLiteral("saved"));
    m_window->setFileChooser([this](QWidget *, const QString &, const QString &) { return m_target; });
}

void tst_BackgroundSave::cleanup()
{
    m_window = nullptr;
    m_fixture.reset();
    for (const QString &name : QDir(m_out.path()).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(m_out.filePath(name));
}

void tst_BackgroundSave::start(const QString &what)
{
    const session::Recording &recording = m_fixture->window->recorder();
    if (what == QLatin1String("all")) {
        m_window->exportCapture();
    } else {
        const Direction direction = what == QLatin1String("up") ? Direction::ClientToRelay : Direction::ServerToRelay;
        m_window->saveRaw(connectionOf(recording, what == QLatin1String("up") ? Side::Client : Side::Server), direction);
    }
}

void tst_BackgroundSave::exportEqualsTheOnePieceExport_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("the whole conversation") << "all";
}

void tst_BackgroundSave::exportEqualsTheOnePieceExport()
{
    QFETCH(QString, what);
    auto *progress = m_window->findChild<QProgressBar *>(QStringLiteral("saveProgress"));
    QVERIFY(progress);
    QSignalSpy moved(progress, &QProgressBar::valueChanged);
    QSignalSpy finished(m_window, &ConversationWindow::saveFinished);
    start(what);
    QVERIFY(m_window->isSaving());
    QVERIFY(finished.wait(120000));
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QVERIFY2(m_window->statusText().startsWith(QStringLiteral("Exported the conversation to ")),
             qPrintable(m_window->statusText()));

    // The progress went forwards to the end, with steps between.
    QVERIFY(moved.count() >= 2);
    bool between = false;
    for (int i = 0; i < moved.count(); ++i) {
        const int value = moved.at(i).at(0).toInt();
        between = between || (value > 0 && value < 1000);
        if (i > 0)
            QVERIFY2(value >= moved.at(i - 1).at(0).toInt(), "the progress went back");
    }
    QVERIFY(between);
    QCOMPARE(moved.last().at(0).toInt(), 1000);

    const QString onePiece = m_out.filePath(QStringLiteral("one-piece.pcapng"));
    QVERIFY(exportPcapng(m_fixture->window->recorder(), {}, onePiece).ok());
    const QByteArray exported = contentsOf(m_target);
    QVERIFY(exported.size() > (qint64(kMebibytes) << 20));
    QVERIFY(exported == contentsOf(onePiece));

    if (!tsharkAvailable())
        QSKIP("tshark is not installed");
    const TsharkRun read = runTshark(m_target, {QStringLiteral("-q"), QStringLiteral("-z"), QStringLiteral("conv,tcp")});
    QVERIFY2(read.exitCode == 0, read.err.constData());
    QCOMPARE(read.out, runTshark(onePiece, {QStringLiteral("-q"), QStringLiteral("-z"), QStringLiteral("conv,tcp")}).out);
    QCOMPARE(followStream(m_target, 0), followStream(onePiece, 0));
}

void tst_BackgroundSave::saveRawEqualsTheStream_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("client to relay") << "up";
    QTest::newRow("server to relay") << "down";
}

void tst_BackgroundSave::saveRawEqualsTheStream()
{
    QFETCH(QString, what);
    QSignalSpy finished(m_window, &ConversationWindow::saveFinished);
    start(what);
    QVERIFY(finished.wait(120000));
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    const session::Recording &recording = m_fixture->window->recorder();
    const bool up = what == QLatin1String("up");
    QBuffer expected;
    QVERIFY(expected.open(QIODevice::WriteOnly));
    QVERIFY(conversation::TranscriptModel::writeStream(recording, connectionOf(recording, up ? Side::Client : Side::Server),
                                                       up ? Direction::ClientToRelay : Direction::ServerToRelay, expected));
    QVERIFY(expected.data().size() > 0);
    const QByteArray saved = contentsOf(m_target);
    QCOMPARE(saved.size(), expected.data().size());
    QVERIFY(saved == expected.data());
    QCOMPARE(m_window->statusText(),
             QStringLiteral("Saved %1 bytes to %2").arg(QLocale::c().toString(saved.size()), m_target));
}

void tst_BackgroundSave::cancelHalfWayLeavesNoFile_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("export") << "all";
    QTest::newRow("save raw") << "up";
}

void tst_BackgroundSave::cancelHalfWayLeavesNoFile()
{
    QFETCH(QString, what);
    QSignalSpy finished(m_window, &ConversationWindow::saveFinished);
    // Without the event loop, the window's thread hands over no more than the first slice,
    // which cannot hold the whole recording: the writer stops half-way and waits.
    start(what);
    QVERIFY(m_window->isSaving());
    QDeadlineTimer deadline(60000);
    while (writtenInto(m_out.path()) <= 0 && !deadline.hasExpired())
        QThread::yieldCurrentThread();
    QVERIFY2(writtenInto(m_out.path()) > 0, "nothing was written before the cancel");
    QVERIFY(!QFile::exists(m_target));
    QVERIFY(m_window->isSaving());
    QVERIFY(finished.isEmpty());

    auto *cancel = m_window->findChild<QPushButton *>(QStringLiteral("saveCancel"));
    QVERIFY(cancel);
    cancel->click();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    QVERIFY(!m_window->isSaving());
    QVERIFY2(m_window->statusText().endsWith(QStringLiteral("cancelled")), qPrintable(m_window->statusText()));
    QVERIFY2(filesIn(m_out.path()).isEmpty(), qPrintable(filesIn(m_out.path()).join(u", ")));
    QCOMPARE(writtenInto(m_out.path()), qint64(-1));
}

QTEST_MAIN(tst_BackgroundSave)
#include "tst_backgroundsave.moc"
