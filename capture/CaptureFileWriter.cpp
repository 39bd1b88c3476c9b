#include "CaptureFileWriter.h"

#include "CaptureFileOpen.h"

#include <QFile>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

CaptureFileWriter::~CaptureFileWriter()
{
    close();
}

int CaptureFileWriter::createFile(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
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
    m_encoder = PcapngEncoder();
    m_encoder.appendHeader(header);
    m_blocks.clear();
    m_recordsInBlocks = 0;
    m_goodSize = 0;
    if (const FileWriteError error = FileWrites::writeFully(m_fd, header.constData(), header.size())) {
        ::close(m_fd);
        m_fd = -1;
        return {QStringLiteral("Cannot write the capture file %1: %2").arg(path, error.reason())};
    }
    m_goodSize = header.size();
    // Refused rather than waited for when full: the relay never waits for the capture's disk.
    m_writer = std::make_unique<Writer>(
        Writer::Options{.boundBytes = kMaxQueuedBytes, .whenFull = Writer::WhenFull::Refuse},
        Writer::Handlers{.write = [this](const Item &item) { return encode(item); },
                         .batchWritten = [this] { return writeBlocks(); },
                         .failed = [this](const FileWriteError &error) { fail(error); },
                         .behindChanged = {}});
    return {};
}

void CaptureFileWriter::setFailureHandler(std::function<void(const QString &)> handler)
{
    std::lock_guard lock(m_handlerMutex);
    m_onFailure = std::move(handler);
}

void CaptureFileWriter::addConnection(const CaptureConnection &connection)
{
    Item item;
    item.kind = Item::Kind::Connection;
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
    if (m_writer->enqueue(std::move(item), bytes) != Writer::Enqueued::Full)
        return;
    // Told from the writer's thread, as every other failure; nothing queued is written.
    m_failed = true;
    m_writer->dropQueued();
    Item overflow;
    overflow.kind = Item::Kind::Overflow;
    m_writer->enqueue(std::move(overflow), 0);
}

// Every record waiting is encoded in one go; small records then share one write, and a write
// goes out whenever the batch is done or its blocks reach kWriteAt.
FileWriteError CaptureFileWriter::encode(const Item &item)
{
    switch (item.kind) {
    case Item::Kind::Overflow:
        return FileWriteError(ENOBUFS, QStringLiteral("the disk cannot keep up with the traffic (%1 MiB waiting)")
                                           .arg(kMaxQueuedBytes >> 20));
    case Item::Kind::Connection:
        m_encoder.addConnection(item.connection);
        return {};
    case Item::Kind::Record:
        break;
    }
    // Records queued before an overflow are not written either.
    if (m_failed.load())
        return {};
    // A large record goes out on its own, so that a failing write loses little.
    if (!m_blocks.isEmpty() && m_blocks.size() + item.record.bytes.size() > kWriteAt) {
        if (const FileWriteError error = writeBlocks())
            return error;
    }
    m_encoder.append(m_blocks, item.record);
    ++m_recordsInBlocks;
    if (m_blocks.size() >= kWriteAt)
        return writeBlocks();
    return {};
}

// Hands the encoded blocks to the system.
FileWriteError CaptureFileWriter::writeBlocks()
{
    if (m_blocks.isEmpty() || m_failed.load())
        return {};
    const FileWriteError error = FileWrites::writeFully(m_fd, m_blocks.constData(), m_blocks.size());
    if (!error) {
        m_goodSize += m_blocks.size();
        m_written += m_recordsInBlocks;
    }
    m_blocks.truncate(0);
    m_recordsInBlocks = 0;
    return error;
}

void CaptureFileWriter::fail(const FileWriteError &error)
{
    // Cut back to the last whole block, so that readers still open the file.
    if (::ftruncate(m_fd, off_t(m_goodSize)) != 0) {
        // Nothing more can be done for the file; the failure below is what counts.
    }
    m_failed = true;
    m_blocks.truncate(0);
    m_recordsInBlocks = 0;
    m_writer->dropQueued();
    std::function<void(const QString &)> handler;
    {
        std::lock_guard lock(m_handlerMutex);
        handler = std::exchange(m_onFailure, nullptr);
    }
    if (handler)
        handler(QStringLiteral("Capture to %1 stopped: %2").arg(m_path, error.reason()));
}

void CaptureFileWriter::waitUntilWritten()
{
    if (m_writer)
        m_writer->flush();
}

void CaptureFileWriter::close()
{
    if (m_writer) {
        m_writer->stop(Writer::StopAfter::Queued);
        m_writer.reset();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}
