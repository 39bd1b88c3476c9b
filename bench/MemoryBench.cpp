// memory-bench: what the relay window's process keeps in memory, measured on the process.
//
//   clear-all  a large load relayed through the window in link mode, round after round; after
//              each round's Clear All (and the conversation's Clear) resident memory must be
//              back within 64 MiB of what it was before the first round.
//   budget     (only with --disk-budget) a load relayed both ways at once through a window whose
//              boxes and recording keep at most the budget on disk: the most the store's files
//              took on disk beside the budget and one segment, the peak resident memory beside
//              512 MB, and whether the newest bytes of every box equal the tail of what was sent.
//   soak       thousands of short conversations (one request, one whole response, ended by the
//              server or by the client), cleared every 50; resident memory in the last quarter
//              of the run must stay within 4 MiB and a tenth of the second quarter's.
//
// Both depend on the machine's allocator and fonts, so they are figures with a target here,
// not tests. The exit status is 1 when a target is missed or a byte went wrong.
#include "ApplicationSetup.h"
#include "session/SessionRecorder.h"
#include "support/EventWait.h"
#include "support/ProcessProbes.h"
#include "support/ShortConversations.h"
#include "support/StreamPeers.h"
#include "support/WindowFixture.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>

#include "store/ChunkStore.h"
#include "store/DiskBudget.h"
#include "store/SegmentFiles.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// In KiB, the unit that residentKiB reports.
constexpr qint64 kAllowedAfterClearKiB = 64 * 1024;
// Counted above the number that was open before the first round, not as an absolute limit.
constexpr int kAllowedDescriptorsAfterClear = 4;
// The soak reads memory only right after such a clear, so 2000 cycles give 40 samples.
constexpr int kClearEvery = 50;

// intact tells whether the bytes arrived right, metTarget whether the figures held. Both must be
// true for exit status 0, and a run that breaks off early returns false for both.
struct Outcome
{
    bool intact = true;
    bool metTarget = true;
};

