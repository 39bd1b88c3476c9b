#pragma once

#include "CaptureError.h"
#include "CaptureRecording.h"
#include "PcapngEncoder.h"
#include "store/BackgroundFileWriter.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// Writes a pcapng capture while it happens. Adding a connection or a record only queues it
// (constant time, no I/O), so the relay never waits for the disk; a thread of its own encodes
// the records as they come and hands their blocks to the system at once (several small ones
// in one write), so a killed program loses at most what was still queued or being written,
// and every whole block before that stays readable.
//
// A failing write (a full disk, a file size limit, an I/O error) cuts the file back to its last
// whole block, stops the capture and is told once through the failure handler; later records
// are dropped. The relay goes on either way.
class CaptureFileWriter
{
public:
    // More than this waiting to be written means the disk cannot keep up: the capture stops
    // rather than hold the traffic in memory.
    static constexpr qint64 kMaxQueuedBytes = qint64(256) << 20;
    // Blocks of several small records go out together, up to this much at a time.
    static constexpr qsizetype kWriteAt = 256 * 1024;

    CaptureFileWriter() = default;
    ~CaptureFileWriter();
    CaptureFileWriter(const CaptureFileWriter &) = delete;
    CaptureFileWriter &operator=(const CaptureFileWriter &) = delete;

    // Creates (or empties) the file and writes its header. A symbolic link at path is not
    // followed. A new file gets the user's default permissions.
    CaptureError open(const QString &path);
    // Called on the writer's thread, once, with a message a user can act on.
    void setFailureHandler(std::function<void(const QString &)> handler);

    void addConnection(const CaptureConnection &connection);
    void add(CaptureRecord record);

    // Writes what is queued and closes the file.
    void close();

    bool isOpen() const { return m_fd >= 0; }
    bool failed() const { return m_failed.load(); }
    // Records whose blocks the system has.
    qint64 recordsWritten() const { return m_written.load(); }
    // Waits until everything queued so far is written (or the capture failed).
    void waitUntilWritten();

private:
    struct Item
    {
        enum class Kind { Connection, Record, Overflow };
        Kind kind = Kind::Record;
        CaptureConnection connection;
        CaptureRecord record;
    };
    using Writer = BackgroundFileWriter<Item>;

    // Creates (or empties) the capture file: its descriptor, or -1 with errno set.
    static int createFile(const QString &path);

    void enqueue(Item item, qint64 bytes);
    // On the writer's thread.
    FileWriteError encode(const Item &item);
    FileWriteError writeBlocks();
    void fail(const FileWriteError &error);

    QString m_path;
    int m_fd = -1;
    std::atomic<bool> m_failed{false};
    std::atomic<qint64> m_written{0};
    std::mutex m_handlerMutex;
    std::function<void(const QString &)> m_onFailure;
    // The writer's thread only.
    PcapngEncoder m_encoder;
    QByteArray m_blocks; // encoded, not yet handed to the system
    qint64 m_recordsInBlocks = 0;
    qint64 m_goodSize = 0; // the file's length up to its last whole block
    std::unique_ptr<Writer> m_writer; // one per open file
};
