// recording-bench: what recording tiny chunks costs in resident memory. Feeds one-byte chunks
// through a recorder with a store in files, as link mode does: each chunk is received from the
// client, shown in the two boxes of its column (which refer to the recorder's span) and
// forwarded to the server. Then checks that every chunk kept its time and direction.
//
//   recording-bench [--chunks N] [--limit-mb MB]
//
// Reports the resident size above the start, in MB and in bytes per chunk, and exits 1 when it
// is over the limit (200 MB by default) or when a chunk was recorded wrongly.
#include "ProcessMemory.h"
#include "session/SessionRecorder.h"
#include "store/ChunkStore.h"
#include "store/StorageFolder.h"
#include "text/TextBoxModel.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qint64 chunks = 10'000'000;
    double limitMb = 200;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--chunks"))
            chunks = args[i + 1].toLongLong();
        else if (args[i] == QLatin1String("--limit-mb"))
            limitMb = args[i + 1].toDouble();
    }

    QTemporaryDir parent;
    StorageFolder::Created created = StorageFolder::create(parent.path());
    if (!created.folder) {
        std::fprintf(stderr, "%s\n", qPrintable(created.error));
        return 2;
    }
    const auto store = std::make_shared<ChunkStore>(std::shared_ptr<StorageFolder>(std::move(created.folder)));
    session::SessionRecorder recorder;
    recorder.setStore(store);
    TextBoxModel shown;
    TextBoxModel forwarded;
    shown.setStore(store);
    forwarded.setStore(store);

    const double startKb = ProcessMemory::residentKb();
    for (qint64 i = 0; i < chunks; ++i) {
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

    // Every chunk and its forward, in order, with its direction and a time that never goes back.
    const auto &records = recorder.chunks();
    bool exact = qint64(records.size()) == 2 * chunks && shown.size() == chunks && forwarded.size() == chunks;
    session::Microseconds last = 0;
    for (qint64 i = 0; exact && i < qint64(records.size()); ++i) {
        const session::ChunkRecord record = records[size_t(i)];
        const bool received = i % 2 == 0;
        exact = record.dir() == (received ? session::Direction::ClientToRelay : session::Direction::RelayToServer)
            && record.time >= last && record.offset == i / 2 && record.size() == 1
            && (received ? record.wasForwarded() : record.from() == session::ChunkOrigin::Forwarded);
        last = record.time;
    }
    for (qint64 i = 0; exact && i < chunks; i += std::max<qint64>(1, chunks / 1000))
        exact = recorder.bytesOf(records[size_t(2 * i)]) == QByteArray(1, char('a' + i % 26));

    std::printf("recording-bench: %lld one-byte chunks received and forwarded: +%.1f MB resident "
                "(%.1f bytes per chunk; limit %.0f MB), records %s\n",
                static_cast<long long>(chunks), aboveMb, aboveMb * 1024 * 1024 / double(std::max<qint64>(1, chunks)),
                limitMb, exact ? "exact" : "WRONG");
    return exact && aboveMb <= limitMb ? 0 : 1;
}
