/*
 * Tests writing byte pieces to descriptors, first as direct calls that must survive short writes,
 * signals and errors, then through a queueing writer driven by callbacks. The queue tests share
 * one path: open a descriptor, build a writer whose write callback goes to it, enqueue numbered
 * pieces, flush or stop, then compare what arrived with the pieces joined in order. Where timing
 * matters, two semaphores hold the first write until the queue is in the wanted state, or a pipe
 * that nobody reads stands in for a slow disk. Descriptors and captured variables are declared
 * before the writer that uses them, so they outlive it.
 */
#include "store/BackgroundFileWriter.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

struct Piece
{
    // Tells pieces apart when the queue is inspected after a failure; the bytes alone are what
    // gets written.
    int number = 0;
    QByteArray bytes;
};

using Writer = BackgroundFileWriter<Piece>;

// A descriptor that closes with its holder.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Descriptor() { reset(); }
    // A copy would close the same descriptor number twice, and by then the number could belong to
    // another open file.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }
    // Can be called again without harm, since the number is forgotten after the close. The pipe
    // test relies on this to end the stream early, before the destructor runs.
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// A file that cannot be opened gives the same empty result as an empty file, so compare against
// expected bytes that are not empty.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The same seed gives the same pieces on each run. A piece is its number, a colon and 0 to
// maxBytes - 1 copies of one letter: number 27 starts with "27:" and goes on with the letter b, as
// 27 % 26 is 1. Lost, doubled or swapped pieces therefore show in the joined bytes.
std::vector<Piece> pieces(int count, int maxBytes, quint32 seed)
{
    QRandomGenerator random(seed);
    std::vector<Piece> result;
    for (int i = 0; i < count; ++i) {
        QByteArray bytes = QByteArray::number(i) + ':';
        bytes += QByteArray(random.bounded(maxBytes), char('a' + i % 26));
        result.push_back(Piece{i, bytes});
    }
    return result;
}

} // namespace

// Cases with a "readable" column run every row twice, with readableUntilWritten off and on, and
// expect the same results from both.
class tst_BackgroundFileWriter : public QObject
{
    Q_OBJECT

private slots:
    void writeFullyGoesOnAfterShortWritesAndSignals_data();
    void writeFullyGoesOnAfterShortWritesAndSignals();
    void partsStopAtTheFileSizeLimitAfterAShortWrite();
    void writesInOrderAndFlushWaitsForAll_data();
    void writesInOrderAndFlushWaitsForAll();
    void failingWriteIsKeptAndToldOnce_data();
    void failingWriteIsKeptAndToldOnce();
    void slowDiskFillsTheBoundThenCatchesUp_data();
    void slowDiskFillsTheBoundThenCatchesUp();
    void stopWithPendingItems_data();
    void stopWithPendingItems();
};

void tst_BackgroundFileWriter::writeFullyGoesOnAfterShortWritesAndSignals_data()
{
    // Each step: how many bytes the system takes (-1: fails with the errno of the column).
    QTest::addColumn<QList<int>>("steps");
    // One errno for every -1 in the row; a row without such a step leaves it 0.
    QTest::addColumn<int>("stepError");
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<int>("expectedWritten");
    QTest::newRow("whole at once") << QList<int>{10} << 0 << 0 << 10;
    QTest::newRow("short writes") << QList<int>{3, 1, 4, 2} << 0 << 0 << 10;
    QTest::newRow("signals between") << QList<int>{-1, 4, -1, -1, 6} << EINTR << 0 << 10;
    QTest::newRow("nothing taken is a full disk") << QList<int>{6, 0} << 0 << ENOSPC << 6;
    QTest::newRow("an error stops it") << QList<int>{2, -1, 8} << EIO << EIO << 2;
}