// Sends the same load round after round over one connection and clears the window after each. The
// baseline is taken once, before the first round, so what each round leaves behind adds up instead
// of being hidden by a fresh start.
Outcome clearAllReturnsTheLoad(const char *name, const QByteArray &block, qint64 loadBytes, int rounds)
{
    using namespace StreamPeers;
    Outcome outcome;
    CountingSink sink;
    WindowFixture f;
    f.control<ValueCheckBox>("chkLogToFile")->setValue(0);
    f.window->show();
    (void)QTest::qWaitForWindowExposed(f.window.get());
    const quint16 port = f.relayInLinkMode(sink.portText());
    StreamingSource source;
    source.socket.connectToHost(QHostAddress::LocalHost, port);
    // Waits for both halves of the relay, so that the connections are already part of the baseline
    // and do not count as growth.
    if (!EventWait::until([&] { return f.sckClient()->State() == sckConnected && sink.isOpen(); })) {
        std::printf("clear-all %-7s the client was not relayed\n", name);
        return {false, false};
    }
    // Runs over the whole connection, like the sink's digest, and is not reset between rounds. The
    // loop reads result() each round and then goes on adding data.
    QCryptographicHash sent(QCryptographicHash::Md5);
    const qint64 before = ProcessProbes::residentKiB();
    const int descriptorsBefore = ProcessProbes::openDescriptors();
    const QStringList targetsBefore = ProcessProbes::openDescriptorTargets();
    qint64 worstKept = 0;
    int worstDescriptors = 0;
    for (int round = 1; round <= rounds; ++round) {
        // sink.received is a running total, so the goal moves on by one load each round: with 256
        // MiB loads, round 3 waits for 768 MiB.
        const qint64 target = sink.received + loadBytes;
        source.start(block, loadBytes);
        StreamingSource::addSent(sent, block, loadBytes);
        if (!EventWait::until([&] { return sink.received == target; }, 300000) || sink.digest() != sent.result()) {
            std::printf("clear-all %-7s round %d: the load did not arrive whole\n", name, round);
            return {false, false};
        }
        (void)EventWait::until([&] { return f.box("txtClientReturn")->size() == loadBytes; });
        // Read after the wait for the box to hold the load, so the figure covers what the window
        // keeps and not just what passed through. It is only printed; the target does not depend
        // on it.
        const qint64 loaded = ProcessProbes::residentKiB();
        f.click("cmdClearAll");
        // The recording is cleared by its own call; left alone, what it holds of the load would
        // count as memory kept after the clear.
        f.window->recorder().clear();
        // What the views still hold goes when they catch up with the emptied boxes.
        (void)QTest::qWaitFor([&] { return ProcessProbes::residentKiB() - before <= kAllowedAfterClearKiB; }, 5000);
        // The store's files go once nothing refers to them; the worker threads that the load woke
        // (each with an eventfd) leave a pool after 30 s without work.
        (void)QTest::qWaitFor([&] { return ProcessProbes::openDescriptors() - descriptorsBefore <= kAllowedDescriptorsAfterClear; }, 60000);
        // The waits above end as soon as their limits are met, so this can lie just under the
        // limit and is not the lowest value the process would reach.
        const qint64 after = ProcessProbes::residentKiB();
        const int descriptorsAfter = ProcessProbes::openDescriptors();
        // The worst round decides. The maxima start at 0, so a process that shrank below its
        // baseline reports 0 and not a negative figure.
        worstKept = std::max(worstKept, after - before);
        worstDescriptors = std::max(worstDescriptors, descriptorsAfter - descriptorsBefore);
        if (descriptorsAfter - descriptorsBefore > kAllowedDescriptorsAfterClear) {
            QStringList opened = ProcessProbes::openDescriptorTargets();
            // Takes out one entry per earlier descriptor, so repeats are counted properly: a
            // target open once before and twice now stays in the list once.
            for (const QString &target : targetsBefore)
                opened.removeOne(target);
            std::printf("clear-all %-7s round %d: open since the start: %s\n", name, round, qPrintable(opened.join(QStringLiteral(", "))));
            QStringList threads;
            // Thread names help to tell whether pool threads still hold the extra descriptors. A
            // thread that ends between the listing and the open is skipped.
            for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
                if (comm.open(QIODevice::ReadOnly))
                    threads << QString::fromUtf8(comm.readAll().trimmed());
            }
            std::printf("clear-all %-7s round %d: threads: %s\n", name, round, qPrintable(threads.join(QStringLiteral(", "))));
        }
        std::printf("clear-all %-7s round %d: before %lld MiB, loaded %lld MiB, after Clear All %lld MiB; descriptors %d before, %d after\n",
                    name, round, qlonglong(before / 1024), qlonglong(loaded / 1024), qlonglong(after / 1024), descriptorsBefore,
                    descriptorsAfter);
    }
    // intact is still true here, because a round whose load did not arrive whole has already
    // returned.
    outcome.metTarget = worstKept <= kAllowedAfterClearKiB && worstDescriptors <= kAllowedDescriptorsAfterClear;
    std::printf("clear-all %-7s kept at most %lld MiB and %d descriptors after Clear All (targets <= %lld MiB, <= %d): %s\n", name,
                qlonglong(worstKept / 1024), worstDescriptors, qlonglong(kAllowedAfterClearKiB / 1024), kAllowedDescriptorsAfterClear,
                outcome.metTarget ? "met" : "MISSED");
    return outcome;
}

