#include "CaptureFileWriter.h"

#include "CaptureFileOpen.h"
#include "PcapngEncoder.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

CaptureFileWriter::~CaptureFileWriter()
{
    close();
}

CaptureError CaptureFileWriter::open(const QString &path)
{
    close();
    m_path = path;
    m_failed = false;
    m_written = 0;
    const CaptureFileOpen opened = CaptureFileOpen::open(path);
    m_fd = opened.descriptor;
    if (m_fd < 0)
        return {QStringLiteral("Cannot write the capture file %1: %2").arg(path, opened.reason)};
    QByteArray header;
    PcapngEncoder().appendHeader(header);
    m_goodSize = 0;
    if (!writeAll(header.constData(), header.size())) {
        const QString reason = systemReason(errno);
        ::close(m_fd);
        m_fd = -1;
        return {QStringLiteral("Cannot write the capture file %1: %2").arg(path, reason)};
    }
    m_goodSize = header.size();
    m_stopping = false;
    m_running = true;
    m_thread = std::thread([this] { run(); });
    return {};
}

void CaptureFileWriter::setFailureHandler(std::function<void(const QString &)> handler)
{
    std::lock_guard lock(m_mutex);
    m_onFailure = std::move(handler);
}

void CaptureFileWriter::addConnection(const CaptureConnection &connection)
{
    Item item;
    item.isConnection = true;
    item.connection = connection;
    enqueue(std::move(item), 0);
}

void CaptureFileWriter::add(CaptureRecord record)
{
    const qint64 bytes = record.bytes.size();
    Item item;
    item.record = std::move(record);
    enqueue(std::move(item), bytes);
}

void CaptureFileWriter::enqueue(Item item, qint64 bytes)
{
    if (!isOpen() || m_failed.load())
        return;
    {
        std::lock_guard lock(m_mutex);
        if (bytes > 0 && m_queuedBytes + bytes > kMaxQueuedBytes) {
            // Told from the writer's thread, as every other failure.
            m_failed = true;
            m_queue.clear();
            m_queuedBytes = 0;
            m_pendingFailure = QStringLiteral("the disk cannot keep up with the traffic (%1 MiB waiting)")
                                   .arg(kMaxQueuedBytes >> 20);
        } else {
            m_queue.push_back(std::move(item));
            m_queuedBytes += bytes;
        }
    }
    m_wake.notify_one();
}

void CaptureFileWriter::run()
{
    PcapngEncoder encoder;
    QByteArray blocks;
    qint64 recordsInBlocks = 0;
    // Hands the encoded blocks to the system; false when that failed and the capture stopped.
    const auto flush = [&] {
        if (blocks.isEmpty() || writeAll(blocks.constData(), blocks.size())) {
            m_goodSize += blocks.size();
            m_written += recordsInBlocks;
            blocks.truncate(0);
            recordsInBlocks = 0;
            return true;
        }
        fail(systemReason(errno));
        blocks.truncate(0);
        recordsInBlocks = 0;
        return false;
    };
    std::deque<Item> batch;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty() || !m_pendingFailure.isEmpty(); });
        if (!m_pendingFailure.isEmpty()) {
            const QString reason = std::exchange(m_pendingFailure, QString());
            lock.unlock();
            fail(reason);
            lock.lock();
            continue;
        }
        if (m_queue.empty()) {
            m_running = false;
            m_idle.notify_all();
            return;
        }
        // Everything waiting is taken at once; small records then share one write, and a
        // write goes out whenever the batch is done or its blocks reach kWriteAt.
        batch.swap(m_queue);
        m_queuedBytes = 0;
        m_busy = true;
        lock.unlock();

        for (Item &item : batch) {
            if (m_failed.load())
                break;
            if (item.isConnection) {
                encoder.addConnection(item.connection);
                continue;
            }
            // A large record goes out on its own, so that a failing write loses little.
            if (!blocks.isEmpty() && blocks.size() + item.record.bytes.size() > kWriteAt && !flush())
                break;
            encoder.append(blocks, item.record);
            ++recordsInBlocks;
            if (blocks.size() >= kWriteAt && !flush())
                break;
        }
        if (!m_failed.load())
            flush();
        batch.clear();

        lock.lock();
        m_busy = false;
        if (m_queue.empty())
            m_idle.notify_all();
    }
}

bool CaptureFileWriter::writeAll(const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t written = ::write(m_fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

void CaptureFileWriter::fail(const QString &reason)
{
    // Cut back to the last whole block, so that readers still open the file.
    if (::ftruncate(m_fd, off_t(m_goodSize)) != 0) {
        // Nothing more can be done for the file; the failure below is what counts.
    }
    m_failed = true;
    std::function<void(const QString &)> handler;
    {
        std::lock_guard lock(m_mutex);
        m_queue.clear();
        m_queuedBytes = 0;
        handler = std::exchange(m_onFailure, nullptr);
    }
    if (handler)
        handler(QStringLiteral("Capture to %1 stopped: %2").arg(m_path, reason));
}

void CaptureFileWriter::waitUntilWritten()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return !m_running || (m_queue.empty() && !m_busy && m_pendingFailure.isEmpty()); });
}

void CaptureFileWriter::close()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
        std::lock_guard lock(m_mutex);
        m_running = false;
        m_idle.notify_all();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}
