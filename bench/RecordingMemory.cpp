// recording-bench: what recording tiny chunks costs in resident memory. Feeds one-byte chunks
// through a recorder with a store in files, as link mode does: each chunk is received from the
// client, shown in the two boxes of its column (which refer to the recorder's span) and
// forwarded to the server. Then checks that every chunk kept its time and direction.
//
//   recording-bench [--chunks N] [--limit-mb MB] [--disk-full-after MB]
//
// Reports the resident size above the start, in MB and in bytes per chunk, and exits 1 when it
// is over the limit (200 MB by default) or when a chunk was recorded wrongly. With a disk that
// fills after the given amount, it reports instead the growth after the disk filled (limit 256
// MB by default) and checks that the chunks before it were kept and none after it.
#include "ProcessMemory.h"
#include "session/SessionRecorder.h"
#include "store/ChunkStore.h"
#include "store/StorageFolder.h"
#include "text/TextBoxModel.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qint64 chunks = 10'000'000;
    double limitMb = -1;
    qint64 fullAfter = -1;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--chunks"))
            chunks = args[i + 1].toLongLong();
        else if (args[i] == QLatin1String("--limit-mb"))
            limitMb = args[i + 1].toDouble();
        else if (args[i] == QLatin1String("--disk-full-after"))
            fullAfter = args[i + 1].toLongLong() << 20;
    }
    if (limitMb < 0)
        limitMb = fullAfter >= 0 ? 256 : 200;

    // A disk that takes fullAfter bytes and then no more, and never has room again.
    ChunkStore::Options options;
    auto room = std::make_shared<std::atomic<qint64>>(fullAfter);
    if (fullAfter >= 0) {
        options.write = [room](int descriptor, const char *data, qint64 size, qint64 offset) -> qint64 {
            if (room->fetch_sub(size) < size) {
                errno = ENOSPC;
                return -1;
            }
            return qint64(::pwrite(descriptor, data, size_t(size), off_t(offset)));
        };
        options.freeBytes = [](const QString &) -> qint64 { return 0; };
        options.retryInterval = std::chrono::seconds(1);
    }

    QTemporaryDir parent;
    StorageFolder::Created created = StorageFolder::create(parent.path());
    if (!created.folder) {
        std::fprintf(stderr, "%s\n", qPrintable(created.error));
        return 2;
    }
    const auto store = std::make_shared<ChunkStore>(std::shared_ptr<StorageFolder>(std::move(created.folder)), options);
    session::SessionRecorder recorder;
    recorder.setStore(store);
    TextBoxModel shown;
    TextBoxModel forwarded;
    shown.setStore(store);
    forwarded.setStore(store);

    double startKb = ProcessMemory::residentKb();
    qint64 keptUntil = -1; // the first chunk after the disk filled
    for (qint64 i = 0; i < chunks; ++i) {
        if (keptUntil < 0 && store->hasFailed()) {
            keptUntil = i;
            startKb = ProcessMemory::residentKb();
        }
        const QByteArray chunk(1, char('a' + i % 26));
        recorder.recordReceived(session::Side::Client, chunk);
        const std::optional<StoredSpan> span = recorder.storedSpanOf(chunk);
        shown.appendStored(chunk, span);
        forwarded.appendStored(chunk, span);
        recorder.recordSent(session::Side::Server, chunk);
        if (i % 65536 == 0)
            QCoreApplication::processEvents();
    }
    const double aboveMb = (ProcessMemory::residentKb() - startKb) / 1024;

    // Every chunk and its forward, in order, with its direction and a time that never goes back;
    // with a full disk, those before it filled (and perhaps a few queued when it did).
    const auto &records = recorder.chunks();
    const qint64 recorded = (qint64(records.size()) + 1) / 2;
    // The chunk whose receipt was kept as the disk filled may have lost its forward.
    bool exact = (qint64(records.size()) % 2 == 0 || fullAfter >= 0)
        && (fullAfter < 0 ? recorded == chunks && shown.size() == chunks && forwarded.size() == chunks
                          : keptUntil >= 0 && recorded <= keptUntil && recorded >= keptUntil - (qint64(64) << 20));
    session::Microseconds last = 0;
    for (qint64 i = 0; exact && i < qint64(records.size()); ++i) {
        const session::ChunkRecord record = records[size_t(i)];
        const bool received = i % 2 == 0;
        exact = record.dir() == (received ? session::Direction::ClientToRelay : session::Direction::RelayToServer)
            && record.time >= last && record.offset == i / 2 && record.size() == 1
            && (received ? record.wasForwarded() || i + 1 == qint64(records.size())
                         : record.from() == session::ChunkOrigin::Forwarded);
        last = record.time;
    }
    for (qint64 i = 0; exact && i < recorded; i += std::max<qint64>(1, recorded / 1000))
        exact = recorder.bytesOf(records[size_t(2 * i)]) == QByteArray(1, char('a' + i % 26));

    if (fullAfter >= 0) {
        std::printf("recording-bench: %lld one-byte chunks received and forwarded, the disk full after %lld MiB "
                    "(chunk %lld): +%.1f MB resident after it filled (limit %.0f MB), %lld kept, records %s\n",
                    static_cast<long long>(chunks), static_cast<long long>(fullAfter >> 20),
                    static_cast<long long>(keptUntil), aboveMb, limitMb, static_cast<long long>(recorded),
                    exact ? "exact" : "WRONG");
        return exact && aboveMb <= limitMb ? 0 : 1;
    }
    std::printf("recording-bench: %lld one-byte chunks received and forwarded: +%.1f MB resident "
                "(%.1f bytes per chunk; limit %.0f MB), records %s\n",
                static_cast<long long>(chunks), aboveMb, aboveMb * 1024 * 1024 / double(std::max<qint64>(1, chunks)),
                limitMb, exact ? "exact" : "WRONG");
    return exact && aboveMb <= limitMb ? 0 : 1;
}
