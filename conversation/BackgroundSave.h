#pragma once

#include "conversation/SaveJob.h"
#include "session/Recording.h"

#include <QByteArray>
#include <QSaveFile>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace conversation {

// One part of a background save: what the window's thread hands over. The bytes of a chunk are
// read on the writer's thread, from the store's files, so the window's thread never reads them.
struct SavePieceData
{
    virtual ~SavePieceData() = default;
};

struct SavePiece
{
    std::optional<session::ChunkBytes> source;
    qint64 length = 0;   // of the source's bytes, for the bound on what waits
    qint64 position = 0; // progress once this piece is written
    std::unique_ptr<SavePieceData> data; // the format's own
};

// Hands out the pieces, in order, on the window's thread: a few at a time, so that each call
// is short. produce() adds at most atMost pieces, stops once they hold bytes bytes or more,
// and returns false once it has handed out the last one.
class SaveSource
{
public:
    virtual ~SaveSource() = default;
    virtual bool produce(std::vector<SavePiece> &into, qsizetype atMost, qint64 bytes) = 0;
    virtual qint64 total() const = 0;
};

// Turns pieces into file bytes on the writer's thread.
class SaveFormat
{
public:
    virtual ~SaveFormat() = default;
    virtual void begin(QByteArray &) {}
    // bytes holds the piece's source bytes (empty without a source).
    virtual void add(QByteArray &out, const SavePiece &piece, const QByteArray &bytes) = 0;
};

// A save that writes on a thread of its own, streaming a chunk at a time from the recording's
// files. The window's thread only walks the recording's records and hands over where each
// chunk's bytes lie; at most kQueueBytes of chunk bytes (and kQueuePieces pieces) wait between
// the two, and the writer holds one chunk and one block of output, so its memory does not grow
// with the recording.
class BackgroundSave final : public SaveJob
{
public:
    static constexpr qint64 kQueueBytes = qint64(32) << 20;
    static constexpr qsizetype kQueuePieces = 65536;
    static constexpr qsizetype kWriteBytes = qsizetype(4) << 20;
    // The longest step() works, whatever it is given.
    static constexpr int kSliceMs = 4;

    BackgroundSave(const QString &path, std::unique_ptr<SaveSource> source, std::unique_ptr<SaveFormat> format);
    ~BackgroundSave() override;
    BackgroundSave(const BackgroundSave &) = delete;
    BackgroundSave &operator=(const BackgroundSave &) = delete;

    State step(int milliseconds) override;
    void cancel() override;
    State state() const override { return m_state.load(); }
    const QString &path() const override { return m_path; }
    const QString &error() const override { return m_error; }
    qint64 done() const override { return m_done.load(); }
    qint64 total() const override { return m_total; }
    qint64 bytesWritten() const override { return m_written.load(); }

    QString doneMessage() const override { return m_doneMessage.isEmpty() ? SaveJob::doneMessage() : m_doneMessage; }
    QString failureMessage() const override;
    void setDoneMessage(const QString &message) { m_doneMessage = message; }
    // The failure is said as prefix, then why.
    void setFailurePrefix(const QString &prefix) { m_failurePrefix = prefix; }

private:
    void write();
    bool flush(QByteArray &out);
    void finishWriter(State state, const QString &error = {});
    void stopWriter();

    const QString m_path;
    std::unique_ptr<SaveSource> m_source;
    std::unique_ptr<SaveFormat> m_format;
    QSaveFile m_file;
    const qint64 m_total;
    QString m_error;
    QString m_doneMessage;
    QString m_failurePrefix;
    bool m_produced = false;

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<SavePiece> m_queue; // under m_lock
    qint64 m_queuedBytes = 0;      // under m_lock
    bool m_inputEnded = false;     // under m_lock
    std::atomic<bool> m_cancelled{false};
    std::atomic<State> m_state{State::Running};
    std::atomic<qint64> m_done{0};
    std::atomic<qint64> m_written{0};
    std::thread m_writer;
};

} // namespace conversation
