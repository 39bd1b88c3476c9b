#pragma once

#include "store/DeferredRelease.h"
#include "store/SegmentWriter.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

class SegmentFile;
class SegmentFiles;
class SegmentWriter;
struct SpareSegment;
class StorageFolder;

// One append-only segment of a store, a region of one of its nameless files. Its region is
// given back when the last span that refers to it goes, so clearing the boxes frees the disk
// as well, once no write queued for it is left either.
class StoreSegment final
{
public:
    StoreSegment(quint64 id, std::shared_ptr<SegmentFile> file);
    ~StoreSegment();
    StoreSegment(const StoreSegment &) = delete;
    StoreSegment &operator=(const StoreSegment &) = delete;

    quint64 id() const { return m_id; }
    int descriptor() const;
    // Where the segment's byte at lies in the file of descriptor().
    qint64 fileOffset(qint64 at) const;
    // The bytes given to it, written or still queued for the writer.
    qint64 size() const { return m_size; }
    // Those of them that are in the file: what it takes on disk.
    qint64 writtenBytes() const;

private:
    friend class ChunkStore;
    bool fits(qint64 more) const;

    const quint64 m_id;
    const std::shared_ptr<SegmentFile> m_file;
    qint64 m_size = 0;
};

// Bytes that a store holds in one of its files.
struct StoredSpan
{
    std::shared_ptr<const StoreSegment> segment;
    qint64 offset = 0;
    qint64 length = 0;
};

// The bytes of the boxes, kept in append-only files of a private folder and read back on
// demand through a cache of fixed blocks with a bound on its size, least recently used first
// out; the newest chunks appended are read from memory. It is used from one thread, but for
// readPassing; a span may be released on any thread.
// The files are written on a writer thread of the store's own, so that appending does not wait
// on the disk: bytes not written yet are read from the writer's queue, which is bounded.
//
// A write that fails (the disk is full, or any other error) puts the store into a failed
// state: it says why once, through failed() and errorString() on the store's thread, takes no
// more bytes, and everything stored before stays readable. That includes the bytes whose spans
// were given out before the failure was known but never reached the file: they stay in memory
// (at most the queue's bound) for as long as a span refers to them. Given a retry interval, it
// looks that often whether the folder's file system has room again, and then takes bytes again
// in a new file, with a new writer, and says so through recovered().
class ChunkStore final : public QObject
{
    Q_OBJECT

public:
    // Writes size bytes at offset of the descriptor; returns the count written, or -1 with
    // errno set. The default is pwrite().
    using WriteFunction = std::function<qint64(int descriptor, const char *data, qint64 size, qint64 offset)>;

    struct Options
    {
        qint64 segmentBytes = qint64(256) << 20;
        qint64 blockBytes = qint64(1) << 20;
        qint64 cacheBytes = qint64(256) << 20;
        // Bytes handed out as spans but not written yet, at most; appending waits beyond it.
        qint64 pendingBytes = qint64(64) << 20;
        // The newest chunks appended stay shared in memory up to this many bytes (and at most
        // kRecentChunks of them), so that the line index and a view following the end read them
        // without a read from the file; at least the newest one stays.
        qint64 recentBytes = qint64(8) << 20;
        // Called on the writer thread.
        WriteFunction write;
        // After a failure, how often to look for room on the disk again; 0: never.
        std::chrono::milliseconds retryInterval{0};
        // The room a file system needs to have free for the store to take bytes again.
        qint64 roomBytes = qint64(1) << 20;
        // The bytes free on the file system of the folder, or -1; the default asks statvfs().
        std::function<qint64(const QString &folder)> freeBytes;
        // How many bytes the segments may hold together, 0 for no bound. Past it the oldest
        // segments are dropped: olderTrafficDropped() asks whoever refers to them to let go,
        // and their disk space goes with the last span. Segments are then at most a sixteenth
        // of the budget, so that what is dropped at once is small beside what is kept.
        qint64 budgetBytes = 0;
    };

