// Where a capture is written: a FIFO that nobody reads is refused at once (the real program
// says so and ends instead of hanging before its window), and so are a folder and a link;
// a new capture is its owner's only under the usual umask; an existing one is overwritten.
#include "capture/CaptureFileOpen.h"
#include "support/RelayProcess.h"
#include "support/TsharkReader.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Drives CaptureFileOpen::open on paths made in a fresh temporary folder, and runs the built relay
// as a child process where the outcome depends on the whole program. The refusals must give a
// descriptor of -1 and an exact reason, or exit code 1 and a message on standard error. The
// accepted paths must give a blocking descriptor for a FIFO, and a regular file with the right
// mode and none of its old content. The _data methods supply the rows that their namesakes fetch
// by column name.
class tst_CaptureFileOpen final : public QObject
{
    Q_OBJECT

private slots:
    void fifoWithoutAReaderEndsTheProgramWithAMessage();
    void pathsThatCannotHoldACaptureAreRefused_data();
    void pathsThatCannotHoldACaptureAreRefused();
    void fifoThatIsReadIsWrittenToWithWaits();
    void captureIsPrivateAndOverwritten_data();
    void captureIsPrivateAndOverwritten();
};

void tst_CaptureFileOpen::fifoWithoutAReaderEndsTheProgramWithAMessage()
{
    QTemporaryDir folder;
    const QString fifo = folder.filePath(QStringLiteral("capture.fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QProcess relay;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The real program has a window, so the offscreen platform lets it start on a machine without
    // a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    relay.setProcessEnvironment(environment);
    relay.start(QStringLiteral(RELAY_EXECUTABLE), {QStringLiteral("--no-log"), QStringLiteral("--capture"), fifo});
    // A bound against a hang only: the refusal comes at once.
    QVERIFY(relay.waitForFinished(20000));
    // The exit code has a meaning only after a normal exit, so a crash is ruled out first.
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.exitCode(), 1);
    const QByteArray error = relay.readAllStandardError();
    QVERIFY2(error.contains("--capture: Cannot write the capture file " + QFile::encodeName(fifo)
                            + ": it is a FIFO that nobody reads"),
             error.constData());
}

void tst_CaptureFileOpen::pathsThatCannotHoldACaptureAreRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("FIFO without a reader")
        << QStringLiteral("fifo") << QStringLiteral("it is a FIFO that nobody reads; start its reader first, or capture to a regular file");
    // The reasons in this row and the next are the system's own texts for EISDIR and ELOOP; ELOOP
    // is what open gives for a link that it was told not to follow.
    QTest::newRow("folder") << QStringLiteral("folder") << QStringLiteral("Is a directory");
    QTest::newRow("link to a file") << QStringLiteral("link") << QStringLiteral("Too many levels of symbolic links");
}

void tst_CaptureFileOpen::pathsThatCannotHoldACaptureAreRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("capture"));
    const QByteArray target = "not to be touched";
    if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else {
        QFile file(folder.filePath(QStringLiteral("target")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(target);
        file.close();
        QVERIFY(QFile::link(file.fileName(), path));
    }
    const CaptureFileOpen opened = CaptureFileOpen::open(path);
    QCOMPARE(opened.descriptor, -1);
    QCOMPARE(opened.reason, reason);
    // The reason alone would not show that the link was left unfollowed: a target truncated before
    // the refusal would come back empty here.
    if (kind == QLatin1String("link")) {
        QFile file(folder.filePath(QStringLiteral("target")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), target);
    }
}

void tst_CaptureFileOpen::fifoThatIsReadIsWrittenToWithWaits()
{
    // A reader that holds the FIFO open, as Wireshark reading live does: what is written goes
    // to it, and writes wait for it rather than fail.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("capture"));
    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer, and the writer is opened further down
    // on the same thread.
    const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader != -1);
    const CaptureFileOpen opened = CaptureFileOpen::open(path);
    QVERIFY2(opened.descriptor != -1, qPrintable(opened.reason));
    // With O_NONBLOCK still set, a write to a full pipe would give EAGAIN.
    QCOMPARE(::fcntl(opened.descriptor, F_GETFL) & O_NONBLOCK, 0);
    // Three bytes fit in the pipe's buffer, so one thread can write and then read without blocking
    // itself.
    QCOMPARE(::write(opened.descriptor, "abc", 3), ssize_t(3));
    // One byte more than was written, so a stray fourth byte would show in the count.
    char bytes[4] = {};
    QCOMPARE(::read(reader, bytes, sizeof bytes), ssize_t(3));
    QCOMPARE(QByteArray(bytes, 3), QByteArray("abc"));
    ::close(opened.descriptor);
    ::close(reader);
}

void tst_CaptureFileOpen::captureIsPrivateAndOverwritten_data()
{
    QTest::addColumn<bool>("exists");
    // For a new file this is the mode the program must give it. For an existing one it is the mode
    // set beforehand: 0640 differs from 0600, so a reset would be noticed.
    QTest::addColumn<int>("mode");
    QTest::newRow("new capture") << false << 0600;
    QTest::newRow("existing capture keeps its mode") << true << 0640;
}

void tst_CaptureFileOpen::captureIsPrivateAndOverwritten()
{
    QFETCH(bool, exists);
    QFETCH(int, mode);
    if (!tsharkAvailable())
        QFAIL("tshark is needed; scripts/setup.sh installs it");
    QTemporaryDir folder;
    QTemporaryDir temporary;
    const QString capture = folder.filePath(QStringLiteral("live.pcapng"));
    if (exists) {
        QFile file(capture);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // One MiB is far more than this short capture needs. Without truncation the file would
        // keep its size and a tail of j's, which the last two checks look for.
        file.write(QByteArray(1 << 20, 'j'));
        file.close();
        // Set explicitly, because the mode that QFile gives a new file depends on the umask of
        // this process.
        QCOMPARE(::chmod(QFile::encodeName(capture).constData(), mode_t(mode)), 0);
    }
    PeerServer server;
    RelayProcess relay(temporary.path());
    // The modifier runs in the child before the program is executed, so this process keeps its own
    // umask. Under 022 a file created with 0666 would come out as 0644, so 0600 has to be asked
    // for by the program.
    relay.process().setChildProcessModifier([] { ::umask(022); });
    QVERIFY(relay.start(server.portText(), {QStringLiteral("--no-log"), QStringLiteral("--capture"), capture}));
    struct stat info{};
    QCOMPARE(::stat(QFile::encodeName(capture).constData(), &info), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also carries.
    QCOMPARE(int(info.st_mode & 07777), mode);
    PeerClient client;
    client.connectTo(relay.listenPort());
    QTRY_VERIFY(client.isOpen() && server.lastIsOpen());
    client.socket.write("through the capture");
    QTRY_COMPARE(server.received.back(), QByteArray("through the capture"));
    ::kill(relay.pid(), SIGTERM);
    // The relay has ended before tshark reads, so nothing is still being written to the file.
    QVERIFY(relay.process().waitForFinished(15000));
    QCOMPARE(relay.process().exitCode(), 0);
    // What was there before is gone: tshark reads the file from its start to its end.
    const TsharkRun read = runTshark(capture, {QStringLiteral("-q")});
    QVERIFY2(read.exitCode == 0, read.err.constData());
    QFile file(capture);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.size() < (1 << 20));
    QVERIFY(!file.readAll().contains("jjjj"));
}

// The test needs an event loop but no window of its own; the window belongs to the child process.
QTEST_GUILESS_MAIN(tst_CaptureFileOpen)
#include "tst_capturefileopen.moc"
