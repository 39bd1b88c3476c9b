#include "store/ChunkStore.h"

#include "store/SegmentFiles.h"
#include "store/SegmentWriter.h"
#include "store/SharedBytes.h"
#include "store/StorageFolder.h"

#include <QFile>

#include <mutex>
#include <utility>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

qint64 systemWrite(int descriptor, const char *data, qint64 size, qint64 offset)
{
    return qint64(::pwrite(descriptor, data, size_t(size), off_t(offset)));
}

qint64 systemFreeBytes(const QString &folder)
{
    struct statvfs room {};
    if (::statvfs(QFile::encodeName(folder).constData(), &room) != 0)
        return -1;
    return qint64(room.f_bavail) * qint64(room.f_frsize);
}

QString describe(int error)
{
    if (error == ENOSPC || error == EDQUOT)
        return QStringLiteral("the disk is full");
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

// The region for the store's next segment, found on another thread (it may have to make a
// file); one that was not taken goes back.
struct SpareSegment
{
    quint64 id = 0;
    std::mutex mutex;
    std::shared_ptr<SegmentFile> file; // until it is found, or when making a file failed
    int error = 0;
};

StoreSegment::StoreSegment(quint64 id, std::shared_ptr<SegmentFile> file)
    : m_id(id)
    , m_file(std::move(file))
{
}

StoreSegment::~StoreSegment()
{
    // The segment goes now; its region once the last write queued for it is let go (the
    // writer skips it, nothing being able to read it any more).
    m_file->segmentGone();
}

int StoreSegment::descriptor() const
{
    return m_file->descriptor();
}

qint64 StoreSegment::fileOffset(qint64 at) const
{
    return m_file->fileOffset(at);
}

qint64 StoreSegment::writtenBytes() const
{
    return std::min(m_size, m_file->writtenEnd());
}

bool StoreSegment::fits(qint64 more) const
{
    return m_size + more <= m_file->capacity();
}

ChunkStore::ChunkStore(std::shared_ptr<StorageFolder> folder, Options options, QObject *parent)
    : QObject(parent)
    , m_folder(std::move(folder))
    , m_options(std::move(options))
{
    m_options.blockBytes = std::max<qint64>(1, m_options.blockBytes);
    m_options.segmentBytes = std::max(m_options.segmentBytes, m_options.blockBytes);
    m_options.cacheBytes = std::max(m_options.cacheBytes, m_options.blockBytes);
    m_largestSegment = m_options.segmentBytes;
    if (m_options.budgetBytes > 0)
        m_options.segmentBytes = std::clamp(m_options.budgetBytes / kSegmentsPerBudget, m_options.blockBytes,
                                            m_options.segmentBytes);
    if (!m_options.write)
        m_options.write = systemWrite;
    if (m_folder)
        m_files = std::make_shared<SegmentFiles>(m_folder, m_largestSegment);
    if (!m_options.freeBytes)
        m_options.freeBytes = systemFreeBytes;
    m_spareMaker.setMaxThreadCount(1);
    m_spareMaker.setExpiryTimeout(-1);
    m_writer = makeWriter();
    m_retryTimer.setInterval(m_options.retryInterval);
    connect(&m_retryTimer, &QTimer::timeout, this, &ChunkStore::retryAfterFailure);
}

std::shared_ptr<SegmentWriter> ChunkStore::makeWriter()
{
    // The writer's failure is taken over on this thread, where failed() is said; an append may
    // take it over sooner. A writer that failed and was replaced tells nothing new.
    return std::make_shared<SegmentWriter>(
        m_options.write, m_options.pendingBytes,
        [this] { QMetaObject::invokeMethod(this, [this] { noticeWriterFailure(); }, Qt::QueuedConnection); },
        [this](bool behind) {
            QMetaObject::invokeMethod(this, [this, behind] { emit writerBehind(behind); }, Qt::QueuedConnection);
        });
}

ChunkStore::ChunkStore(std::shared_ptr<StorageFolder> folder, QObject *parent)
    : ChunkStore(std::move(folder), Options(), parent)
{
}

ChunkStore::~ChunkStore()
{
    m_spare.reset();
    m_spareMaker.waitForDone();
    // Waits for the write under way, if any; the rest is not written, the folder going anyway.
    const std::lock_guard lock(m_writersMutex);
    m_writer.reset();
    m_failedWriters.clear();
}

qint64 ChunkStore::pendingBytes() const
{
    qint64 queued = m_writer->queuedBytes();
    for (const auto &[first, writer] : m_failedWriters)
        queued += writer->queuedBytes();
    return queued;
}

SegmentWriter::Lookup ChunkStore::findQueued(quint64 segment, qint64 at) const
{
    std::shared_ptr<SegmentWriter> writer;
    {
        const std::lock_guard lock(m_writersMutex);
        if (segment >= m_writerFirstSegment) {
            writer = m_writer;
        } else {
            // The failed writer that was given the segment, if it still holds anything.
            for (auto it = m_failedWriters.rbegin(); it != m_failedWriters.rend(); ++it) {
                if (segment >= it->first) {
                    writer = it->second;
                    break;
                }
            }
        }
    }
    return writer ? writer->find(segment, at) : SegmentWriter::Lookup();
}

bool ChunkStore::folderHasRoom() const
{
    return m_options.freeBytes(m_folder->path()) >= m_options.roomBytes;
}

void ChunkStore::retryAfterFailure()
{
    if (!hasFailed()) {
        m_retryTimer.stop();
        return;
    }
    if (!folderHasRoom())
        return;
    // The failed writer keeps what it could not write, readable while spans refer to it; a new
    // file and a new writer take what comes from now on. The file made ahead has an id that
    // belongs to the failed writer, so it goes too.
    if (std::exchange(m_spare, {}))
        m_spareMaker.waitForDone();
    if (m_current)
        m_older.push_back(std::exchange(m_current, {}));
    {
        const std::lock_guard lock(m_writersMutex);
        m_failedWriters.emplace_back(m_writerFirstSegment, std::move(m_writer));
        m_writer = makeWriter();
        m_writerFirstSegment = m_nextSegment;
    }
    m_error.clear();
    m_failureReason.clear();
    m_retryTimer.stop();
    m_recoveredAt.start();
    emit recovered();
}

QString ChunkStore::folderPath() const
{
    return m_folder ? m_folder->path() : QString();
}

void ChunkStore::prepareSpare()
{
    auto spare = std::make_shared<SpareSegment>();
    spare->id = m_nextSegment++;
    m_spare = spare;
    m_spareMaker.start([spare, files = m_files] {
        std::shared_ptr<SegmentFile> file = files->allocate(spare->id);
        const int error = errno;
        const std::lock_guard lock(spare->mutex);
        spare->file = std::move(file);
        spare->error = error;
    });
}

bool ChunkStore::openSegment(qint64 firstChunk)
{
    quint64 id = 0;
    std::shared_ptr<SegmentFile> file;
    // A chunk larger than a region gets a file of its own, and the spare goes back, so that
    // segments are numbered in the order they are filled.
    if (const std::shared_ptr<SpareSegment> spare = std::exchange(m_spare, {}); spare && firstChunk <= m_files->regionBytes()) {
        const std::lock_guard lock(spare->mutex);
        id = spare->id;
        file = std::move(spare->file);
    }
    if (!file) {
        // Not found yet, or making a file failed, or the chunk needs more than a region: found
        // here, for an id of its own, and a failure is told as before.
        id = m_nextSegment++;
        file = m_files->allocate(id, firstChunk);
    }
    if (!file) {
        const QString reason = describe(errno);
        fail(QStringLiteral("The boxes and the recording cannot keep more traffic: cannot create a file in %1 (%2). "
                            "They stopped; the relay goes on forwarding.")
                 .arg(m_folder->path(), reason),
             reason);
        return false;
    }
    // A segment is filled to the segment size and by one chunk more at most.
    file->limitReservation(std::max(m_options.segmentBytes, firstChunk));
    if (m_current)
        m_older.push_back(m_current);
    m_current = std::make_shared<StoreSegment>(id, std::move(file));
    enforceBudget();
    return true;
}

void ChunkStore::setBudget(qint64 bytes)
{
    m_options.budgetBytes = std::max<qint64>(0, bytes);
    // New segments follow the budget, as large at most as the regions made for them allow.
    m_options.segmentBytes = m_largestSegment;
    if (m_options.budgetBytes > 0)
        m_options.segmentBytes = std::clamp(m_options.budgetBytes / kSegmentsPerBudget, m_options.blockBytes,
                                            m_largestSegment);
    enforceBudget();
}

void ChunkStore::enforceBudget()
{
    std::erase_if(m_older, [](const std::weak_ptr<const StoreSegment> &segment) { return segment.expired(); });
    if (m_options.budgetBytes <= 0)
        return;
    // What the older segments take on disk, or will once their writes are done; the bytes that
    // a failed writer kept in memory never will, and are not counted.
    const auto onDisk = [this](const StoreSegment &segment) {
        return hasFailed() || segment.id() < m_writerFirstSegment ? segment.writtenBytes() : segment.size();
    };
    qint64 older = 0;
    for (const auto &segment : m_older) {
        if (const auto held = segment.lock())
            older += onDisk(*held);
    }
    bool dropped = false;
    // Room for the current segment to fill: what is on disk stays within the budget but for
    // the chunk that makes a segment overflow, and for what is not let go of yet.
    while (!m_older.empty() && older + m_options.segmentBytes > m_options.budgetBytes) {
        if (const auto oldest = m_older.front().lock()) {
            older -= onDisk(*oldest);
            m_droppedBytes += oldest->size();
            m_droppedThrough = std::max(m_droppedThrough, oldest->id());
            dropped = true;
        }
        m_older.pop_front();
    }
    if (dropped && !m_dropPosted) {
        // Told after the append under way, never in the middle of one.
        m_dropPosted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_dropPosted = false;
                emit olderTrafficDropped();
            },
            Qt::QueuedConnection);
    }
}

