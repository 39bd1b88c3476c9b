// replay-bench: how long opening a large capture takes until its connection list stands, how
// long the first screen of transcript takes after that, and how much memory it costs; and how
// many small turns per second a fast replay gets through, against the same client direct.
//
//   replay-bench [--size MiB] [--turns N] [--folder DIR]
//
// Each capture is opened twice: with its pages in the page cache (just written), and cold,
// after its pages were written back and dropped from the cache (fdatasync, then
// posix_fadvise DONTNEED; mincore tells how many stayed).
//
// Prints one row per measurement with its target; exits 1 when one is missed.
#include "ProcessMemory.h"
#include "capture/PcapngEncoder.h"
#include "conversation/ConversationWindow.h"
#include "conversation/TranscriptModel.h"
#include "conversation/TranscriptView.h"
#include "replay/CaptureImport.h"
#include "replay/Replayer.h"
#include "replaywindow/CaptureWindow.h"
#include "replaywindow/ConversationLink.h"
#include "session/SessionRecorder.h"
#include "support/CraftedCapture.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr qint64 kStart = 1700000000000000;
constexpr int kRequest = 300;
constexpr int kAnswer = 60000;
constexpr int kConnections = 8;

QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char('a' + (i * 7 + seed) % 26);
    return bytes;
}

// This program's kind of capture: kConnections connections, requests answered by large
// answers, written block by block as the encoder makes them.
bool writeOwn(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    PcapngEncoder encoder;
    QByteArray out;
    encoder.appendHeader(out);
    for (int id = 1; id <= kConnections; ++id) {
        encoder.addConnection({id, {QStringLiteral("127.0.0.1"), quint16(40000 + id)}, {QStringLiteral("127.0.0.1"), 8080}});
        CaptureRecord opened;
        opened.kind = CaptureRecord::Kind::Opened;
        opened.timeUs = kStart;
        opened.connection = id;
        opened.comment = QStringLiteral("Client 127.0.0.1 %1 connected").arg(40000 + id);
        encoder.append(out, opened);
    }
    const QByteArray request = pattern(kRequest, 1);
    const QByteArray answer = pattern(kAnswer, 2);
    qint64 written = 0;
    qint64 time = kStart;
    for (int turn = 0; written < size; ++turn) {
        for (int side = 0; side < 2; ++side) {
            CaptureRecord data;
            data.kind = CaptureRecord::Kind::Data;
            data.timeUs = time += 10;
            data.connection = 1 + turn % kConnections;
            data.origin = side == 0 ? CaptureOrigin::Initiator : CaptureOrigin::Acceptor;
            data.bytes = side == 0 ? request : answer;
            encoder.append(out, data);
        }
        if (out.size() > (4 << 20)) {
            written += file.write(out);
            out.clear();
        }
    }
    return file.write(out) == out.size();
}