void tst_BackgroundFileWriter::writeFullyGoesOnAfterShortWritesAndSignals()
{
    QFETCH(QList<int>, steps);
    QFETCH(int, stepError);
    QFETCH(int, expectedError);
    QFETCH(int, expectedWritten);
    const QByteArray source("0123456789");
    QByteArray sink;
    qsizetype step = 0;
    // Plays the system call. With the steps 3, 1, 4, 2 it must be asked at offsets 0, 3, 4 and 8,
    // for 10, 7, 6 and 2 bytes; any other request ends in EFAULT, which no row expects.
    const FileWriteError error = FileWrites::writeFully(source.size(), [&](qint64 done, qint64 left) -> qint64 {
        // Every call asks for exactly what is still missing.
        if (done != sink.size() || left != source.size() - done)
            return errno = EFAULT, -1;
        // Once the steps are used up, all that is left is taken, so a caller that goes on when it
        // should have stopped shows as extra bytes in the sink.
        const int take = step < steps.size() ? steps.at(step++) : int(left);
        // The comma operator sets errno first and then returns -1, as a failing system call
        // reports.
        if (take < 0)
            return errno = stepError, -1;
        sink += source.mid(done, std::min<qint64>(take, left));
        return std::min<qint64>(take, left);
    });
    QCOMPARE(error.code(), expectedError);
    QCOMPARE(error.failed(), expectedError != 0);
    if (expectedError != 0)
        QCOMPARE(error.reason(), QString::fromLocal8Bit(std::strerror(expectedError)));
    // Also proves that nothing follows an error: in the last row a further call would take the
    // remaining 8 bytes, and the sink would hold 10 instead of 2.
    QCOMPARE(sink, source.left(expectedWritten));
}

