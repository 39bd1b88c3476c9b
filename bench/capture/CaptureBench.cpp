// capture-bench: what live capturing costs the relay's thread per chunk (queueing a record),
// and how fast the writer's thread encodes and writes, for a range of chunk sizes.
#include "capture/CaptureFileWriter.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

} // namespace

int main()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.pcapng"));
    constexpr qint64 kTotal = qint64(128) << 20;
    std::printf("capture-bench: %lld MiB per row, alternating directions, one IPv4 connection, file in %s\n",
                kTotal >> 20, qPrintable(dir.path()));
    std::printf("%10s %9s %12s %12s %12s %12s\n", "chunk B", "chunks", "add mean us", "add p99 us", "add max us",
                "write MB/s");
    // Each row moves the same 128 MiB: 2097152 chunks of 64 bytes, but only 128 chunks of 1 MiB.
    // The sizes divide the total evenly, so count * size is exactly kTotal.
    for (const qsizetype size : {qsizetype(64), qsizetype(4096), qsizetype(65536), qsizetype(1) << 20}) {
        CaptureFileWriter writer;
        if (writer.open(path).failed())
            return 1;
        writer.addConnection({1, {QStringLiteral("127.0.0.1"), 40000}, {QStringLiteral("127.0.0.1"), 80}});
        CaptureRecord opened;
        opened.kind = CaptureRecord::Kind::Opened;
        opened.connection = 1;
        opened.timeUs = captureTimeNow();
        writer.add(opened);
        const QByteArray chunk(size, 'x');
        const qint64 count = kTotal / size;
        std::vector<double> costs;
        // Reserved up front because a growing vector would copy itself between the adds and lower
        // the write rate, which is taken over the whole loop.
        costs.reserve(size_t(count));
        const Clock::time_point start = Clock::now();
        for (qint64 i = 0; i < count; ++i) {
            CaptureRecord record;
            record.kind = CaptureRecord::Kind::Data;
            record.connection = 1;
            record.origin = i % 2 ? CaptureOrigin::Acceptor : CaptureOrigin::Initiator;
            record.bytes = chunk; // shared, as the relay's chunks are
            // The record is already filled in here, so the cost covers only the time stamp and the
            // hand-over to the writer.
            const Clock::time_point before = Clock::now();
            record.timeUs = captureTimeNow();
            writer.add(std::move(record));
            costs.push_back(microseconds(Clock::now() - before));
        }
        // Without this wait the seconds would cover queueing alone, not the writing of what is
        // still queued.
        writer.waitUntilWritten();
        const double seconds = microseconds(Clock::now() - start) / 1e6;
        const bool failed = writer.failed();
        writer.close();
        // Sorting puts the maximum last and lets the percentile be read by index: with 128 chunks,
        // 127 * 0.99 = 125.73 is cut to 125, the third largest cost.
        std::sort(costs.begin(), costs.end());
        double sum = 0;
        for (const double cost : costs)
            sum += cost;
        // The rate is in MB of 1000000 bytes, although the total is set in MiB.
        std::printf("%10lld %9lld %12.3f %12.3f %12.1f %12.1f%s\n", qint64(size), count, sum / double(costs.size()),
                    costs[size_t(double(costs.size() - 1) * 0.99)], costs.back(), double(kTotal) / 1e6 / seconds,
                    failed ? "  (capture stopped)" : "");
    }
    return 0;
}