// The same traffic as tcpdump writes it on Ethernet: 1448-byte segments, each acknowledged.
bool writeTcpdump(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    using namespace Crafted;
    QByteArray out = pcapFile(1, {});
    const QHostAddress client(QStringLiteral("10.0.0.1"));
    const QHostAddress server(QStringLiteral("10.0.0.2"));
    quint32 next[kConnections][2] = {};
    qint64 time = kStart;
    const auto frame = [&](int c, int from, quint8 flags, const QByteArray &payload) {
        const bool fromClient = from == 0;
        const QByteArray ip = tcpPacket(false, fromClient ? client : server, fromClient ? quint16(40000 + c) : 80,
                                        fromClient ? server : client, fromClient ? 80 : quint16(40000 + c), next[c][from],
                                        next[c][1 - from], flags, payload);
        const QByteArray bytes = onLink(1, ip);
        const auto u32 = [&](quint32 v) {
            char b[4];
            qToLittleEndian(v, b);
            out.append(b, 4);
        };
        time += 5;
        u32(quint32(time / 1000000));
        u32(quint32(time % 1000000));
        u32(quint32(bytes.size()));
        u32(quint32(bytes.size()));
        out += bytes;
        next[c][from] += quint32(payload.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
    };
    for (int c = 0; c < kConnections; ++c) {
        next[c][0] = 1000;
        next[c][1] = 900000;
        frame(c, 0, kSyn, {});
        frame(c, 1, kSyn | kAck, {});
        frame(c, 0, kAck, {});
    }
    const QByteArray request = pattern(kRequest, 1);
    const QByteArray answer = pattern(kAnswer, 2);
    qint64 written = 0;
    for (int turn = 0; written < size; ++turn) {
        const int c = turn % kConnections;
        frame(c, 0, kAck | kPsh, request);
        frame(c, 1, kAck, {});
        for (int at = 0; at < answer.size(); at += 1448) {
            frame(c, 1, kAck, answer.mid(at, 1448));
            frame(c, 0, kAck, {});
        }
        if (out.size() > (4 << 20)) {
            written += file.write(out);
            out.clear();
        }
    }
    return file.write(out) == out.size();
}

bool g_missed = false;

void row(const char *what, double value, const char *unit, double target, bool atMost)
{
    const bool met = atMost ? value <= target : value >= target;
    g_missed |= !met;
    std::printf("%-44s %12.1f %-8s target %s %.0f  %s\n", what, value, unit, atMost ? "<=" : ">=", target,
                met ? "met" : "MISSED");
    std::fflush(stdout);
}

struct Residency
{
    qint64 resident = 0;
    qint64 pages = 0;
};

// How many of the file's pages are in the page cache, by mincore over a mapping that touches none.
Residency residencyOf(int fd, qint64 size)
{
    Residency out;
    const long page = sysconf(_SC_PAGESIZE);
    out.pages = (size + page - 1) / page;
    if (size == 0)
        return out;
    void *map = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return {-1, out.pages};
    std::vector<unsigned char> in(size_t(out.pages));
    if (mincore(map, size_t(size), in.data()) == 0) {
        for (const unsigned char bit : in)
            out.resident += bit & 1;
    } else {
        out.resident = -1;
    }
    munmap(map, size_t(size));
    return out;
}

// Writes the file's pages back and asks the kernel to drop them, so that opening it reads the
// disk. Returns how many pages stayed in the cache.
Residency evictFromCache(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return {-1, 0};
    const qint64 size = QFile(path).size();
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    const Residency left = residencyOf(fd, size);
    ::close(fd);
    return left;
}

void measureOpen(const char *name, const QString &path, bool cold)
{
    if (cold) {
        const Residency left = evictFromCache(path);
        std::printf("%s, cold: %lld of %lld pages still in the page cache before opening (%.2f %%)\n", name,
                    left.resident, left.pages, left.pages > 0 ? 100.0 * double(left.resident) / double(left.pages) : 0.0);
    }
    const QString label = QStringLiteral("  %1, %2").arg(QLatin1String(name), cold ? QStringLiteral("cold") : QStringLiteral("warm"));
    // The peak is counted from here: writing 5 to clear_refs starts VmHWM again at VmRSS.
    if (QFile refs(QStringLiteral("/proc/self/clear_refs")); refs.open(QIODevice::WriteOnly))
        refs.write("5");
    const double before = ProcessMemory::residentKb();
    QElapsedTimer clock;
    clock.start();
    double listMs = 0;
    double screenMs = 0;
    double afterKb = 0;
    size_t connections = 0;
    {
        // As the window opens it: read, then taken into the recording of opened connections,
        // which shares the chunks' bytes with the mapped file.
        replay::AssembledRecording shown;
        replay::CaptureReadOutcome outcome;
        {
            const replay::CaptureImport import = replay::importCapture(path);
            outcome = import.outcome;
            for (const session::ConnectionRecord &connection : import.recording->connections())
                shown.absorb(*import.recording, connection.id, QStringLiteral("from capture"));
        }
        connections = shown.connections().size();
        listMs = double(clock.nsecsElapsed()) / 1e6;
        clock.restart();
        conversation::TranscriptModel model(shown);
        model.sync();
        conversation::RowPos pos;
        QString screen;
        for (int i = 0; i < 60 && model.isValid(pos); ++i) {
            screen += model.row(pos.entry, pos.row).text;
            if (!model.next(pos))
                break;
        }
        screenMs = double(clock.nsecsElapsed()) / 1e6;
        afterKb = ProcessMemory::residentKb();
        if (!outcome.ok() || connections != size_t(kConnections) || screen.isEmpty())
            std::printf("%s: %s (%zu connections)\n", name, qPrintable(outcome.error), connections);
    }
    std::printf("%s: %s, %lld MiB, %zu connections\n", name, qPrintable(path), QFile(path).size() >> 20, connections);
    row(qPrintable(label + QStringLiteral(": open to connection list")), listMs, "ms", 2000, true);
    row(qPrintable(label + QStringLiteral(": first screen of transcript")), screenMs, "ms", 100, true);
    row(qPrintable(label + QStringLiteral(": memory above start")), (afterKb - before) / 1024, "MiB", 256, true);
    row(qPrintable(label + QStringLiteral(": peak memory above start")), (ProcessMemory::peakResidentKb() - before) / 1024,
        "MiB", 256, true);
}

// The same through the conversation window (offscreen): "Open capture…" until its list shows
// the file's connections and the first of them is current, then the transcript painted.
void measureWindowOpen(const char *name, const QString &path, bool cold)
{
    if (cold) {
        const Residency left = evictFromCache(path);
        std::printf("%s, window, cold: %lld of %lld pages still in the page cache before opening\n", name, left.resident,
                    left.pages);
    }
    const QString label = QStringLiteral("  %1, window, %2").arg(QLatin1String(name), cold ? QStringLiteral("cold") : QStringLiteral("warm"));
    if (QFile refs(QStringLiteral("/proc/self/clear_refs")); refs.open(QIODevice::WriteOnly))
        refs.write("5");
    const double before = ProcessMemory::residentKb();
    double listMs = 0;
    double screenMs = 0;
    double afterKb = 0;
    {
        session::SessionRecorder live;
        QWidget owner;
        conversation::ConversationWindow window(live, &owner);
        replaywindow::linkConversation(window, live, &owner);
        window.show();
        QCoreApplication::processEvents();
        QElapsedTimer clock;
        clock.start();
        replaywindow::openInConversation(window, *replaywindow::captureStoreOf(&owner), path);
        auto *list = window.findChild<QTreeWidget *>(QStringLiteral("connectionList"));
        list->viewport()->repaint();
        listMs = double(clock.nsecsElapsed()) / 1e6;
        clock.restart();
        window.view()->viewport()->repaint();
        const QString screen = window.view()->visibleText();
        screenMs = double(clock.nsecsElapsed()) / 1e6;
        afterKb = ProcessMemory::residentKb();
        if (!window.showsOpened() || screen.isEmpty())
            std::printf("%s: the window shows no opened connection: %s\n", name, qPrintable(window.statusText()));
    }
    row(qPrintable(label + QStringLiteral(": open to connection list")), listMs, "ms", 2000, true);
    row(qPrintable(label + QStringLiteral(": first screen of transcript")), screenMs, "ms", 100, true);
    row(qPrintable(label + QStringLiteral(": memory above start")), (afterKb - before) / 1024, "MiB", 256, true);
    row(qPrintable(label + QStringLiteral(": peak memory above start")), (ProcessMemory::peakResidentKb() - before) / 1024,
        "MiB", 256, true);
}

// An echo server on loopback, answering every turn with its own bytes.
class Echo final : public QObject
{
public:
    Echo()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *socket = m_server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->write(socket->readAll()); });
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

