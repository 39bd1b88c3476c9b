/*
 * Runs a save on two threads joined by a bounded queue. step(), on the caller's thread, takes
 * pieces from the source and queues them; write(), on the writer's thread, reads their bytes,
 * formats them and writes blocks to a QSaveFile. The queue, its byte count and the end mark are
 * shared under m_lock, while progress and state are atomics. The writer sets the final state, and
 * step() or cancel() then joins it.
 */
#include "conversation/BackgroundSave.h"

#include <QElapsedTimer>
#include <QLocale>

namespace conversation {

QString SaveJob::doneMessage() const
{
    return QStringLiteral("Saved %1 bytes to %2").arg(QLocale::c().toString(bytesWritten()), path());
}

QString SaveJob::failureMessage() const
{
    return QStringLiteral("Could not save %1: %2").arg(path(), error());
}

// m_total is read from m_source, which is declared before it and so is already set. On a failed
// open no thread starts, and the first step() reports the failure.
BackgroundSave::BackgroundSave(const QString &path, std::unique_ptr<SaveSource> source, std::unique_ptr<SaveFormat> format)
    : m_path(path)
    , m_source(std::move(source))
    , m_format(std::move(format))
    , m_file(path)
    , m_total(m_source->total())
{
    // Opened here, so that a file that cannot be created is said at once.
    if (!m_file.open(QIODevice::WriteOnly)) {
        m_error = m_file.errorString();
        m_state = State::Failed;
        return;
    }
    m_writer = std::thread([this] { write(); });
}

// The writer uses this object's members, so it must be joined before they go. cancel() returns
// early once the state is final; stopWriter() covers that case.
BackgroundSave::~BackgroundSave()
{
    cancel();
    stopWriter();
}

QString BackgroundSave::failureMessage() const
{
    if (m_failurePrefix.isEmpty())
        return SaveJob::failureMessage();
    return m_failurePrefix + m_error;
}

SaveJob::State BackgroundSave::step(int milliseconds)
{
    const State now = m_state.load();
    if (now != State::Running) {
        stopWriter();
        return now;
    }
    if (m_produced)
        return now;
    // Handing over is cheap and the writer works meanwhile: a short slice keeps the window's
    // thread free for painting and input.
    milliseconds = std::min(milliseconds, kSliceMs);
    QElapsedTimer clock;
    clock.start();
    std::vector<SavePiece> pieces;
    do {
        qsizetype room = 0;
        qint64 byteRoom = 0;
        {
            std::lock_guard lock(m_lock);
            if (m_queuedBytes >= kQueueBytes || qsizetype(m_queue.size()) >= kQueuePieces)
                break; // the writer is behind; the next slice hands over more
            room = std::min<qsizetype>(1024, kQueuePieces - qsizetype(m_queue.size()));
            // At most 1 MiB is asked for at a time: with 31.5 MiB queued, byteRoom is 0.5 MiB. The
            // last piece may exceed it.
            byteRoom = std::min<qint64>(kQueueBytes - m_queuedBytes, qint64(1) << 20);
        }
        pieces.clear();
        const bool more = m_source->produce(pieces, room, byteRoom);
        {
            std::lock_guard lock(m_lock);
            for (SavePiece &piece : pieces) {
                m_queuedBytes += piece.length;
                m_queue.push_back(std::move(piece));
            }
            m_inputEnded = !more;
        }
        m_changed.notify_one();
        if (!more) {
            m_produced = true;
            break;
        }
    } while (clock.elapsed() < milliseconds);
    return m_state.load();
}

void BackgroundSave::cancel()
{
    // The writer may already be past its last look at m_cancelled, so the state after the join can
    // also be Done or Failed.
    if (m_state.load() != State::Running)
        return;
    {
        // Under the lock, so that the writer cannot miss it between its look and its wait.
        std::lock_guard lock(m_lock);
        m_cancelled = true;
    }
    m_changed.notify_one();
    stopWriter();
}

void BackgroundSave::stopWriter()
{
    if (m_writer.joinable())
        m_writer.join();
}

bool BackgroundSave::flush(QByteArray &out)
{
    if (out.isEmpty())
        return true;
    if (m_file.write(out) != out.size()) {
        finishWriter(State::Failed, m_file.errorString());
        return false;
    }
    m_written += out.size();
    out.truncate(0);
    return true;
}

// m_error is written before m_state, so a thread that sees Failed in m_state also sees its text.
void BackgroundSave::finishWriter(State state, const QString &error)
{
    if (state == State::Done && !m_file.commit()) {
        state = State::Failed;
        m_error = m_file.errorString();
    } else if (state != State::Done) {
        m_error = error;
        m_file.cancelWriting();
        m_file.commit(); // removes the temporary file
    }
    m_state = state;
}

// The writer's thread.
void BackgroundSave::write()
{
    QByteArray out;
    out.reserve(kWriteBytes + (qsizetype(1) << 20));
    m_format->begin(out);
    QByteArray bytes;
    for (;;) {
        SavePiece piece;
        {
            std::unique_lock lock(m_lock);
            m_changed.wait(lock, [this] { return m_cancelled.load() || !m_queue.empty() || m_inputEnded; });
            if (m_cancelled.load())
                break;
            if (m_queue.empty()) {
                // Every piece is written.
                lock.unlock();
                if (flush(out))
                    finishWriter(State::Done);
                return;
            }
            piece = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // truncate(0) keeps the allocated memory for the next chunk.
        bytes.truncate(0);
        if (piece.source) {
            piece.source->read(bytes);
            if (bytes.size() != piece.length) {
                finishWriter(State::Failed, QStringLiteral("the recording's bytes could not be read back"));
                return;
            }
        }
        m_format->add(out, piece, bytes);
        {
            std::lock_guard lock(m_lock);
            // Subtracted after the piece is formatted, so the chunk in the writer's hands still
            // counts against kQueueBytes. Nobody is notified: step() never waits, it looks again
            // at its next call.
            m_queuedBytes -= piece.length;
        }
        m_done = piece.position;
        // When flush() fails it has already set the final state, so the thread just ends.
        if (out.size() >= kWriteBytes && !flush(out))
            return;
    }
    finishWriter(State::Cancelled);
}

} // namespace conversation
