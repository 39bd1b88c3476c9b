#pragma once

#include "store/BackgroundFileWriter.h"
#include "store/SegmentFiles.h"

#include <QByteArray>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

class StoreSegment;

// Writes a store's bytes to its files on a thread of its own, in the order they were queued,
// so that the thread that appends does not wait on the disk. What is queued and not written
// yet can be read back from the queue. After the first failed write it writes nothing more:
// the bytes of that write and of those queued after it stay in the queue, readable, for as
// long as their file is referred to.
class SegmentWriter final
{
public:
    // Writes size bytes at offset of the descriptor; returns the count written, or -1 with
    // errno set.
    using WriteFunction = std::function<qint64(int descriptor, const char *data, qint64 size, qint64 offset)>;

    struct Write
    {
        std::shared_ptr<SegmentFile> file;
        // Not held: a file that nothing refers to any more is not written to.
        std::weak_ptr<const StoreSegment> segment;
        quint64 segmentId = 0;
        qint64 offset = 0;
        QByteArray bytes;
    };

    // Where a byte of a segment is found.
    struct Lookup
    {
        bool queued = false;
        // When queued: the bytes of the queued write that hold it, and their offset in the file.
        QByteArray bytes;
        qint64 offset = 0;
        // Otherwise: the end of what is written of the segment (its bytes from here on are
        // queued).
        qint64 writtenEnd = std::numeric_limits<qint64>::max();
    };

    // Called when the queue passes three quarters of the bound (on the appending thread) and
    // when it is back under a quarter or a write failed (on the writer's thread), with the
    // writer's lock held: it should post, not call back.
    using BehindFunction = std::function<void(bool behind)>;

    // failed is called once, on the writer's thread, at the first write that failed.
    SegmentWriter(WriteFunction write, qint64 boundBytes, std::function<void()> failed,
                  BehindFunction behindChanged = {});
    // Waits for the write under way; what is queued after it is dropped.
    ~SegmentWriter();
    SegmentWriter(const SegmentWriter &) = delete;
    SegmentWriter &operator=(const SegmentWriter &) = delete;

    // Queues the write. While more than boundBytes are queued, waits for the writer to catch
    // up (a write larger than the bound waits for an empty queue). False, and nothing queued,
    // once a write has failed.
    bool enqueue(Write write);
    Lookup find(quint64 segmentId, qint64 at) const;
    // Forgets the queued writes of segments that nothing refers to any more.
    void dropWritesOfGoneSegments();

    // The errno of the first failed write.
    std::optional<int> failure() const;
    qint64 queuedBytes() const;

private:
    // Queued bytes from which the writer is woken at once; below, it finds them within
    // kLookAgain.
    static constexpr qint64 kWakeBytes = qint64(1) << 20;
    static constexpr std::chrono::milliseconds kLookAgain{20};

    FileWriteError writeOne(const Write &write) const;

    const WriteFunction m_write;
    // In the order queued: by segment, then by offset, since files are filled one after another.
    BackgroundFileWriter<Write> m_writer; // last, so that its thread starts after everything it uses
};
