// faults-bench: the faults' targets, measured through the real window over loopback with
// peers on threads of their own that read and write with plain blocking calls:
//   delay  - added round trip of 64-byte echoes with 200 ms server→client (median, p99), and
//            how late the stage alone lets chunks leave
//   rate   - 1 MB/s client→server over 10 s: the whole and each second
//   slice  - 7-byte pieces, back to back and 1 ms apart: the largest read the client's recv sees
//   hold   - 1 GiB flood client→server while held: peak memory, then all of it released
// Usage: faults-bench [--rounds N] [--only delay,rate,slice,hold] [--flood-mib N]
#include "ProcessMemory.h"
#include "TrafficFaults.h"
#include "faults/FaultOptions.h"
#include "faults/FaultStage.h"
#include "support/WindowFixture.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace faults;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int listenOnLoopback(quint16 &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd, 4) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        qFatal("cannot listen on loopback");
    port = ntohs(address.sin_port);
    return fd;
}

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        qFatal("cannot connect to the window");
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool sendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

bool receiveAll(int fd, char *data, size_t size)
{
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got <= 0)
            return false;
        data += got;
        size -= size_t(got);
    }
    return true;
}

// Runs the window's events until done() holds or the time is up.
template<typename Done>
bool runUntil(Done &&done, int timeoutMs)
{
    const auto start = Clock::now();
    QTimer wake;
    wake.start(5);
    while (!done()) {
        if (msSince(start) > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

FaultSettings settingsFrom(const QString &option, const QString &value)
{
    FaultSettings settings;
    if (const std::optional<QString> error = applyFaultOption(option, value, settings))
        qFatal("%s", qPrintable(*error));
    return settings;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return 0;
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

// One window in link mode between a server and a client, each a thread of its own.
struct Bench
{
    explicit Bench(const FaultSettings &settings)
    {
        listenFd = listenOnLoopback(serverPort);
        f.window->trafficFaults().setSettings(settings);
        relayPort = f.relayInLinkMode(QString::number(serverPort));
    }
    ~Bench() { ::close(listenFd); }
    int acceptServerSide() const
    {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }

    WindowFixture f;
    int listenFd = -1;
    quint16 serverPort = 0;
    quint16 relayPort = 0;
};

std::vector<double> echoRoundTrips(const FaultSettings &settings, int rounds)
{
    Bench bench(settings);
    std::atomic<bool> done{false};
    std::vector<double> rtts;
    std::thread server([&] {
        const int fd = bench.acceptServerSide();
        char message[64];
        while (receiveAll(fd, message, sizeof message) && sendAll(fd, message, sizeof message)) {
        }
        ::close(fd);
    });
    std::thread client([&] {
        const int fd = connectTo(bench.relayPort);
        char message[64];
        std::memset(message, 'x', sizeof message);
        for (int i = 0; i < rounds + 10; ++i) {
            const auto start = Clock::now();
            if (!sendAll(fd, message, sizeof message) || !receiveAll(fd, message, sizeof message))
                break;
            if (i >= 10)
                rtts.push_back(msSince(start));
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        done = true;
    });
    runUntil([&] { return done.load(); }, 3'600'000);
    client.join();
    runUntil([] { return false; }, 50);
    ::shutdown(bench.listenFd, SHUT_RDWR);
    server.join();
    return rtts;
}

// The stage alone, without sockets: how long after its due time each chunk leaves, for chunks
// pushed a few milliseconds apart while earlier ones still wait.
void stageDelayBench(int chunks)
{
    FaultStage stage(Way::ServerToClient);
    stage.setFaults(settingsFrom(QStringLiteral("delay"), QStringLiteral("s2c:200")).of(Way::ServerToClient));
    std::vector<Clock::time_point> pushed;
    std::vector<double> late;
    QObject::connect(&stage, &FaultStage::sendPiece, [&](const QByteArray &) {
        late.push_back(msSince(pushed[late.size()]) - 200.0);
    });
    QEventLoop loop;
    QTimer pusher;
    pusher.setTimerType(Qt::PreciseTimer);
    QObject::connect(&pusher, &QTimer::timeout, [&] {
        if (int(pushed.size()) == chunks) {
            pusher.stop();
            return;
        }
        pushed.push_back(Clock::now());
        stage.push(QByteArray(64, 'x'));
    });
    QObject::connect(&stage, &FaultStage::sendPiece, &loop, [&] {
        if (int(late.size()) == chunks)
            loop.quit();
    }, Qt::QueuedConnection);
    pusher.start(3);
    loop.exec();
    std::printf("delay 200 ms, the stage alone: %zu chunks leave after their due time by median %.3f ms, p99 %.3f ms, "
                "max %.3f ms, min %.3f ms\n",
                late.size(), percentile(late, 0.5), percentile(late, 0.99), percentile(late, 1.0), percentile(late, 0.0));
}

void delayBench(int rounds)
{
    stageDelayBench(std::max(rounds, 100));
    const std::vector<double> base = echoRoundTrips(FaultSettings(), 300);
    const std::vector<double> delayed = echoRoundTrips(settingsFrom(QStringLiteral("delay"), QStringLiteral("s2c:200")), rounds);
    const double baseMedian = percentile(base, 0.5);
    std::printf("delay 200 ms s2c: %zu round trips; without faults median %.3f ms p99 %.3f ms\n", base.size(), baseMedian,
                percentile(base, 0.99));
    std::printf("  with delay: %zu round trips, median %.3f ms, p99 %.3f ms, max %.3f ms; added median %.3f ms, added p99 %.3f ms\n",
                delayed.size(), percentile(delayed, 0.5), percentile(delayed, 0.99), percentile(delayed, 1.0),
                percentile(delayed, 0.5) - baseMedian, percentile(delayed, 0.99) - baseMedian);
}

void rateBench()
{
    constexpr qint64 kRate = 1'000'000;
    constexpr int kSeconds = 10;
    Bench bench(settingsFrom(QStringLiteral("rate"), QStringLiteral("c2s:%1").arg(kRate)));
    std::atomic<bool> done{false};
    std::vector<std::pair<double, qint64>> arrivals; // ms since the first byte, bytes so far
    std::thread server([&] {
        const int fd = bench.acceptServerSide();
        std::vector<char> buffer(256 * 1024);
        qint64 total = 0;
        Clock::time_point first;
        for (;;) {
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                break;
            if (total == 0)
                first = Clock::now();
            total += got;
            arrivals.emplace_back(msSince(first), total);
            if (arrivals.back().first > (kSeconds + 1) * 1000.0)
                break;
        }
        ::close(fd);
        done = true;
    });
    std::atomic<bool> stop{false};
    std::thread client([&] {
        const int fd = connectTo(bench.relayPort);
        std::vector<char> chunk(64 * 1024, 'r');
        while (!stop && sendAll(fd, chunk.data(), chunk.size())) {
        }
        ::close(fd);
    });
    runUntil([&] { return done.load(); }, (kSeconds + 30) * 1000);
    stop = true;
    bench.f.window->trafficFaults().resetNow(true, true);
    runUntil([] { return false; }, 200);
    client.join();
    server.join();
    // Bytes by the end of each second after the first byte.
    std::vector<qint64> bySecond(kSeconds + 1, 0);
    for (const auto &[ms, total] : arrivals)
        for (int s = 1; s <= kSeconds; ++s)
            if (ms <= s * 1000.0)
                bySecond[size_t(s)] = std::max(bySecond[size_t(s)], total);
    std::printf("rate 1 MB/s c2s over %d s: %lld bytes, %.2f %% of the rate\n", kSeconds, bySecond[kSeconds],
                100.0 * double(bySecond[kSeconds]) / double(kRate * kSeconds));
    std::printf("  each second:");
    double worst = 0;
    for (int s = 1; s <= kSeconds; ++s) {
        const qint64 inSecond = bySecond[size_t(s)] - bySecond[size_t(s - 1)];
        worst = std::max(worst, std::abs(100.0 * double(inSecond) / double(kRate) - 100.0));
        std::printf(" %lld", inSecond);
    }
    std::printf("\n  largest deviation of a second: %.2f %%\n", worst);
}

void sliceBench(int gapMs)
{
    Bench bench(settingsFrom(QStringLiteral("slice"), QStringLiteral("s2c:7:0:%1").arg(gapMs)));
    // Each piece waits for the one before to be acknowledged and paces at least 1 ms apart,
    // also back to back: 2,000 pieces take a few seconds either way.
    const size_t kBytes = 14'000;
    std::atomic<bool> done{false};
    size_t largest = 0;
    size_t reads = 0;
    size_t received = 0;
    std::thread client([&] {
        const int fd = connectTo(bench.relayPort);
        std::vector<char> buffer(64 * 1024);
        while (received < kBytes) {
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                break;
            largest = std::max(largest, size_t(got));
            received += size_t(got);
            ++reads;
        }
        ::close(fd);
        done = true;
    });
    std::thread server([&] {
        const int fd = bench.acceptServerSide();
        std::vector<char> answer(kBytes, 's');
        sendAll(fd, answer.data(), answer.size());
        char ignored;
        ::recv(fd, &ignored, 1, 0);
        ::close(fd);
    });
    const auto start = Clock::now();
    runUntil([&] { return done.load(); }, 600'000);
    const double ms = msSince(start);
    bench.f.window->trafficFaults().resetNow(true, true);
    runUntil([] { return false; }, 100);
    client.join();
    server.join();
    std::printf("slice 7 bytes s2c, %d ms apart: %zu bytes in %zu reads, largest read %zu bytes, %.0f ms (%.0f pieces/s)\n",
                gapMs, received, reads, largest, ms, ms > 0 ? double(received) / 7.0 * 1000.0 / ms : 0.0);
}

void holdBench(qint64 floodMiB)
{
    Bench bench(settingsFrom(QStringLiteral("hold"), QStringLiteral("c2s")));
    const qint64 floodBytes = floodMiB * 1024 * 1024;
    std::atomic<qint64> sent{0};
    std::atomic<qint64> arrived{0};
    std::thread server([&] {
        const int fd = bench.acceptServerSide();
        std::vector<char> buffer(256 * 1024);
        while (arrived < floodBytes) {
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                break;
            arrived += got;
        }
        ::close(fd);
    });
    std::thread client([&] {
        const int fd = connectTo(bench.relayPort);
        std::vector<char> chunk(1024 * 1024, 'h');
        while (sent < floodBytes && sendAll(fd, chunk.data(), chunk.size()))
            sent += qint64(chunk.size());
        char ignored;
        ::shutdown(fd, SHUT_WR);
        ::recv(fd, &ignored, 1, 0);
        ::close(fd);
    });
    const double before = ProcessMemory::residentKb();
    // Held until the client's sending has stood still for two seconds.
    qint64 last = -1;
    auto still = Clock::now();
    runUntil([&] {
        if (sent != last) {
            last = sent;
            still = Clock::now();
        }
        return msSince(still) > 2000;
    }, 600'000);
    FaultStage &stage = bench.f.window->trafficFaults().stage(Way::ClientToServer);
    std::printf("hold c2s, %lld MiB flood: the client got %lld bytes in before it stood still; %lld bytes held in %zu chunks\n",
                floodMiB, qint64(sent), stage.queuedBytes(), stage.held().size());
    std::printf("  resident %.1f MB before, %.1f MB while held, peak %.1f MB\n", before / 1024, ProcessMemory::residentKb() / 1024,
                ProcessMemory::peakResidentKb() / 1024);
    const auto start = Clock::now();
    bench.f.window->trafficFaults().setSettings(FaultSettings());
    runUntil([&] { return arrived >= floodBytes; }, 3'600'000);
    std::printf("  released: %lld of %lld bytes arrived in %.1f s; peak resident %.1f MB\n", qint64(arrived), floodBytes,
                msSince(start) / 1000, ProcessMemory::peakResidentKb() / 1024);
    bench.f.window->trafficFaults().resetNow(true, true);
    runUntil([] { return false; }, 100);
    client.join();
    server.join();
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ApplicationSetup::apply(app);
    QCommandLineParser parser;
    parser.addOptions({{QStringLiteral("rounds"), QStringLiteral("Round trips with the delay."), QStringLiteral("n"), QStringLiteral("1000")},
                       {QStringLiteral("only"), QStringLiteral("delay,rate,slice,hold"), QStringLiteral("list"),
                        QStringLiteral("delay,rate,slice,hold")},
                       {QStringLiteral("flood-mib"), QStringLiteral("The held flood's size."), QStringLiteral("MiB"), QStringLiteral("1024")}});
    parser.process(app);
    const QStringList only = parser.value(QStringLiteral("only")).split(u',');
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (only.contains(QStringLiteral("slice"))) {
        sliceBench(0);
        sliceBench(1);
    }
    if (only.contains(QStringLiteral("rate")))
        rateBench();
    if (only.contains(QStringLiteral("hold")))
        holdBench(parser.value(QStringLiteral("flood-mib")).toLongLong());
    if (only.contains(QStringLiteral("delay")))
        delayBench(parser.value(QStringLiteral("rounds")).toInt());
    return 0;
}