template<typename Condition>
bool runUntil(Condition done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return done();
}

void measureTurns(int turns)
{
    Echo echo;
    std::vector<QByteArray> texts;
    replay::Conversation conversation;
    qint64 total = 0;
    for (int i = 0; i < turns; ++i) {
        texts.push_back(QByteArray("turn ") + QByteArray::number(i).rightJustified(6, '0') + '\n');
        conversation.append(replay::End::Dialler, texts.back(), kStart + i * 10);
        conversation.append(replay::End::Answerer, texts.back(), kStart + i * 10 + 5);
        total += texts.back().size();
    }

    // The client direct: once sending each turn as its own write, as a client that sends turn
    // after turn does, and once all of them in one write, the most a socket can do.
    const auto direct = [&](bool oneWrite) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, echo.port());
        if (!socket.waitForConnected(5000))
            std::printf("the direct client did not connect: %s\n", qPrintable(socket.errorString()));
        qint64 echoed = 0;
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { echoed += socket.readAll().size(); });
        QByteArray all;
        if (oneWrite) {
            for (const QByteArray &text : texts)
                all += text;
        }
        QElapsedTimer clock;
        clock.start();
        if (oneWrite) {
            socket.write(all);
        } else {
            for (const QByteArray &text : texts)
                socket.write(text);
        }
        if (!runUntil([&] { return echoed >= total; }, 120000))
            std::printf("the direct client got %lld of %lld bytes back\n", echoed, total);
        return turns / (double(clock.nsecsElapsed()) / 1e9);
    };
    const double directRate = direct(false);
    const double oneWriteRate = direct(true);

    QElapsedTimer clock;
    replay::ReplayOptions options;
    options.host = QStringLiteral("127.0.0.1");
    options.port = echo.port();
    options.pace = replay::Pace::Fast;
    replay::Replayer replayer(conversation, options);
    clock.start();
    replayer.start();
    const auto answered = [&] {
        const replay::Conversation replayed = replayer.replayed();
        return replayed.bytesOf(replay::End::Answerer) >= total;
    };
    // The answers are counted from the recording, which grows by one chunk per read.
    runUntil([&] { return replayer.recording()->totalBytes(session::Direction::ServerToRelay) >= total || replayer.isFinished(); }, 120000);
    const double replayRate = turns / (double(clock.nsecsElapsed()) / 1e9);
    std::printf("%d small turns: direct, a write per turn %.0f turns/s; direct, one write %.0f turns/s; "
                "fast replay %.0f turns/s; all answered: %s\n",
                turns, directRate, oneWriteRate, replayRate, answered() ? "yes" : "no");
    row("  fast replay against the direct client", 100.0 * replayRate / directRate, "%", 80, false);
    std::printf("  %-42s %12.1f %%       (no target: the socket's own limit)\n", "fast replay against one write of it all",
                100.0 * replayRate / oneWriteRate);
}

} // namespace

