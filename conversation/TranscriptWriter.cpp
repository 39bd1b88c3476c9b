/*
 * Writes the rows of a recording to a file in slices, so that the caller's thread is never held
 * for the whole of it. The constructor sets up a model of the writer's own and opens the file;
 * step() is then called until the state is no longer Running. The place reached is kept between
 * steps as an entry and a row in it, and the file is committed only after the last entry.
 */
#include "conversation/TranscriptWriter.h"

#include <QElapsedTimer>

namespace conversation {

namespace {

// Entries are gathered into blocks of about this size before they go to the file.
constexpr qsizetype kBlockBytes = 1 << 20;

} // namespace

TranscriptWriter::TranscriptWriter(const session::Recording &recording, const TranscriptModel &view, ViewMode mode,
                                   const QString &path)
    : m_model(recording)
    , m_path(path)
    , m_file(path)
{
    // The view's filters are copied, but the mode is the caller's.
    m_model.setConnection(view.connection());
    m_model.setDirections(view.directions());
    m_model.setEventsShown(view.eventsShown());
    m_model.setSymbols(view.symbols());
    m_model.setTurnsShown(view.turnsShown());
    m_model.setMode(mode);
    m_model.sync();
    if (!m_file.open(QIODevice::WriteOnly))
        fail(m_file.errorString());
}

TranscriptWriter::State TranscriptWriter::step(int milliseconds)
{
    if (m_state != State::Running)
        return m_state;
    QElapsedTimer clock;
    clock.start();
    QByteArray block;
    const auto flush = [&] {
        if (m_file.write(block) != block.size()) {
            fail(m_file.errorString());
            return false;
        }
        m_bytes += block.size();
        block.truncate(0);
        return true;
    };
    // Row by row, so that one chunk of a hundred megabytes is sliced too.
    int sinceLook = 0;
    // m_rows below zero means the entry's rows are not counted yet.
    while (m_next < m_model.entryCount()) {
        if (m_rows < 0)
            m_rows = m_model.rowCount(m_next);
        if (m_row < m_rows) {
            block += m_model.fileLine(m_next, m_row++);
            block += '\n';
        }
        // Also passes over an entry without rows.
        if (m_row >= m_rows) {
            ++m_next;
            m_row = 0;
            m_rows = -1;
        }
        if (block.size() >= kBlockBytes && !flush())
            return m_state;
        // The clock is read every 64 rows, so even step(0) moves on.
        if (++sinceLook == 64) {
            sinceLook = 0;
            if (clock.elapsed() >= milliseconds)
                break;
        }
    }
    // The block ends with this call while m_next and m_row have moved past its rows: unwritten,
    // they would be lost.
    if (!block.isEmpty() && !flush())
        return m_state;
    if (m_next < m_model.entryCount())
        return m_state;
    if (!m_file.commit()) {
        fail(m_file.errorString());
        return m_state;
    }
    m_state = State::Done;
    return m_state;
}

void TranscriptWriter::cancel()
{
    if (m_state != State::Running)
        return;
    m_file.cancelWriting();
    m_file.commit(); // discards the temporary file
    m_state = State::Cancelled;
}

void TranscriptWriter::fail(const QString &reason)
{
    m_error = reason;
    m_file.cancelWriting();
    m_file.commit();
    m_state = State::Failed;
}

} // namespace conversation