void ChunkStore::releaseIdleSegment()
{
    // A file that nothing refers to any more (the boxes were cleared) goes, and its disk space
    // with it.
    if (m_current && m_current.use_count() == 1 && m_current->m_size > 0) {
        forgetRecent();
        m_current.reset();
        // And the file made for after it: an emptied store leaves no file behind.
        if (std::exchange(m_spare, {}))
            m_spareMaker.waitForDone();
    }
}

void ChunkStore::setCacheLimit(qint64 bytes)
{
    m_options.cacheBytes = std::max(bytes, m_options.blockBytes);
    trimCache();
}

void ChunkStore::dropUnusedBlocks()
{
    releaseIdleSegment();
    m_writer->dropWritesOfGoneSegments();
    {
        // A failed writer that holds nothing more is not needed for reading.
        const std::lock_guard lock(m_writersMutex);
        for (const auto &[first, writer] : m_failedWriters)
            writer->dropWritesOfGoneSegments();
        std::erase_if(m_failedWriters, [](const auto &entry) { return entry.second->queuedBytes() == 0; });
    }
    // Whatever a text still refers to can be read from the file again.
    forgetRecent();
    for (auto it = m_lru.begin(); it != m_lru.end();) {
        if (it->segment.expired()) {
            m_cachedBytes -= it->bytes.size();
            m_index.erase(it->key);
            it = m_lru.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<StoredSpan> ChunkStore::append(QByteArrayView bytes)
{
    // The caller's memory may change once this returns: the writer gets a copy.
    if (hasFailed() || !m_folder)
        return std::nullopt;
    return appendShared(bytes.toByteArray());
}

std::optional<StoredSpan> ChunkStore::append(const QByteArray &chunk)
{
    if (hasFailed() || !m_folder)
        return std::nullopt;
    // Raw data (no allocation of its own, so no capacity) belongs to the caller and may change:
    // the writer gets a copy of it.
    if (chunk.capacity() == 0)
        return appendShared(QByteArray(chunk.constData(), chunk.size()));
    return appendShared(chunk);
}

std::optional<StoredSpan> ChunkStore::appendShared(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return StoredSpan{};
    releaseIdleSegment();
    if (!m_current || m_current->m_size >= m_options.segmentBytes || !m_current->fits(bytes.size())) {
        // No new file after the writer failed.
        noticeWriterFailure();
        if (hasFailed() || !openSegment(bytes.size()))
            return std::nullopt;
    }
    StoreSegment &segment = *m_current;
    const qint64 start = segment.m_size;
    if (!m_writer->enqueue(SegmentWriter::Write{segment.m_file, m_current, segment.id(), start, bytes})) {
        noticeWriterFailure();
        return std::nullopt;
    }
    segment.m_size = start + bytes.size();
    rememberRecent(segment.id(), start, bytes);
    if (!m_spare && segment.m_size >= m_options.segmentBytes / 2)
        prepareSpare();
    return StoredSpan{m_current, start, bytes.size()};
}

void ChunkStore::noticeWriterFailure()
{
    if (hasFailed())
        return;
    if (const std::optional<int> error = m_writer->failure())
        fail(QStringLiteral("The boxes and the recording cannot keep more traffic: writing to %1 failed (%2). "
                            "They stopped; the relay goes on forwarding.")
                 .arg(m_folder->path(), describe(*error)),
             describe(*error));
}

void ChunkStore::fail(const QString &message, const QString &reason)
{
    if (hasFailed())
        return;
    m_error = message;
    m_failureReason = reason;
    if (m_options.retryInterval.count() > 0) {
        // A disk that fills again soon after it had room is looked at less and less often:
        // each failure may leave what it could not write in memory for as long as the boxes
        // show it.
        const bool soon = m_recoveredAt.isValid() && m_recoveredAt.elapsed() < 10 * m_retryTimer.interval();
        const auto interval = soon ? std::min(2 * std::chrono::milliseconds(m_retryTimer.interval()), kLongestRetry)
                                   : m_options.retryInterval;
        m_retryTimer.start(std::max(interval, m_options.retryInterval));
    }
    emit failed(message);
}

QByteArray ChunkStore::readBlock(const std::shared_ptr<const StoreSegment> &file, qint64 index, qint64 writtenEnd) const
{
    const StoreSegment &segment = *file;
    const BlockKey key{segment.id(), index};
    // One read when the end of what was written was inside it: it is read again, longer.
    dropCachedBlock(key.segment, index);
    const qint64 from = index * m_options.blockBytes;
    const qint64 length = std::clamp<qint64>(std::min(segment.size(), writtenEnd) - from, 0, m_options.blockBytes);
    QByteArray bytes(length, Qt::Uninitialized);
    qint64 done = 0;
    while (done < length) {
        const ssize_t got = ::pread(segment.descriptor(), bytes.data() + done, size_t(length - done),
                                    off_t(segment.fileOffset(from + done)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // Unreadable bytes show as NUL rather than shifting everything after them.
            std::memset(bytes.data() + done, 0, size_t(length - done));
            break;
        }
        done += got;
    }
    m_lru.push_front(CachedBlock{key, bytes, file});
    m_index.emplace(key, m_lru.begin());
    m_cachedBytes += bytes.size();
    trimCache();
    return bytes;
}

void ChunkStore::dropCachedBlock(quint64 segment, qint64 index) const
{
    if (auto found = m_index.find(BlockKey{segment, index}); found != m_index.end()) {
        m_cachedBytes -= found->second->bytes.size();
        m_lru.erase(found->second);
        m_index.erase(found);
    }
}

void ChunkStore::rememberRecent(quint64 segment, qint64 offset, const QByteArray &bytes)
{
    m_recent.push_back(RecentChunk{segment, offset, bytes});
    m_recentBytes += bytes.size();
    while (m_recent.size() > 1 && (m_recent.size() > kRecentChunks || m_recentBytes > m_options.recentBytes)) {
        m_recentBytes -= m_recent.front().bytes.size();
        m_recentReleased.release(std::move(m_recent.front().bytes));
        m_recent.pop_front();
    }
}

const ChunkStore::RecentChunk *ChunkStore::recentAt(quint64 segment, qint64 at) const
{
    if (m_recent.empty())
        return nullptr;
    // The chunk just appended is the one asked for most: the line index reads it at once.
    if (const RecentChunk &newest = m_recent.back(); newest.segment == segment && at >= newest.offset)
        return at < newest.offset + newest.bytes.size() ? &newest : nullptr;
    // Appended in order: by file, then by offset.
    const auto after = std::upper_bound(m_recent.begin(), m_recent.end(), std::pair(segment, at),
                                        [](const std::pair<quint64, qint64> &key, const RecentChunk &chunk) {
                                            return key < std::pair(chunk.segment, chunk.offset);
                                        });
    if (after == m_recent.begin())
        return nullptr;
    const RecentChunk &chunk = *std::prev(after);
    return chunk.segment == segment && at < chunk.offset + chunk.bytes.size() ? &chunk : nullptr;
}

void ChunkStore::forgetRecent()
{
    for (RecentChunk &chunk : m_recent)
        m_recentReleased.release(std::move(chunk.bytes));
    m_recent.clear();
    m_recentBytes = 0;
    m_recentReleased.flush();
}

void ChunkStore::trimCache() const
{
    // The block just read stays, whatever the bound.
    while (m_cachedBytes > m_options.cacheBytes && m_lru.size() > 1) {
        const CachedBlock &oldest = m_lru.back();
        m_cachedBytes -= oldest.bytes.size();
        m_index.erase(oldest.key);
        m_lru.pop_back();
    }
}

QByteArray ChunkStore::readRun(const StoredSpan &span, qint64 offset) const
{
    if (!span.segment || offset < 0 || offset >= span.length)
        return {};
    const qint64 at = span.offset + offset;
    const qint64 index = at / m_options.blockBytes;
    const qint64 inBlock = at - index * m_options.blockBytes;
    const qint64 left = span.length - offset;
    // The newest bytes, the ones that a view following the end reads on every frame, are still
    // in memory as they were appended: the block that holds them would be read again each time,
    // since it grows.
    if (const RecentChunk *recent = recentAt(span.segment->id(), at)) {
        const qint64 inChunk = at - recent->offset;
        return SharedBytes::slice(recent->bytes, inChunk, std::min<qint64>(recent->bytes.size() - inChunk, left));
    }
    if (auto found = m_index.find(BlockKey{span.segment->id(), index});
        found != m_index.end() && found->second->bytes.size() > inBlock) {
        m_lru.splice(m_lru.begin(), m_lru, found->second);
        const QByteArray &bytes = found->second->bytes;
        return SharedBytes::slice(bytes, inBlock, std::min<qint64>(bytes.size() - inBlock, left));
    }
    // The newest bytes, the ones a view paints most, are often still on their way to the file:
    // they come from the writer's queue, without a read.
    const SegmentWriter::Lookup lookup = findQueued(span.segment->id(), at);
    if (lookup.queued) {
        const qint64 inChunk = at - lookup.offset;
        return SharedBytes::slice(lookup.bytes, inChunk, std::min<qint64>(lookup.bytes.size() - inChunk, left));
    }
    const QByteArray bytes = readBlock(span.segment, index, lookup.writtenEnd);
    if (bytes.size() <= inBlock)
        return {};
    return SharedBytes::slice(bytes, inBlock, std::min<qint64>(bytes.size() - inBlock, left));
}

void ChunkStore::readPassing(const StoredSpan &span, QByteArray &into) const
{
    into.resize(span.segment ? span.length : 0);
    if (into.isEmpty())
        return;
    char *out = into.data();
    const StoreSegment &segment = *span.segment;
    for (qint64 done = 0; done < span.length;) {
        const qint64 at = span.offset + done;
        const SegmentWriter::Lookup lookup = findQueued(segment.id(), at);
        if (lookup.queued) {
            const qint64 inChunk = at - lookup.offset;
            const qint64 take = std::min<qint64>(lookup.bytes.size() - inChunk, span.length - done);
            std::memcpy(out + done, lookup.bytes.constData() + inChunk, size_t(take));
            done += take;
            continue;
        }
        const qint64 upTo = std::min(span.offset + span.length, lookup.writtenEnd);
        const ssize_t got
            = upTo > at ? ::pread(segment.descriptor(), out + done, size_t(upTo - at), off_t(segment.fileOffset(at))) : 0;
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // Unreadable bytes show as NUL, as through the cache.
            std::memset(out + done, 0, size_t(span.length - done));
            return;
        }
        done += got;
    }
}

QByteArray ChunkStore::read(const StoredSpan &span, qint64 offset, qint64 length) const
{
    offset = std::clamp<qint64>(offset, 0, span.length);
    length = std::clamp<qint64>(length, 0, span.length - offset);
    if (length == 0)
        return {};
    QByteArray run = readRun(span, offset);
    // Within one run: shared, not copied.
    if (run.size() >= length)
        return SharedBytes::slice(run, 0, length);
    QByteArray out;
    out.reserve(length);
    while (!run.isEmpty()) {
        const qint64 take = std::min<qint64>(length, run.size());
        out.append(run.constData(), take);
        offset += take;
        length -= take;
        if (length == 0)
            break;
        run = readRun(span, offset);
    }
    return out;
}