// One end of a connection that streams a block again and again up to a total while it counts
// what arrives.
class DuplexEnd final : public QObject
{
public:
    // Call it once the socket is connected; it starts sending at once, and from then on the
    // socket's own signals keep both directions going. The socket is not owned and must stay alive
    // while data flows.
    void attach(QTcpSocket *socket, const QByteArray &block, qint64 total)
    {
        m_socket = socket;
        m_block = block;
        m_left = total;
        // With a bounded read buffer Qt stops taking data from the system when it is full, and TCP
        // then slows the sender. Otherwise unread bytes could pile up in the very process whose
        // memory is measured.
        socket->setReadBufferSize(StreamPeers::kMiB);
        connect(socket, &QTcpSocket::bytesWritten, this, [this] { topUp(); });
        connect(socket, &QTcpSocket::readyRead, this, [this] {
            char scratch[64 * 1024];
            // Drains until read returns 0 (nothing left) or -1 (error). The bytes are only counted
            // here; budgetRun checks contents through the boxes.
            for (qint64 got; (got = m_socket->read(scratch, sizeof scratch)) > 0;)
                received += got;
        });
        topUp();
    }
    qint64 received = 0;

private:
    // Writes only while less than two blocks are queued, so less than three are ever waiting,
    // however large the total is. Each bytesWritten signal refills the queue.
    void topUp()
    {
        while (m_left > 0 && m_socket->bytesToWrite() < 2 * m_block.size()) {
            // The last write is cut to what remains, so the end sends exactly its total even when
            // that is no multiple of the block.
            const qint64 take = std::min<qint64>(m_left, m_block.size());
            m_socket->write(m_block.constData(), take);
            m_left -= take;
        }
    }
    QTcpSocket *m_socket = nullptr;
    QByteArray m_block;
    qint64 m_left = 0;
};

// The hash of the last length bytes of a stream that repeats block up to total.
QByteArray tailOfStream(const QByteArray &block, qint64 total, qint64 length)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (qint64 at = total - length; at < total;) {
        // Starts in the middle of a block if needed. With a block of 10, a total of 25 and a
        // length of 12, it starts at 13, hashes 7 bytes from offset 3, then 5 from offset 0. The
        // length must not exceed the total.
        const qint64 inBlock = at % block.size();
        const qint64 take = std::min<qint64>(block.size() - inBlock, total - at);
        hash.addData(QByteArrayView(block.constData() + inBlock, take));
        at += take;
    }
    return hash.result();
}

// The counterpart of tailOfStream for what a box really holds. It reads at most 8 MiB at a time,
// so checking a large box does not need all of its text in memory at once. The length must not
// exceed the box's size.
QByteArray tailOfBox(const TextBoxModel &box, qint64 length)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (qint64 at = box.size() - length; at < box.size();) {
        const qint64 take = std::min<qint64>(box.size() - at, 8 * StreamPeers::kMiB);
        hash.addData(box.mid(at, take));
        at += take;
    }
    return hash.result();
}