    ChunkStore(std::shared_ptr<StorageFolder> folder, Options options, QObject *parent = nullptr);
    explicit ChunkStore(std::shared_ptr<StorageFolder> folder, QObject *parent = nullptr);
    ~ChunkStore() override;

    // Gives the bytes a span at the end of the current file and queues a copy of them for the
    // writer; an empty result after a failure. Whoever else shows or records the same chunk
    // refers to this span rather than appending the bytes again.
    std::optional<StoredSpan> append(QByteArrayView bytes);
    // The same, but the chunk is queued as it is (shared, not copied) and stays among the
    // newest chunks, read from memory.
    std::optional<StoredSpan> append(const QByteArray &chunk);

    // length bytes of the span from offset, read through the cache or the writer's queue.
    QByteArray read(const StoredSpan &span, qint64 offset, qint64 length) const;
    // The whole span into into, for one pass over much data (a find, a save): what is written
    // is read straight from the file and the cache is left as it was, so a pass over gigabytes
    // neither churns the blocks the views use nor maps a block per read. into keeps its memory
    // from one call to the next. Unlike the rest, it may be called on any thread: it reads only
    // the file and the writer's queue, which has a lock of its own.
    void readPassing(const StoredSpan &span, QByteArray &into) const;
    // The longest run from offset of the span that one of the newest chunks or one cached block
    // holds, or one queued chunk when those bytes are not written yet. It shares that memory
    // rather than copying it, and keeps it alive after the cache or the queue drops it.
    QByteArray readRun(const StoredSpan &span, qint64 offset) const;

    // Forgets the cached blocks of files that no text refers to any more, and the current file
    // when nothing refers to it: a text that was emptied gives its memory and disk back.
    void dropUnusedBlocks();

    bool hasFailed() const { return !m_error.isEmpty(); }
    QString errorString() const { return m_error; }
    // Why the store failed in a few words ("the disk is full"); empty while it has not.
    QString failureReason() const { return m_failureReason; }
    qint64 cachedBytes() const { return m_cachedBytes; }
    // Bytes queued for the writer and not written yet; after a failure, those that never will be.
    qint64 pendingBytes() const;
    qint64 cacheLimit() const { return m_options.cacheBytes; }
    // A new bound for the cache, at least one block; what is over it goes at once.
    void setCacheLimit(qint64 bytes);
    QString folderPath() const;
    // The store's files, for checks of what it holds on disk.
    const SegmentFiles &segmentFiles() const { return *m_files; }

    // The disk budget (0: none). A smaller one drops the oldest segments at once, beyond the
    // current one; segments made from now on are a sixteenth of it, at most the size asked
    // for when the store was made.
    void setBudget(qint64 bytes);
    qint64 budget() const { return m_options.budgetBytes; }
    qint64 segmentBytes() const { return m_options.segmentBytes; }
    // Segments up to this id were dropped for the budget (0: none); their bytes are the oldest.
    quint64 droppedThrough() const { return m_droppedThrough; }
    bool isDropped(const StoreSegment &segment) const { return segment.id() <= m_droppedThrough; }
    bool isDropped(const StoredSpan &span) const { return span.segment && isDropped(*span.segment); }
    // The bytes of the segments dropped so far.
    qint64 droppedBytes() const { return m_droppedBytes; }

signals:
    // Said once, on the store's thread, when it learns of the first write that failed.
    void failed(const QString &message);
    // On the store's thread: after a failure, the disk has room again and appends are taken.
    void recovered();
    // On the store's thread: the writer fell behind the appends by most of what it may queue
    // (a writer that reaches that bound makes append wait), or caught up again. Whoever feeds
    // the store can stop taking traffic meanwhile instead of waiting on the disk in append.
    void writerBehind(bool behind);
    // On the store's thread, after segments were dropped for the budget: whoever holds spans
    // of segments up to droppedThrough() lets go of them. Said once for several drops.
    void olderTrafficDropped();

private:
    struct BlockKey
    {
        quint64 segment;
        qint64 block;
        friend bool operator==(const BlockKey &a, const BlockKey &b) { return a.segment == b.segment && a.block == b.block; }
    };
    struct BlockKeyHash
    {
        size_t operator()(const BlockKey &key) const { return std::hash<quint64>()(key.segment * 1000003u ^ quint64(key.block)); }
    };
    static constexpr size_t kRecentChunks = 131072;
    static constexpr qint64 kSegmentsPerBudget = 16;
    struct RecentChunk
    {
        quint64 segment;
        qint64 offset;
        QByteArray bytes;
    };
    struct CachedBlock
    {
        BlockKey key;
        QByteArray bytes;
        std::weak_ptr<const StoreSegment> segment;
    };