void tst_BackgroundFileWriter::partsStopAtTheFileSizeLimitAfterAShortWrite()
{
    // The system takes the parts only up to the limit: the bytes before it are in the file, in
    // order, and the next attempt reports why the rest was not.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("limited"));
    Descriptor fd(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    QVERIFY(fd.get() >= 0);
    const QByteArray head("head ");
    const QByteArray text(3000, 'x');
    constexpr rlim_t kLimit = 1000;
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
    // EFBIG instead.
    const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous = {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    // Only the soft limit is lowered; the hard one stays, so the process may raise the soft limit
    // again without privileges.
    limited.rlim_cur = kLimit;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The limit falls inside the second part: 5 bytes of head and 995 of text make 1000, and the
    // line end is never reached.
    const FileWriteError error = FileWrites::writeFully(fd.get(), {head, text, "\r\n"});
    ::setrlimit(RLIMIT_FSIZE, &previous);
    // Signal and limit are put back before the result is checked, because a failing QCOMPARE
    // returns at once and would leave both in force for the tests that follow.
    std::signal(SIGXFSZ, previousSignal);
    QCOMPARE(error.code(), EFBIG);
    QCOMPARE(readAll(path), (head + text).left(qsizetype(kLimit)));

    // Without a limit the parts go whole and in order.
    QVERIFY(!FileWrites::writeFully(fd.get(), {QByteArrayView(), "a", QByteArray(70000, 'b'), "c"}));
    // The first 1000 bytes come from the limited attempt and are skipped. The empty first part
    // must add nothing and must not be taken for a full disk.
    QCOMPARE(readAll(path).mid(qsizetype(kLimit)), "a" + QByteArray(70000, 'b') + "c");
}

void tst_BackgroundFileWriter::writesInOrderAndFlushWaitsForAll_data()
{
    QTest::addColumn<qint64>("boundBytes");
    QTest::addColumn<int>("lookAgainMs");
    QTest::addColumn<bool>("readable");
    for (const bool readable : {false, true}) {
        const char *mode = readable ? ", readable until written" : ", batches taken";
        QTest::addRow("unbounded, woken for each%s", mode) << std::numeric_limits<qint64>::max() << 0 << readable;
        QTest::addRow("small bound, waits for room%s", mode) << qint64(4096) << 0 << readable;
        QTest::addRow("looks again by itself%s", mode) << qint64(1 << 20) << 20 << readable;
    }
}

void tst_BackgroundFileWriter::writesInOrderAndFlushWaitsForAll()
{
    QFETCH(qint64, boundBytes);
    QFETCH(int, lookAgainMs);
    QFETCH(bool, readable);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ordered"));
    Descriptor fd(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    QVERIFY(fd.get() >= 0);
    std::atomic<int> batches{0};
    std::atomic<qint64> peak{0};
    // The write callback needs the writer, which does not exist yet while its callbacks are being
    // built.
    Writer *self = nullptr;
    Writer writer({.boundBytes = boundBytes, .whenFull = Writer::WhenFull::Wait,
                   .lookAgain = std::chrono::milliseconds(lookAgainMs), .wakeBytes = 1 << 16,
                   .readableUntilWritten = readable},
                  {.write = [&](const Piece &piece) {
                       // Only this callback stores to the peak, so reading it and storing it in
                       // separate steps loses no update.
                       peak = std::max(peak.load(), self->queuedBytes());
                       return FileWrites::writeFully(fd.get(), piece.bytes.constData(), piece.bytes.size());
                   },
                   .batchWritten = [&] { ++batches; return FileWriteError(); },
                   .failed = {},
                   .behindChanged = {}});
    // Must come before the first enqueue, since the first piece already makes the callback use the
    // pointer.
    self = &writer;
    // The largest possible piece is "2999:" and 1999 letters, 2004 bytes. Two such pieces fit the
    // smallest bound of 4096 and three do not, so that row has to wait for room again and again.
    const std::vector<Piece> all = pieces(3000, 2000, 24);
    QByteArray expected;
    for (const Piece &piece : all) {
        QCOMPARE(writer.enqueue(piece, piece.bytes.size()), Writer::Enqueued::Queued);
        expected += piece.bytes;
    }
    writer.flush();
    // Nothing left behind when flush returns: the file has every piece, in the order queued.
    QVERIFY(writer.idle());
    QCOMPARE(writer.queuedBytes(), 0);
    QCOMPARE(readAll(path), expected);
    // How many pieces share a batch depends on timing, so no exact count can be expected.
    QVERIFY(batches.load() >= 1);
    QVERIFY(!writer.failure());
    // A bound smaller than one piece lets one piece at a time wait.
    if (boundBytes < std::numeric_limits<qint64>::max())
        QVERIFY2(peak.load() <= std::max<qint64>(boundBytes, 2000 + 5), qPrintable(QString::number(peak.load())));
}

void tst_BackgroundFileWriter::failingWriteIsKeptAndToldOnce_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("openFlags");
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<bool>("readable");
    for (const bool readable : {false, true}) {
        const char *mode = readable ? ", readable until written" : ", batches taken";
        // Writing to /dev/full fails with ENOSPC each time. The other row fails because its
        // descriptor is open for reading only, whatever the device.
        QTest::addRow("full disk%s", mode) << QStringLiteral("/dev/full") << int(O_WRONLY) << ENOSPC << readable;
        QTest::addRow("read-only descriptor%s", mode) << QStringLiteral("/dev/zero") << int(O_RDONLY) << EBADF << readable;
    }
}

void tst_BackgroundFileWriter::failingWriteIsKeptAndToldOnce()
{
    QFETCH(QString, device);
    QFETCH(int, openFlags);
    QFETCH(int, expectedError);
    QFETCH(bool, readable);
    Descriptor fd(::open(QFile::encodeName(device).constData(), openFlags | O_CLOEXEC));
    QVERIFY(fd.get() >= 0);
    std::mutex mutex;
    QList<FileWriteError> told;
    QList<bool> behind;
    std::atomic<int> attempts{0};
    QSemaphore firstHeld;
    QSemaphore firstGoes;
    // Each piece is enqueued as 200 bytes, whatever its real length, so four count as 800 and stay
    // under the bound: nothing here is refused for lack of room.
    Writer writer({.boundBytes = 1000, .whenFull = Writer::WhenFull::Refuse, .readableUntilWritten = readable},
                  {.write = [&](const Piece &piece) {
                       if (attempts++ == 0) {
                           firstHeld.release();
                           firstGoes.acquire();
                       }
                       return FileWrites::writeFully(fd.get(), piece.bytes.constData(), piece.bytes.size());
                   },
                   .batchWritten = {},
                   .failed = [&](const FileWriteError &error) {
                       std::lock_guard lock(mutex);
                       told.append(error);
                   },
                   .behindChanged = [&](bool now) { behind.append(now); }});
    // Queued while the first write is held, so that they are all queued when it fails.
    const std::vector<Piece> all = pieces(4, 150, 7);
    QCOMPARE(writer.enqueue(all[0], 200), Writer::Enqueued::Queued);
    // Returns once the writer is inside the first write, so the pieces that follow cannot be
    // written before the failure.
    firstHeld.acquire();
    for (std::size_t i = 1; i < all.size(); ++i)
        QCOMPARE(writer.enqueue(all[i], 200), Writer::Enqueued::Queued);
    QCOMPARE(behind, QList<bool>{true});
    firstGoes.release();
    writer.flush();

    {
        std::lock_guard lock(mutex);
        QCOMPARE(told.size(), 1);
        QCOMPARE(told.first().code(), expectedError);
        QCOMPARE(told.first().reason(), QString::fromLocal8Bit(std::strerror(expectedError)));
    }
    QCOMPARE(writer.failure()->code(), expectedError);
    // Nothing more is tried, nor taken; the pieces that were not written stay readable.
    QCOMPARE(attempts.load(), 1);
    // 800 + 4 is under the bound of 1000, so the refusal comes from the earlier failure and not
    // from a full queue.
    QCOMPARE(writer.enqueue(Piece{9, "late"}, 4), Writer::Enqueued::Failed);
    // Copies out the numbers only, so that nothing refers to queue entries after the inspection
    // ends. Piece 0, whose write failed, must still be there, also when the writer takes batches.
    const QList<int> left = writer.inspect([](const Writer::Queue &queue) {
        QList<int> numbers;
        for (const Writer::Entry &entry : queue)
            numbers.append(entry.item.number);
        return numbers;
    });
    QCOMPARE(left, (QList<int>{0, 1, 2, 3}));
    QCOMPARE(writer.queuedBytes(), 800);
    // No longer behind: nobody waits for a writer that writes nothing.
    QCOMPARE(behind, (QList<bool>{true, false}));
    // A second flush does not wait for what will never be written.
    writer.flush();
}

void tst_BackgroundFileWriter::slowDiskFillsTheBoundThenCatchesUp_data()
{
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<bool>("readable");
    for (const bool readable : {false, true}) {
        const char *mode = readable ? ", readable until written" : ", batches taken";
        QTest::addRow("refused when full%s", mode) << true << readable;
        QTest::addRow("waits when full%s", mode) << false << readable;
    }
}

void tst_BackgroundFileWriter::slowDiskFillsTheBoundThenCatchesUp()
{
    // A pipe whose reader this test is: while nobody reads, the writer's write blocks and the
    // queue fills up to the bound; once read, everything arrives in order.
    QFETCH(bool, refuse);
    QFETCH(bool, readable);
    int ends[2];
    QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
    Descriptor reader(ends[0]);
    Descriptor sink(ends[1]);
    // The system may round the size up, hence the comparison. A small pipe makes the writer block
    // after few bytes, so the pieces pile up in the queue.
    QVERIFY(::fcntl(sink.get(), F_SETPIPE_SZ, 4096) >= 4096);
    constexpr qint64 kBound = 64 * 1024;
    std::mutex mutex;
    QList<bool> behind;
    Writer writer({.boundBytes = kBound,
                   .whenFull = refuse ? Writer::WhenFull::Refuse : Writer::WhenFull::Wait,
                   .readableUntilWritten = readable},
                  {.write = [&](const Piece &piece) {
                       return FileWrites::writeFully(sink.get(), piece.bytes.constData(), piece.bytes.size());
                   },
                   .batchWritten = {},
                   .failed = {},
                   .behindChanged = [&](bool now) {
                       std::lock_guard lock(mutex);
                       behind.append(now);
                   }});
    const auto behindNow = [&] {
        std::lock_guard lock(mutex);
        return !behind.isEmpty() && behind.last();
    };
    // At about 750 bytes each, 400 pieces come to some 300 kB, far more than the pipe and the 64
    // KiB bound hold together.
    const std::vector<Piece> all = pieces(400, 1500, 99);
    QByteArray expected;
    std::atomic<qint64> peak{0};
    std::thread feeder;
    if (refuse) {
        std::size_t queued = 0;
        for (; queued < all.size(); ++queued) {
            // Read before the attempt. Only this thread adds, so the queue can only shrink in
            // between, and a refusal still implies that this earlier size plus the piece exceeds
            // the bound.
            const qint64 before = writer.queuedBytes();
            const Writer::Enqueued outcome = writer.enqueue(all[queued], all[queued].bytes.size());
            if (outcome == Writer::Enqueued::Full) {
                // Refused only with the bound truly in the way, and the writer told before.
                QVERIFY(before + all[queued].bytes.size() > kBound);
                QVERIFY(behindNow());
                break;
            }
            QCOMPARE(outcome, Writer::Enqueued::Queued);
            // Only accepted pieces are expected at the reader; the refused one is not tried again.
            expected += all[queued].bytes;
            peak = std::max(peak.load(), writer.queuedBytes());
        }
        QVERIFY2(queued < all.size(), "the blocked pipe never filled the queue");
    } else {
        for (const Piece &piece : all)
            expected += piece.bytes;
        // Enqueueing waits when the queue is full, and the reading starts only further down, so
        // feeding from the test's own thread would block for good.
        feeder = std::thread([&] {
            for (const Piece &piece : all) {
                writer.enqueue(piece, piece.bytes.size());
                peak = std::max(peak.load(), writer.queuedBytes());
            }
        });
        // The queue reaches the bound while nobody reads.
        QTRY_VERIFY(behindNow());
    }
    QByteArray got;
    // Reads until read returns 0, which a pipe does only when its write end is closed.
    std::thread disk([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) != 0;) {
            if (n > 0)
                got.append(buffer, n);
            else if (errno != EINTR)
                return;
        }
    });
    // All pieces must be queued before the flush; otherwise it could return between two of them,
    // and the pipe would be closed too early.
    if (feeder.joinable())
        feeder.join();
    writer.flush();
    QVERIFY(writer.idle());
    // Comes after the flush, so no write meets a closed descriptor, and before the join, which
    // would otherwise never return.
    sink.reset(); // the reader sees the end
    disk.join();
    QCOMPARE(got, expected);
    QVERIFY2(peak.load() <= kBound, qPrintable(QString::number(peak.load())));
    std::lock_guard lock(mutex);
    // Behind and back, as often as the reader let the queue fill again, ending caught up.
    QVERIFY(behind.size() >= 2 && behind.size() % 2 == 0);
    // Even positions must be true and odd ones false: true, false, true, false for a queue that
    // filled twice.
    for (qsizetype i = 0; i < behind.size(); ++i)
        QCOMPARE(behind.at(i), i % 2 == 0);
}