// Streams a load each way at the same time through one window, samples disk and memory meanwhile,
// and then compares the end of each of the four boxes with the end of what was sent. Lost or wrong
// bytes clear intact; exceeding a limit clears only metTarget.
Outcome budgetRun(qint64 loadBytes, qint64 budget)
{
    using namespace StreamPeers;
    WindowFixture f;
    f.control<ValueCheckBox>("chkLogToFile")->setValue(0);
    // Set before any traffic, so the limit holds for the load from its first byte.
    f.window->setDiskBudget(budget);
    ChunkStore *store = f.window->boxStore();
    if (!store) {
        std::printf("budget: the window has no store in files\n");
        return {false, false};
    }
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return {false, false};
    const QByteArray c2s = randomBlock();
    const QByteArray s2c = textBlock();
    DuplexEnd serverEnd;
    DuplexEnd clientEnd;
    // The server's end begins to send as soon as the relay connects to it, without waiting for the
    // client's end.
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        if (QTcpSocket *socket = server.nextPendingConnection())
            serverEnd.attach(socket, s2c, loadBytes);
    });
    const quint16 port = f.relayInLinkMode(QString::number(server.serverPort()));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    // The client's own connected state does not show that the window has taken the connection, so
    // the window's socket is checked too.
    if (!EventWait::until([&] { return f.sckClient()->State() == sckConnected && client.state() == QAbstractSocket::ConnectedState; })) {
        std::printf("budget: the client was not relayed\n");
        return {false, false};
    }
    qint64 mostOnDisk = 0;
    qint64 mostResident = 0;
    QTimer sampler;
    // The timer fires on the same event loop that the wait below keeps running, so samples are
    // taken while the load passes.
    QObject::connect(&sampler, &QTimer::timeout, &sampler, [&] {
        mostOnDisk = std::max(mostOnDisk, store->segmentFiles().allocatedBytes());
        mostResident = std::max(mostResident, ProcessProbes::residentKiB());
    });
    sampler.start(50);
    QElapsedTimer took;
    took.start();
    clientEnd.attach(&client, c2s, loadBytes);
    // The time allowed grows by 100 for each MiB, up to a cap: a load of 256 MiB gets 60,000 +
    // 25,600 = 85,600.
    const bool arrived = EventWait::until([&] { return clientEnd.received == loadBytes && serverEnd.received == loadBytes; },
                                          int(std::min<qint64>(3'600'000, 60'000 + loadBytes / (1 << 20) * 100)));
    const double seconds = double(took.elapsed()) / 1000.0;
    (void)EventWait::until([&] { return f.box("txtSendToClient")->size() > 0; });
    // Handles events that the last bytes may have left queued, before the final reading.
    QCoreApplication::processEvents();
    sampler.stop();
    // A last reading by hand covers what changed since the last tick, and gives a run shorter than
    // 50 ms a figure at all.
    mostOnDisk = std::max(mostOnDisk, store->segmentFiles().allocatedBytes());
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is the kernel's own peak in KiB since the process started, so it catches a spike
    // between two samples. It is read before the tails are hashed, which keeps the memory of that
    // check out of the figure.
    const qint64 peakKiB = std::max<qint64>(mostResident, usage.ru_maxrss);
    const qint64 allowed = budget + store->segmentBytes();
    // Starts from arrived, so a load that timed out cannot count as intact whatever the boxes
    // hold.
    bool tailsEqual = arrived;
    // Each direction shows in two boxes: the client's bytes in the first pair, the server's in the
    // second. Each box is compared with the block of its own direction.
    for (const auto &[name, block] : {std::pair("txtClientReturn", &c2s), std::pair("txtSendToServer", &c2s),
                                      std::pair("txtServerReturn", &s2c), std::pair("txtSendToClient", &s2c)}) {
        const TextBoxModel &box = *f.box(name);
        // A box under a budget may hold less than the load, so only what it kept is compared; the
        // minimum also keeps the tail within the stream.
        const qint64 length = std::min(box.size(), loadBytes);
        const bool equal = arrived && tailOfBox(box, length) == tailOfStream(*block, loadBytes, length);
        // Two empty tails have the same hash, so an empty box must be turned down by its length.
        tailsEqual = tailsEqual && equal && length > 0;
        std::printf("budget %-16s keeps the newest %lld MiB, %s dropped; its tail hash %s the tail sent\n", name,
                    qlonglong(box.size() >> 20), qPrintable(DiskBudget::formatBytes(box.droppedBytes())),
                    equal ? "equals" : "DIFFERS FROM");
    }
    const bool diskMet = mostOnDisk <= allowed;
    // The limit is 512,000 KiB, with the same factor of 1000 as in the printed figure.
    const bool memoryMet = peakKiB <= 512 * 1000;
    std::printf("budget: %lld MiB each way in %.1f s (%.0f MB/s each way), budget %s, segments of %s: disk at most "
                "%s (target <= %s): %s; peak resident %lld MB (target <= 512 MB): %s; recording dropped %s; tails %s\n",
                qlonglong(loadBytes >> 20), seconds, double(loadBytes) / 1e6 / seconds,
                qPrintable(DiskBudget::formatBytes(budget)), qPrintable(DiskBudget::formatBytes(store->segmentBytes())),
                qPrintable(DiskBudget::formatBytes(mostOnDisk)), qPrintable(DiskBudget::formatBytes(allowed)),
                diskMet ? "met" : "MISSED", qlonglong(peakKiB / 1000), memoryMet ? "met" : "MISSED",
                qPrintable(DiskBudget::formatBytes(f.window->recorder().droppedBytes())), tailsEqual ? "equal" : "WRONG");
    return {tailsEqual, diskMet && memoryMet};
}

// Runs one conversation after another through a single window, checks each answer byte for byte,
// and compares the memory after clears late in the run with that of an earlier stretch. The first
// wrong conversation ends the run.
Outcome soak(bool serverClosesFirst, int cycles)
{
    using namespace ShortConversations;
    const char *name = serverClosesFirst ? "server closes first" : "client closes first";
    Responder server(serverClosesFirst);
    WindowFixture f;
    const quint16 port = f.relayInLinkMode(server.portText());
    // The window must listen again, its outgoing socket must be closed and the responder must have
    // no connection open; otherwise the next client could meet the remains of the previous
    // conversation.
    const auto listeningAgain = [&] {
        return f.sckClient()->State() == sckListening && f.sckConnectToServer()->State() == sckClosed && server.open == 0;
    };
    std::vector<std::pair<int, qint64>> samples;
    // Counts up to and including cycles, so a run of 2000 also gets the sample at 2000. Cycle 0 is
    // an extra conversation that is not sampled.
    for (int cycle = 0; cycle <= cycles; ++cycle) {
        QTcpSocket client;
        QByteArray received;
        QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
        // Connected before connectToHost is called, so neither the request nor early bytes of the
        // answer depend on timing.
        QObject::connect(&client, &QTcpSocket::connected, &client, [&] { client.write(requestFor(cycle)); });
        client.connectToHost(QHostAddress::LocalHost, port);
        const QByteArray expected = responseFor(cycle);
        if (serverClosesFirst) {
            (void)EventWait::until([&] { return client.state() == QAbstractSocket::UnconnectedState; });
            // Picks up bytes that may still be in the socket's buffer after the close.
            received += client.readAll();
        } else {
            (void)EventWait::until([&] { return received.size() >= expected.size(); });
            client.disconnectFromHost();
        }
        // The wait above ends at the expected length or more, so the exact comparison is what
        // catches a wrong or surplus byte.
        if (received != expected || !EventWait::until(listeningAgain)) {
            std::printf("soak %s: cycle %d went wrong\n", name, cycle);
            return {false, false};
        }
        if (cycle > 0 && cycle % kClearEvery == 0) {
            QTest::mouseClick(f.button("cmdClearAll"), Qt::LeftButton);
            f.window->recorder().clear();
            // Objects given to deleteLater are freed now, so that they do not count as memory kept
            // after the clear.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            samples.emplace_back(cycle, ProcessProbes::residentKiB());
        }
    }
    qint64 secondQuarter = 0;
    qint64 lastQuarter = 0;
    for (const auto &[cycle, kib] : samples) {
        // With 2000 cycles this takes samples 550 to 1000 and 1550 to 2000, ten each. The first
        // quarter is left out because memory still grows while the process warms up. Each stretch
        // is judged by its highest sample.
        if (cycle > cycles / 4 && cycle <= cycles / 2)
            secondQuarter = std::max(secondQuarter, kib);
        else if (cycle > cycles * 3 / 4)
            lastQuarter = std::max(lastQuarter, kib);
    }
    // A stretch without samples stays 0. With 60 cycles the only sample, at 50, falls in the last
    // quarter and leaves nothing to compare with; the bytes were right, but the target counts as
    // missed.
    if (secondQuarter == 0 || lastQuarter == 0) {
        std::printf("soak %s: too few cycles to compare (%d)\n", name, cycles);
        return {true, false};
    }
    // The text layout's font and glyph caches still fill up as new byte values get shown (about
    // 1 MiB); a leak of 8 KiB a conversation would not fit.
    const qint64 allowed = 4096 + secondQuarter / 10;
    // A second-quarter peak of 200,000 KiB allows 4,096 + 20,000 = 24,096 KiB of growth. Memory
    // that shrank gives a negative difference and passes.
    const bool met = lastQuarter - secondQuarter <= allowed;
    std::printf("soak %s: %d conversations, resident %lld KiB at most in the second quarter, %lld KiB in the last, "
                "grew %lld KiB (target <= %lld KiB): %s\n",
                name, cycles, qlonglong(secondQuarter), qlonglong(lastQuarter), qlonglong(lastQuarter - secondQuarter),
                qlonglong(allowed), met ? "met" : "MISSED");
    return {true, met};
}

} // namespace

int main(int argc, char *argv[])
{
    // Must come before QApplication is built, which reads the variable. A platform already set in
    // the environment is kept, so the run can also be watched on a screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ApplicationSetup::apply(app);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("What the relay window's process keeps in memory."));
    parser.addHelpOption();
    const QCommandLineOption mib(QStringLiteral("mib"), QStringLiteral("MiB per clear-all round (256)."),
                                 QStringLiteral("MiB"), QStringLiteral("256"));
    const QCommandLineOption rounds(QStringLiteral("rounds"), QStringLiteral("Clear-all rounds (4)."),
                                    QStringLiteral("count"), QStringLiteral("4"));
    const QCommandLineOption cycles(QStringLiteral("cycles"), QStringLiteral("Soak conversations (2000)."),
                                    QStringLiteral("count"), QStringLiteral("2000"));
    const QCommandLineOption only(QStringLiteral("only"), QStringLiteral("clear-all or soak (both)."),
                                  QStringLiteral("part"));
    const QCommandLineOption size(QStringLiteral("size"), QStringLiteral("MiB each way for the budget run (the --mib value)."),
                                  QStringLiteral("MiB"));
    const QCommandLineOption budget(QStringLiteral("disk-budget"),
                                    QStringLiteral("Runs only the budget run, with this budget in MiB."), QStringLiteral("MiB"));
    parser.addOptions({mib, rounds, cycles, only, size, budget});
    parser.process(app);
    const qint64 loadBytes = parser.value(mib).toLongLong() * StreamPeers::kMiB;
    const int roundCount = parser.value(rounds).toInt();
    const int cycleCount = parser.value(cycles).toInt();
    const QString part = parser.value(only);
    // Text that is no number converts to 0 and is caught here as well. Wrong usage exits with 2,
    // so it can be told from a missed target, which exits with 1.
    if (loadBytes <= 0 || roundCount <= 0 || cycleCount <= 0) {
        std::fprintf(stderr, "memory-bench: --mib, --rounds and --cycles take positive numbers\n");
        return 2;
    }
    // Only a notice: the run goes on, and the targets still decide the exit status.
    if (ProcessProbes::underAddressSanitizer())
        std::printf("memory-bench: AddressSanitizer keeps freed memory; the figures do not hold in this build\n");

    std::vector<Outcome> outcomes;
    // Takes the place of the other parts, so --only has no effect here. Without --size the load
    // each way is the --mib value.
    if (parser.isSet(budget)) {
        const qint64 budgetBytes = parser.value(budget).toLongLong() * StreamPeers::kMiB;
        const qint64 sizeBytes = parser.isSet(size) ? parser.value(size).toLongLong() * StreamPeers::kMiB : loadBytes;
        if (budgetBytes < DiskBudget::kSmallest || sizeBytes <= 0) {
            std::fprintf(stderr, "memory-bench: --disk-budget takes at least 4 (MiB), --size a positive number\n");
            return 2;
        }
        const Outcome outcome = budgetRun(sizeBytes, budgetBytes);
        return outcome.intact && outcome.metTarget ? 0 : 1;
    }
    // Each call builds its own window and takes its own baseline, so what the binary run leaves in
    // the process is not charged to the text run.
    if (part.isEmpty() || part == QLatin1String("clear-all")) {
        outcomes.push_back(clearAllReturnsTheLoad("binary", StreamPeers::randomBlock(), loadBytes, roundCount));
        outcomes.push_back(clearAllReturnsTheLoad("text", StreamPeers::textBlock(), loadBytes, roundCount));
    }
    if (part.isEmpty() || part == QLatin1String("soak")) {
        outcomes.push_back(soak(false, cycleCount));
        outcomes.push_back(soak(true, cycleCount));
    }
    // Judged only after the chosen parts have finished, so a missed target in one does not hide
    // the figures of the next.
    const bool ok = std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome &o) { return o.intact && o.metTarget; });
    return ok ? 0 : 1;
}