int main(int argc, char *argv[])
{
    // The conversation window is measured offscreen unless a display is asked for.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{QStringLiteral("size"), QStringLiteral("Capture size in MiB (1024)."), QStringLiteral("MiB"), QStringLiteral("1024")},
                       {QStringLiteral("turns"), QStringLiteral("Small turns replayed (100000)."), QStringLiteral("N"), QStringLiteral("100000")},
                       {QStringLiteral("folder"), QStringLiteral("Where the captures are written."), QStringLiteral("DIR")}});
    parser.process(app);
    QTemporaryDir temporary;
    const QString folder = parser.isSet(QStringLiteral("folder")) ? parser.value(QStringLiteral("folder")) : temporary.path();
    const qint64 size = parser.value(QStringLiteral("size")).toLongLong() << 20;

    const QString own = folder + QStringLiteral("/own.pcapng");
    const QString tcpdump = folder + QStringLiteral("/tcpdump.pcap");
    if (!writeOwn(own, size) || !writeTcpdump(tcpdump, size)) {
        std::fprintf(stderr, "replay-bench: cannot write the captures in %s\n", qPrintable(folder));
        return 2;
    }
    for (const bool cold : {false, true}) {
        measureOpen("this program's pcapng", own, cold);
        measureOpen("tcpdump pcap", tcpdump, cold);
    }
    for (const bool cold : {false, true}) {
        measureWindowOpen("this program's pcapng", own, cold);
        measureWindowOpen("tcpdump pcap", tcpdump, cold);
    }
    measureTurns(parser.value(QStringLiteral("turns")).toInt());
    return g_missed ? 1 : 0;
}
