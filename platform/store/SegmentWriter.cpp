#include "store/SegmentWriter.h"

#include <QThreadPool>

#include <algorithm>
#include <utility>

#include <unistd.h>

SegmentWriter::SegmentWriter(WriteFunction write, qint64 boundBytes, std::function<void()> failed,
                             BehindFunction behindChanged)
    : m_write(std::move(write))
    , m_writer(
          {.boundBytes = std::max<qint64>(1, boundBytes),
           .whenFull = BackgroundFileWriter<Write>::WhenFull::Wait,
           .lookAgain = kLookAgain,
           .wakeBytes = kWakeBytes,
           .readableUntilWritten = true},
          {.write = [this](const Write &write) { return writeOne(write); },
           .batchWritten = {},
           .failed = [failed = std::move(failed)](const FileWriteError &) { failed(); },
           .behindChanged = std::move(behindChanged)})
{
}

SegmentWriter::~SegmentWriter()
{
    m_writer.stop(BackgroundFileWriter<Write>::StopAfter::Current);
}

bool SegmentWriter::enqueue(Write write)
{
    // The only place where the appending thread waits on the disk: the writer is more than the
    // bound behind, so the bytes it holds in memory stop growing.
    const qint64 size = write.bytes.size();
    return m_writer.enqueue(std::move(write), size) == BackgroundFileWriter<Write>::Enqueued::Queued;
}

SegmentWriter::Lookup SegmentWriter::find(quint64 segmentId, qint64 at) const
{
    return m_writer.inspect([&](const BackgroundFileWriter<Write>::Queue &queue) {
        using Entry = BackgroundFileWriter<Write>::Entry;
        const auto first = std::lower_bound(queue.begin(), queue.end(), segmentId,
                                            [](const Entry &entry, quint64 id) { return entry.item.segmentId < id; });
        Lookup result;
        if (first == queue.end() || first->item.segmentId != segmentId)
            return result;
        result.writtenEnd = first->item.offset;
        if (at < first->item.offset)
            return result;
        // The writes of a segment follow each other without gaps: the last one that starts at
        // or before at holds it.
        auto after = std::upper_bound(first, queue.end(), at, [segmentId](qint64 at, const Entry &entry) {
            return entry.item.segmentId != segmentId || at < entry.item.offset;
        });
        const Write &holding = (--after)->item;
        if (at >= holding.offset + holding.bytes.size())
            return result;
        result.queued = true;
        result.bytes = holding.bytes;
        result.offset = holding.offset;
        return result;
    });
}

void SegmentWriter::dropWritesOfGoneSegments()
{
    m_writer.dropQueuedIf([](const Write &write) { return write.segment.expired(); });
}

std::optional<int> SegmentWriter::failure() const
{
    const std::optional<FileWriteError> failure = m_writer.failure();
    return failure ? std::optional<int>(failure->code()) : std::nullopt;
}

qint64 SegmentWriter::queuedBytes() const
{
    return m_writer.queuedBytes();
}

FileWriteError SegmentWriter::writeOne(const Write &write) const
{
    // A file that nothing refers to any more is never read: its bytes need not go to disk.
    if (write.segment.expired())
        return {};
    const int descriptor = write.file->descriptor();
    write.file->reserveAhead(write.offset + write.bytes.size());
    // Segments are regions of a shared file: each is written at its place in it.
    return FileWrites::writeFully(write.bytes.size(), [&](qint64 done, qint64 left) {
        const qint64 wrote = m_write(descriptor, write.bytes.constData() + done, left, write.file->fileOffset(write.offset + done));
        if (wrote > 0)
            write.file->noteWritten(write.offset + done + wrote);
        return wrote;
    });
}