    bool openSegment(qint64 firstChunk);
    // Drops the oldest segments while they and a full current one would be over the budget.
    void enforceBudget();
    // Has the file after the current one made on another thread.
    void prepareSpare();
    std::optional<StoredSpan> appendShared(const QByteArray &bytes);
    void fail(const QString &message, const QString &reason);
    // Takes bytes again if the folder's file system has room.
    void retryAfterFailure();
    bool folderHasRoom() const;
    std::shared_ptr<SegmentWriter> makeWriter();
    // What the writer that holds the segment's writes has queued at at.
    SegmentWriter::Lookup findQueued(quint64 segment, qint64 at) const;
    // Takes the failure of the writer over, if it had one.
    void noticeWriterFailure();
    // Reads a block of the segment into the cache, in place of a shorter one read before; it
    // ends where what is written of the file ends, so may be short.
    QByteArray readBlock(const std::shared_ptr<const StoreSegment> &segment, qint64 index, qint64 writtenEnd) const;
    // Lets go of the current file when only this store refers to it.
    void releaseIdleSegment();
    void dropCachedBlock(quint64 segment, qint64 index) const;
    void rememberRecent(quint64 segment, qint64 offset, const QByteArray &bytes);
    // The newest chunk that holds byte at of the segment, or null.
    const RecentChunk *recentAt(quint64 segment, qint64 at) const;
    void forgetRecent();
    void trimCache() const;

    std::shared_ptr<StorageFolder> m_folder;
    Options m_options;
    // The segment size asked for; a budget makes segments smaller, never larger.
    qint64 m_largestSegment = 0;
    std::shared_ptr<SegmentFiles> m_files;
    std::shared_ptr<StoreSegment> m_current;
    quint64 m_nextSegment = 1;
    // The next file, made ahead on another thread once the current one is half full, since
    // creating a file can wait on a busy disk.
    std::shared_ptr<SpareSegment> m_spare;
    QThreadPool m_spareMaker;
    // The segments before the current one that are not dropped, oldest first; not held, so
    // that a segment everybody let go of is not counted.
    std::deque<std::weak_ptr<const StoreSegment>> m_older;
    quint64 m_droppedThrough = 0;
    qint64 m_droppedBytes = 0;
    bool m_dropPosted = false;
    QString m_error;
    QString m_failureReason;
    QTimer m_retryTimer;
    QElapsedTimer m_recoveredAt;
    static constexpr std::chrono::milliseconds kLongestRetry{64'000};
    std::deque<RecentChunk> m_recent; // oldest first
    qint64 m_recentBytes = 0;
    DeferredRelease m_recentReleased; // a chunk that leaves m_recent may be its last holder

    mutable std::list<CachedBlock> m_lru; // most recently used first
    mutable std::unordered_map<BlockKey, std::list<CachedBlock>::iterator, BlockKeyHash> m_index;
    mutable qint64 m_cachedBytes = 0;

    // Last: go first, so that no write is under way while the rest goes. The writer of the
    // current file, and those that failed before it, which still hold what they could not
    // write, each with the first segment it was given. The lock is for readPassing, on other
    // threads; this thread alone changes them.
    mutable std::mutex m_writersMutex;
    std::shared_ptr<SegmentWriter> m_writer;
    quint64 m_writerFirstSegment = 1;
    std::vector<std::pair<quint64, std::shared_ptr<SegmentWriter>>> m_failedWriters;
};