void tst_BackgroundFileWriter::stopWithPendingItems_data()
{
    QTest::addColumn<bool>("afterQueued");
    QTest::addColumn<bool>("readable");
    for (const bool readable : {false, true}) {
        const char *mode = readable ? ", readable until written" : ", batches taken";
        QTest::addRow("after what is queued%s", mode) << true << readable;
        QTest::addRow("after the write under way%s", mode) << false << readable;
    }
}

void tst_BackgroundFileWriter::stopWithPendingItems()
{
    QFETCH(bool, afterQueued);
    QFETCH(bool, readable);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("stopped"));
    Descriptor fd(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    QVERIFY(fd.get() >= 0);
    QSemaphore firstHeld;
    QSemaphore firstGoes;
    std::atomic<int> attempts{0};
    Writer writer({.readableUntilWritten = readable},
                  {.write = [&](const Piece &piece) {
                       if (attempts++ == 0) {
                           firstHeld.release();
                           firstGoes.acquire();
                       }
                       return FileWrites::writeFully(fd.get(), piece.bytes.constData(), piece.bytes.size());
                   },
                   .batchWritten = {},
                   .failed = {},
                   .behindChanged = {}});
    const std::vector<Piece> all = pieces(50, 300, 5);
    QCOMPARE(writer.enqueue(all[0], all[0].bytes.size()), Writer::Enqueued::Queued);
    // From here the first write is under way and held, so the other 49 pieces are certain to be
    // pending when the stop comes.
    firstHeld.acquire();
    QByteArray everything;
    for (const Piece &piece : all) {
        // Piece 0 is queued already, but its bytes still belong to the expected content.
        if (piece.number > 0)
            QCOMPARE(writer.enqueue(piece, piece.bytes.size()), Writer::Enqueued::Queued);
        everything += piece.bytes;
    }
    // On a thread of its own, because the first write stays held until this thread lets it go.
    std::thread stopper([&] { writer.stop(afterQueued ? Writer::StopAfter::Queued : Writer::StopAfter::Current); });
    // Once stopping, nothing more is taken; what came before that is queued like the rest.
    QByteArray late;
    // Each try offers another piece. If it is taken, its bytes are noted and the comma expression
    // gives false, so the macro tries again until the writer answers that it is stopped.
    QTRY_VERIFY(writer.enqueue(Piece{99, "late"}, 4) == Writer::Enqueued::Stopped || (late += "late", false));
    everything += late;
    // Released only once the stop is known to be in force; sooner, the writer could start a second
    // piece before learning that it should end after the current one.
    firstGoes.release();
    stopper.join();
    QCOMPARE(readAll(path), afterQueued ? everything : all[0].bytes);
    // Each late piece is 4 bytes: if two were taken before the stop, late holds 8 bytes and 50 + 2
    // = 52 writes are expected.
    QCOMPARE(attempts.load(), afterQueued ? int(all.size() + late.size() / 4) : 1);
    // Stopping after the current write leaves the unwritten pieces counted, late ones included;
    // only the first piece's bytes are gone.
    QCOMPARE(writer.queuedBytes(), afterQueued ? 0 : qint64(everything.size() - all[0].bytes.size()));
    // A stopped writer's flush and a second stop return at once.
    writer.flush();
    writer.stop(Writer::StopAfter::Queued);
}

QTEST_GUILESS_MAIN(tst_BackgroundFileWriter)
#include "tst_backgroundfilewriter.moc"
