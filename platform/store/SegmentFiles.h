#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class SegmentFiles;
class StorageFolder;

// One segment of a store: a region of one of its nameless files. A write queued for it and the
// segment that spans refer to both hold it, so a write never goes to a region that was given
// to another segment meanwhile. When its last holder lets go, its disk space is given back (a
// hole is punched into the file) on another thread, and only then the region is used again.
class SegmentFile final
{
public:
    SegmentFile(std::shared_ptr<SegmentFiles> owner, int descriptor, int file, int slot, qint64 base,
                qint64 capacity, quint64 id);
    ~SegmentFile();
    SegmentFile(const SegmentFile &) = delete;
    SegmentFile &operator=(const SegmentFile &) = delete;

    int descriptor() const { return m_descriptor; }
    // Where the segment's byte at lies in the file.
    qint64 fileOffset(qint64 at) const { return m_base + at; }
    // How many bytes the segment can hold.
    qint64 capacity() const { return m_capacity; }
    quint64 id() const { return m_id; }

    // Called by the writer once the bytes up to end are in the file.
    void noteWritten(qint64 end);
    // Called by the writer before it writes up to end: has the file system set the region's
    // space aside up to there and a step beyond, unless it did so already. Writing into space
    // set aside costs the file system less per page than claiming it page by page as the
    // writes come. The space is given back with the region.
    void reserveAhead(qint64 end);
    // The most the store will fill this segment to (a disk budget makes segments smaller than
    // their regions): space is set aside no further ahead than that. Set before its first write.
    void limitReservation(qint64 bytes) { m_reserveLimit.store(bytes); }
    // How far reserveAhead has gone; the writer's alone.
    qint64 reservedEnd() const { return m_reservedEnd; }
    static constexpr qint64 kReserveStep = qint64(8) << 20;
    qint64 writtenEnd() const { return m_writtenEnd.load(); }
    // The segment is gone for the store; the region still takes the writes already queued.
    void segmentGone();

private:
    const std::shared_ptr<SegmentFiles> m_owner;
    const int m_descriptor;
    const int m_file;
    const int m_slot;
    const qint64 m_base;
    const qint64 m_capacity;
    const quint64 m_id;
    std::atomic<qint64> m_writtenEnd{0};
    std::atomic<bool> m_gone{false};
    qint64 m_reservedEnd = 0;
    std::atomic<qint64> m_reserveLimit{std::numeric_limits<qint64>::max()};
};

// The files of one store: a few nameless files, each cut into regions of a fixed size, one
// segment in each. However much a store holds, it keeps few descriptors: a file holds
// kRegionsPerFile segments, and closes once none of its regions is in use. A segment whose
// first chunk is larger than a region gets a file of its own.
class SegmentFiles final : public std::enable_shared_from_this<SegmentFiles>
{
public:
    static constexpr int kRegionsPerFile = 64;

    // Segments hold segmentBytes and may outgrow that by a chunk: regions are twice as large.
    SegmentFiles(std::shared_ptr<const StorageFolder> folder, qint64 segmentBytes);
    ~SegmentFiles();
    SegmentFiles(const SegmentFiles &) = delete;
    SegmentFiles &operator=(const SegmentFiles &) = delete;

    // A region for segment id that holds at least minimumBytes; null with errno set when no
    // file could be made. May be called on any thread.
    std::shared_ptr<SegmentFile> allocate(quint64 id, qint64 minimumBytes = 0);

    qint64 regionBytes() const { return m_regionBytes; }
    // What the store holds on disk, for checks: the segments that are not gone, the files
    // open, and the written bytes of those segments in the order they were made.
    int liveSegments() const;
    int openFiles() const;
    qint64 writtenBytes() const;
    QByteArray writtenContents() const;
    std::vector<qint64> writtenEnds() const;
    // What the open files take on disk (their allocated blocks), holes not counted.
    qint64 allocatedBytes() const;

private:
    friend class SegmentFile;
    struct File
    {
        explicit File(int descriptor, int regions);
        ~File();
        File(const File &) = delete;
        File &operator=(const File &) = delete;
        const int descriptor;
        std::vector<bool> used;
        int inUse = 0;
    };

    void forget(quint64 id);
    // On a worker thread, once the region's last holder let go.
    void release(int file, int slot, qint64 base, qint64 length);

    const std::shared_ptr<const StorageFolder> m_folder;
    const qint64 m_regionBytes;
    mutable std::mutex m_mutex;
    // By a number of their own, which a region's holder keeps; a file closes when it leaves.
    std::map<int, std::unique_ptr<File>> m_files;
    int m_nextFile = 0;
    std::map<quint64, SegmentFile *> m_live;
};
