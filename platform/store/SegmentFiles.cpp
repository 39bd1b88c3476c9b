#include "store/SegmentFiles.h"

#include "store/StorageFolder.h"

#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

SegmentFile::SegmentFile(std::shared_ptr<SegmentFiles> owner, int descriptor, int file, int slot, qint64 base,
                         qint64 capacity, quint64 id)
    : m_owner(std::move(owner))
    , m_descriptor(descriptor)
    , m_file(file)
    , m_slot(slot)
    , m_base(base)
    , m_capacity(capacity)
    , m_id(id)
{
}

SegmentFile::~SegmentFile()
{
    segmentGone();
    // Giving the space of a large region back takes the file system a while: another thread
    // does that.
    const qint64 length = std::min(m_capacity, std::max<qint64>(m_writtenEnd.load(), m_owner->regionBytes()));
    QThreadPool::globalInstance()->start(
        [owner = m_owner, file = m_file, slot = m_slot, base = m_base, length] { owner->release(file, slot, base, length); });
}

void SegmentFile::noteWritten(qint64 end)
{
    qint64 seen = m_writtenEnd.load();
    while (seen < end && !m_writtenEnd.compare_exchange_weak(seen, end)) {
    }
}

void SegmentFile::reserveAhead(qint64 end)
{
    if (end <= m_reservedEnd || m_reservedEnd >= m_capacity)
        return;
    const qint64 limit = std::min(m_capacity, m_reserveLimit.load());
    const qint64 to = std::min(m_capacity, std::max(end, std::min(limit, m_reservedEnd + kReserveStep)));
    // Only a help: where it fails (a full disk), the write that follows says so. The file keeps
    // its size, since readers take a short read at its end for bytes not written yet. Space set
    // aside past the file's end is given back when the file closes, not by a punched hole: at
    // most a step per file.
    ::fallocate(m_descriptor, FALLOC_FL_KEEP_SIZE, off_t(m_base + m_reservedEnd), off_t(to - m_reservedEnd));
    m_reservedEnd = to;
}

void SegmentFile::segmentGone()
{
    if (!m_gone.exchange(true))
        m_owner->forget(m_id);
}

SegmentFiles::File::File(int descriptor, int regions)
    : descriptor(descriptor)
    , used(size_t(regions), false)
{
}

SegmentFiles::File::~File()
{
    ::close(descriptor);
}

SegmentFiles::SegmentFiles(std::shared_ptr<const StorageFolder> folder, qint64 segmentBytes)
    : m_folder(std::move(folder))
    , m_regionBytes(std::max<qint64>(4096, segmentBytes) * 2)
{
}

SegmentFiles::~SegmentFiles() = default;

std::shared_ptr<SegmentFile> SegmentFiles::allocate(quint64 id, qint64 minimumBytes)
{
    const std::lock_guard lock(m_mutex);
    if (minimumBytes > m_regionBytes) {
        // A file of its own, as large as its segment grows.
        const int descriptor = m_folder->createAnonymousFile();
        if (descriptor == -1)
            return {};
        const int number = m_nextFile++;
        auto file = std::make_unique<File>(descriptor, 1);
        file->used[0] = true;
        file->inUse = 1;
        m_files.emplace(number, std::move(file));
        auto segment = std::make_shared<SegmentFile>(shared_from_this(), descriptor, number, 0, 0,
                                                     std::numeric_limits<qint64>::max() / 2, id);
        m_live.emplace(id, segment.get());
        return segment;
    }
    // The lowest free region of the oldest file with one, so that the files stay few.
    for (auto &[number, file] : m_files) {
        if (file->used.size() < size_t(kRegionsPerFile) || file->inUse == kRegionsPerFile)
            continue;
        const auto free = std::find(file->used.begin(), file->used.end(), false);
        const int slot = int(free - file->used.begin());
        *free = true;
        ++file->inUse;
        auto segment = std::make_shared<SegmentFile>(shared_from_this(), file->descriptor, number, slot,
                                                     qint64(slot) * m_regionBytes, m_regionBytes, id);
        m_live.emplace(id, segment.get());
        return segment;
    }
    const int descriptor = m_folder->createAnonymousFile();
    if (descriptor == -1)
        return {};
    const int number = m_nextFile++;
    auto file = std::make_unique<File>(descriptor, kRegionsPerFile);
    file->used[0] = true;
    file->inUse = 1;
    m_files.emplace(number, std::move(file));
    auto segment = std::make_shared<SegmentFile>(shared_from_this(), descriptor, number, 0, 0, m_regionBytes, id);
    m_live.emplace(id, segment.get());
    return segment;
}

void SegmentFiles::forget(quint64 id)
{
    const std::lock_guard lock(m_mutex);
    m_live.erase(id);
}

void SegmentFiles::release(int number, int slot, qint64 base, qint64 length)
{
    std::unique_ptr<File> closing;
    int descriptor = -1;
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_files.find(number);
        if (found == m_files.end())
            return;
        if (found->second->inUse == 1) {
            // The file's last region: closing it gives all its space back.
            closing = std::move(found->second);
            m_files.erase(found);
        } else {
            descriptor = found->second->descriptor;
        }
    }
    if (closing)
        return;
    // The region stays marked used until its space is given back, so that no new segment
    // writes into it meanwhile. A file system that cannot punch holes keeps the space, and the
    // region is written over when it is used again.
    ::fallocate(descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(base), off_t(length));
    std::unique_ptr<File> last;
    const std::lock_guard lock(m_mutex);
    const auto found = m_files.find(number);
    if (found == m_files.end())
        return;
    found->second->used[size_t(slot)] = false;
    if (--found->second->inUse == 0) {
        last = std::move(found->second);
        m_files.erase(found);
    }
}

int SegmentFiles::liveSegments() const
{
    const std::lock_guard lock(m_mutex);
    return int(m_live.size());
}

int SegmentFiles::openFiles() const
{
    const std::lock_guard lock(m_mutex);
    return int(m_files.size());
}

std::vector<qint64> SegmentFiles::writtenEnds() const
{
    const std::lock_guard lock(m_mutex);
    std::vector<qint64> ends;
    for (const auto &[id, segment] : m_live)
        ends.push_back(segment->writtenEnd());
    return ends;
}

qint64 SegmentFiles::writtenBytes() const
{
    qint64 total = 0;
    for (const qint64 end : writtenEnds())
        total += end;
    return total;
}

QByteArray SegmentFiles::writtenContents() const
{
    const std::lock_guard lock(m_mutex);
    QByteArray joined;
    for (const auto &[id, segment] : m_live) {
        const qint64 length = segment->writtenEnd();
        const qsizetype start = joined.size();
        joined.resize(start + length);
        qint64 done = 0;
        while (done < length) {
            const ssize_t got = ::pread(segment->descriptor(), joined.data() + start + done, size_t(length - done),
                                        off_t(segment->fileOffset(done)));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += got;
        }
        joined.resize(start + done);
    }
    return joined;
}

qint64 SegmentFiles::allocatedBytes() const
{
    const std::lock_guard lock(m_mutex);
    qint64 total = 0;
    for (const auto &[number, file] : m_files) {
        struct stat status {};
        if (::fstat(file->descriptor, &status) == 0)
            total += qint64(status.st_blocks) * 512;
    }
    return total;
}
