/*
 * Turns a recording's chunks and events into one filtered list of entries, and each entry into
 * rows built when asked for. The list holds plain numbers: a chunk's index, a negative code for an
 * event, or a marker for dropped chunks. Two cursors remember how far the recording has been taken
 * in, so sync() appends just what is new, while a changed filter starts over through rebuild(). On
 * a fresh start, forgetDroppedChunks() has to run before sync(), which would otherwise list chunks
 * already dropped. Row text, saved lines, stepping and offset lookups share the same row
 * boundaries.
 */
#include "conversation/TranscriptModel.h"

#include "conversation/TranscriptEscape.h"
#include "conversation/TranscriptHeader.h"
#include "store/DiskBudget.h"
#include "text/ByteDisplay.h"

#include <QDateTime>
#include <QIODevice>

#include <algorithm>
#include <cstring>

namespace conversation {

using session::ChunkRecord;
using session::Direction;
using session::EventRecord;
using session::Microseconds;

namespace {

// The hex dump's columns: "00000010  de ad be ef ...  de ad  |....|"
constexpr int kHexOffsetDigits = 8;
constexpr int kHexFirstByte = kHexOffsetDigits + 2;
// Three columns per byte, and one more from the ninth byte on for the gap: byte 0 is at 10, byte 7
// at 31, byte 8 at 35.
constexpr int hexColumn(int i) { return kHexFirstByte + 3 * i + (i >= 8 ? 1 : 0); }
// The hex part ends at column 59, so the characters start at 60.
constexpr int kHexPrintable = hexColumn(16) + 1;

} // namespace

TranscriptModel::TranscriptModel(const session::Recording &recording)
    : m_recording(&recording)
{
    forgetDroppedChunks();
    sync();
}

// Keeps the address alone, so the recording has to outlive its use here. Passing the same one
// again does nothing; reset() is the way to reread it.
void TranscriptModel::setRecording(const session::Recording &recording)
{
    if (&recording == m_recording)
        return;
    m_recording = &recording;
    rebuild();
}

void TranscriptModel::setTurnsShown(bool shown)
{
    if (shown == m_turnsShown)
        return;
    m_turnsShown = shown;
    rebuild();
}

// The entry is checked against m_turns, not m_entries, because m_turns is empty while turns are
// off.
int TranscriptModel::turnOf(qint64 entry) const
{
    return m_turnsShown && size_t(entry) < m_turns.size() ? m_turns[size_t(entry)] : 0;
}

TranscriptModel::~TranscriptModel() = default;

void TranscriptModel::setConnection(quint32 connection)
{
    if (connection == m_connection)
        return;
    m_connection = connection;
    rebuild();
}

void TranscriptModel::setDirections(DirectionMask directions)
{
    if (directions == m_directions)
        return;
    m_directions = directions;
    rebuild();
}

void TranscriptModel::setEventsShown(bool shown)
{
    if (shown == m_eventsShown)
        return;
    m_eventsShown = shown;
    rebuild();
}

// Needs no rebuild, since the entries are the same in every mode. Their row counts are not, so a
// RowPos taken before the change may point elsewhere or nowhere.
void TranscriptModel::setMode(ViewMode mode)
{
    m_mode = mode;
}

void TranscriptModel::reset()
{
    rebuild();
}

void TranscriptModel::rebuild()
{
    m_entries.clear();
    m_entries.shrink_to_fit();
    m_textRows.clear();
    m_turns.clear();
    m_turns.shrink_to_fit();
    // The counter restarts with the chunks, or they would be counted a second time when sync()
    // reads them again.
    m_turnCounter.clear();
    m_nextChunk = 0;
    m_nextEvent = 0;
    m_widestEvent = 0;
    // Must be zeroed before the call below, which returns early unless the dropped count exceeds
    // it, and the new list would then lack its marker.
    m_droppedSeen = 0;
    forgetDroppedChunks();
    sync();
}

// Replaces the front of the list with the events worth keeping and one marker. With entries [chunk
// 0, chunk 1, event, chunk 2, chunk 3], three chunks dropped and the event recorded after two
// chunks, the scan stops at first = 4, kept becomes [event, marker], and the list ends as [event,
// marker, chunk 3]. The result is 4 - 2 = 2, the distance chunk 3 moved.
qint64 TranscriptModel::forgetDroppedChunks()
{
    const size_t dropped = m_recording->droppedChunks();
    if (dropped <= m_droppedSeen)
        return 0;
    m_droppedSeen = dropped;
    const auto &events = m_recording->events();
    // The entries before the first one kept: events, which stay, dropped chunks and the marker.
    std::vector<qint64> kept;
    size_t first = 0;
    for (; first < m_entries.size(); ++first) {
        const qint64 entry = m_entries[first];
        // Tested before the event decoding below: the marker is the lowest qint64, and negating it
        // would overflow. Skipping the old marker also keeps it from being listed twice.
        if (entry == kDroppedMarker)
            continue;
        if (entry >= 0) {
            if (size_t(entry) >= dropped)
                break;
            m_textRows.erase(entry);
            continue;
        }
        // An event recorded once all the dropped chunks had passed belongs after the marker, as
        // does everything behind it.
        if (size_t(events[size_t(-entry - 1)].chunksBefore) >= dropped)
            break;
        kept.push_back(entry);
    }
    // Chunks not taken in yet are skipped, and the events before them placed before the mark.
    if (m_nextChunk < dropped) {
        m_nextChunk = dropped;
        // Strictly less, unlike the test in sync(): an event with chunksBefore equal to dropped
        // comes after the marker and is left for sync() to take in.
        while (m_nextEvent < events.size() && size_t(events[m_nextEvent].chunksBefore) < dropped) {
            if (accepts(events[m_nextEvent]))
                kept.push_back(-qint64(m_nextEvent) - 1);
            ++m_nextEvent;
        }
    }
    // Goes last, so that it stands directly before the first entry that survived.
    kept.push_back(kDroppedMarker);
    m_entries.erase(m_entries.begin(), m_entries.begin() + qsizetype(first));
    m_entries.insert(m_entries.begin(), kept.begin(), kept.end());
    if (m_turnsShown) {
        // The turns run beside the entries; events and the marker have none.
        m_turns.erase(m_turns.begin(), m_turns.begin() + qsizetype(std::min(first, m_turns.size())));
        m_turns.insert(m_turns.begin(), kept.size(), 0);
    }
    // Negative when more was put in than taken out: a list that just gains the marker gives -1.
    return qint64(first) - qint64(kept.size());
}

QString TranscriptModel::droppedNote(const QString &done) const
{
    if (m_recording->droppedChunks() == 0)
        return {};
    const auto &chunks = m_recording->chunks();
    const size_t first = m_recording->droppedChunks();
    // The dropped count doubles as the index of the oldest chunk kept. When no chunk is left, the
    // end of the dropped stretch serves instead.
    const QString from = first < chunks.size() ? timeText(chunks[first].time) : timeText(m_recording->droppedUntil());
    return QStringLiteral("%1 from %2; older traffic was dropped").arg(done, from);
}

bool TranscriptModel::accepts(const ChunkRecord &chunk) const
{
    return (m_directions & maskOf(chunk.dir())) && (m_connection == 0 || chunk.connection == m_connection);
}

// The direction mask is not consulted, so events stay visible even when every direction is
// switched off.
bool TranscriptModel::accepts(const EventRecord &event) const
{
    return m_eventsShown && (m_connection == 0 || event.connection == m_connection);
}

// Merges the two lists by each event's chunksBefore: with chunks 0 and 1 and an event whose
// chunksBefore is 1, the entries become 0, -1, 1. The cursors move past records the filters reject
// too, which is why changing a filter needs a rebuild.
qint64 TranscriptModel::sync()
{
    const auto &chunks = m_recording->chunks();
    const auto &events = m_recording->events();
    const size_t before = m_entries.size();
    const auto takeEventsUpTo = [&](size_t chunk) {
        while (m_nextEvent < events.size() && size_t(events[m_nextEvent].chunksBefore) <= chunk) {
            if (accepts(events[m_nextEvent])) {
                m_entries.push_back(-qint64(m_nextEvent) - 1);
                // Measured after the push, because eventText() takes the position of an entry
                // already in the list.
                m_widestEvent = std::max(m_widestEvent, eventText(qint64(m_entries.size()) - 1).size());
                if (m_turnsShown)
                    m_turns.push_back(0);
            }
            ++m_nextEvent;
        }
    };
    for (; m_nextChunk < chunks.size(); ++m_nextChunk) {
        takeEventsUpTo(m_nextChunk);
        const ChunkRecord chunk = chunks[m_nextChunk];
        // Every chunk counts for its connection's turns, shown or not.
        const int turn = m_turnsShown ? m_turnCounter.add(chunk) : 0;
        if (accepts(chunk)) {
            m_entries.push_back(qint64(m_nextChunk));
            if (m_turnsShown)
                m_turns.push_back(turn);
        }
    }
    // Events recorded after the last chunk have chunksBefore equal to the chunk count, which the
    // loop above does not reach.
    takeEventsUpTo(chunks.size());
    return qint64(m_entries.size() - before);
}

// For chunk entries alone: an event's negative number would become a huge index.
ChunkRecord TranscriptModel::chunkOf(qint64 entry) const
{
    return m_recording->chunks()[size_t(chunkIndex(entry))];
}

QByteArray TranscriptModel::bytesOf(qint64 entry) const
{
    return m_recording->bytesOf(chunkOf(entry));
}

session::ChunkBytes TranscriptModel::bytesSource(qint64 entry) const
{
    return m_recording->bytesSource(chunkOf(entry));
}

Microseconds TranscriptModel::timeOf(qint64 entry) const
{
    // The marker also counts as an event but has no event index, so it is handled first.
    if (isDroppedMarker(entry))
        return m_recording->droppedUntil();
    return isEvent(entry) ? m_recording->events()[size_t(eventIndex(entry))].time : chunkOf(entry).time;
}

// Finds where each text row begins within the chunk. A line feed ends its row and belongs to it:
// "ab\ncd" gives 0 and 3, while "ab\n" gives just 0, with no empty row after it. An empty chunk
// has no starts. The returned reference lasts until the cache drops that chunk, which a later call
// for another chunk can cause.
const std::vector<int> &TranscriptModel::textRowStarts(qint64 entry) const
{
    // Cached by chunk index, which stays the same when entries shift after a drop.
    const qint64 index = chunkIndex(entry);
    if (const auto it = m_textRows.find(index); it != m_textRows.end())
        return it->second;
    // Emptying the whole cache at 512 chunks bounds its memory; what is needed again is rescanned.
    if (m_textRows.size() >= 512)
        m_textRows.clear();
    const QByteArray data = bytesOf(entry);
    const char *p = data.constData();
    const int size = int(data.size());
    std::vector<int> starts;
    int pos = 0;
    while (pos < size) {
        starts.push_back(pos);
        const int limit = std::min(size, pos + kTextRowBytes);
        const void *lf = std::memchr(p + pos, '\n', size_t(limit - pos));
        if (lf) {
            pos = int(static_cast<const char *>(lf) - p) + 1;
            continue;
        }
        if (limit == size)
            break;
        // Cut at the last cell boundary within the row, so a character is never split.
        int at = pos;
        while (at < limit) {
            // Given all the bytes left, not just those up to the limit, so a character crossing
            // the limit is measured whole. A three-byte cell at byte 127 of a row would end at
            // 130, past 128, so the row stops at 127 and the next begins with that cell.
            const int length = ByteDisplay::cellLength(p + at, size - at);
            if (at + length > limit)
                break;
            at += length;
        }
        // If even the first cell is longer than a row, it is cut at the limit; otherwise pos would
        // stay put and the loop would not end.
        pos = at > pos ? at : limit;
    }
    return m_textRows.emplace(index, std::move(starts)).first->second;
}

qint64 TranscriptModel::rowCount(qint64 entry) const
{
    if (isEvent(entry))
        return 1;
    const qint64 header = hasHeader() ? 1 : 0;
    // Rounds up: 42 bytes make (42 + 15) / 16 = 3 rows, plus the header.
    if (m_mode == ViewMode::Hex)
        return header + (chunkOf(entry).size() + kHexRowBytes - 1) / kHexRowBytes;
    return header + qint64(textRowStarts(entry).size());
}

// Static, so it starts without a remembered zone offset on each call; code that forms many times
// should keep one LocalTimeOfDay, as m_times does.
QString TranscriptModel::timeText(Microseconds time)
{
    LocalTimeOfDay times;
    return times.text(time);
}

QString TranscriptModel::eventText(qint64 entry) const
{
    if (isDroppedMarker(entry))
        return QStringLiteral("** ") + DiskBudget::droppedText(m_recording->droppedBytes());
    const EventRecord &event = m_recording->events()[size_t(eventIndex(entry))];
    QString text = QStringLiteral("** ") + m_times.text(event.time) + QStringLiteral("  ") + event.text;
    // The reason is left out when the text already says it in any letter case: "Closed: Timeout"
    // with reason "timeout" stays as it is.
    if (!event.reason.isEmpty() && !event.text.contains(event.reason, Qt::CaseInsensitive))
        text += QStringLiteral(" (") + event.reason + u')';
    return text;
}

// Walks back over events and the marker to the nearest chunk that passed the filters, so a
// header's time difference is to the chunk seen above it, not to a hidden one.
std::optional<Microseconds> TranscriptModel::previousChunkTime(qint64 entry) const
{
    for (qint64 i = entry - 1; i >= 0; --i) {
        if (!isEvent(i))
            return chunkOf(i).time;
    }
    return std::nullopt;
}

std::optional<QString> TranscriptModel::shownPeer(quint32 connection) const
{
    if (m_connection != 0)
        return std::nullopt;
    if (const session::ConnectionRecord *c = m_recording->connection(connection))
        return c->peerText();
    return std::nullopt;
}

// A given peers map must not outlive a change of connection filter or recording, since the names
// stored in it depend on both.
HeaderFacts TranscriptModel::headerFacts(qint64 entry, PeerTexts *peers) const
{
    const ChunkRecord chunk = chunkOf(entry);
    HeaderFacts facts{chunk, previousChunkTime(entry), std::nullopt, turnOf(entry)};
    if (!peers) {
        facts.peer = shownPeer(chunk.connection);
        return facts;
    }
    auto known = peers->find(chunk.connection);
    // An absent peer is stored too, so it is not looked up again for each of that connection's
    // chunks.
    if (known == peers->end())
        known = peers->emplace(chunk.connection, shownPeer(chunk.connection)).first;
    facts.peer = known->second;
    return facts;
}

QString TranscriptModel::headerText(qint64 entry) const
{
    return headerLine(headerFacts(entry), m_times);
}

// Expects a rowIndex below rowCount(entry) for chunks; an event gives its single line whatever the
// index.
Row TranscriptModel::row(qint64 entry, qint64 rowIndex) const
{
    Row out;
    if (isEvent(entry)) {
        out.kind = Row::Kind::Event;
        out.text = eventText(entry);
        return out;
    }
    const ChunkRecord &chunk = chunkOf(entry);
    out.direction = chunk.dir();
    if (hasHeader()) {
        if (rowIndex == 0) {
            out.kind = Row::Kind::Header;
            out.text = headerText(entry);
            return out;
        }
        // From here on rowIndex counts data rows, as the row starts do.
        --rowIndex;
    }
    out.kind = Row::Kind::Data;
    out.bytes.connection = chunk.connection;
    out.bytes.direction = chunk.dir();
    if (m_mode == ViewMode::Hex) {
        const qint64 first = rowIndex * kHexRowBytes;
        // The last row may be short: row 2 of a 42-byte chunk starts at 32 and holds 10 bytes.
        const int count = int(std::min<qint64>(kHexRowBytes, chunk.size() - first));
        // Only the row's bytes are read: a chunk may lie in the store's file.
        const QByteArray rowBytes = m_recording->bytesOf(chunk, first, count);
        out.bytes.from = chunk.offset + first;
        out.bytes.to = out.bytes.from + count;
        static constexpr char kDigits[] = "0123456789abcdef";
        QString text = QStringLiteral("%1").arg(out.bytes.from, kHexOffsetDigits, 16, QLatin1Char('0'));
        // Filled with spaces to full width first, so each byte can be written straight into its
        // columns; the truncate below then cuts the unused end.
        text.resize(kHexPrintable + kHexRowBytes, u' ');
        for (int i = 0; i < count; ++i) {
            const auto byte = uchar(rowBytes[i]);
            text[hexColumn(i)] = QLatin1Char(kDigits[byte >> 4]);
            text[hexColumn(i) + 1] = QLatin1Char(kDigits[byte & 0x0F]);
            text[kHexPrintable + i] = byte >= 0x20 && byte < 0x7F ? QLatin1Char(char(byte)) : QLatin1Char('.');
        }
        text.truncate(kHexPrintable + count);
        out.text = std::move(text);
        return out;
    }
    const std::vector<int> &starts = textRowStarts(entry);
    const int start = starts[size_t(rowIndex)];
    // The last row has no following start and runs to the chunk's end.
    const int end = size_t(rowIndex) + 1 < starts.size() ? starts[size_t(rowIndex) + 1] : int(chunk.size());
    const QByteArray rowBytes = m_recording->bytesOf(chunk, start, end - start);
    ByteDisplay::LineText line = ByteDisplay::lineText(rowBytes.constData(), int(rowBytes.size()), m_symbols);
    out.bytes.from = chunk.offset + start;
    out.bytes.to = chunk.offset + end;
    out.text = std::move(line.text);
    out.faintRuns = std::move(line.faintRuns);
    out.cellBytes = std::move(line.cellBytes);
    out.cellChars = std::move(line.cellChars);
    return out;
}

// The row must have been made in the current mode, which decides how its columns are read. No
// overlap gives an empty list.
std::vector<std::pair<int, int>> TranscriptModel::charRanges(const Row &row, const StreamRange &range) const
{
    std::vector<std::pair<int, int>> out;
    if (row.kind != Row::Kind::Data || row.bytes.connection != range.connection
        || row.bytes.direction != range.direction)
        return out;
    const qint64 from = std::max(row.bytes.from, range.from);
    const qint64 to = std::min(row.bytes.to, range.to);
    if (from >= to)
        return out;
    const int a = int(from - row.bytes.from);
    const int b = int(to - row.bytes.from);
    if (m_mode == ViewMode::Hex) {
        // Runs to the last byte's second digit, without the space after it. For bytes 2 to 10 of a
        // row (a = 2, b = 11) this is column 16 for 27 characters, and the second range is column
        // 62 for 9.
        out.emplace_back(hexColumn(a), hexColumn(b - 1) + 2 - hexColumn(a));
        out.emplace_back(kHexPrintable + a, b - a);
        return out;
    }
    // Whole cells that hold any of the bytes.
    const auto cellAt = [&row](int byte) {
        // The last cell starting at or before the byte: with starts 0, 1, 4, 5, byte 2 lies in
        // cell 1.
        const auto it = std::upper_bound(row.cellBytes.begin(), row.cellBytes.end(), byte);
        return int(it - row.cellBytes.begin()) - 1;
    };
    const int firstCell = cellAt(a);
    const int lastCell = cellAt(b - 1);
    const int firstChar = row.cellChars[size_t(firstCell)];
    // The extra end entry in cellChars makes this index valid even for the row's last cell.
    const int endChar = row.cellChars[size_t(lastCell) + 1];
    // A line feed has no character; show it as a one-column mark at the end of the row.
    out.emplace_back(firstChar, std::max(1, endChar - firstChar));
    return out;
}

bool TranscriptModel::isValid(const RowPos &pos) const
{
    // The entry is checked first, as rowCount() reads the list without a bounds check.
    return pos.entry >= 0 && pos.entry < entryCount() && pos.row >= 0 && pos.row < rowCount(pos.entry);
}

// Expects a valid position, and leaves it untouched when there is no next row.
bool TranscriptModel::next(RowPos &pos) const
{
    if (pos.row + 1 < rowCount(pos.entry)) {
        ++pos.row;
        return true;
    }
    if (pos.entry + 1 >= entryCount())
        return false;
    pos = {pos.entry + 1, 0};
    return true;
}

bool TranscriptModel::previous(RowPos &pos) const
{
    if (pos.row > 0) {
        --pos.row;
        return true;
    }
    if (pos.entry <= 0)
        return false;
    pos.entry -= 1;
    pos.row = rowCount(pos.entry) - 1;
    return true;
}

RowPos TranscriptModel::lastRow() const
{
    // The default position (0, 0) is not valid in an empty list; isValid() tells it apart.
    if (m_entries.empty())
        return {};
    return {entryCount() - 1, rowCount(entryCount() - 1) - 1};
}

// A binary search, so it depends on entry times not decreasing along the list.
qint64 TranscriptModel::entryAtTime(Microseconds time) const
{
    qint64 low = 0;
    qint64 high = entryCount();
    while (low < high) {
        const qint64 mid = low + (high - low) / 2;
        if (timeOf(mid) < time)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// Takes the first listed chunk of the stream that ends after offset. If chunks covering 0-99 and
// 200-299 are shown, offset 150 skips the first and lands on the first data row of the second.
bool TranscriptModel::rowAtOffset(quint32 connection, Direction direction, qint64 offset, RowPos &pos) const
{
    for (qint64 entry = 0; entry < entryCount(); ++entry) {
        if (isEvent(entry))
            continue;
        const ChunkRecord &chunk = chunkOf(entry);
        if (chunk.connection != connection || chunk.dir() != direction || chunk.offset + chunk.size() <= offset)
            continue;
        // Negative when offset falls in a gap before the chunk, hence the clamp to its first byte.
        const qint64 inside = std::max<qint64>(0, offset - chunk.offset);
        const qint64 header = hasHeader() ? 1 : 0;
        if (m_mode == ViewMode::Hex) {
            pos = {entry, header + inside / kHexRowBytes};
        } else {
            const std::vector<int> &starts = textRowStarts(entry);
            // The row holding the byte is the one before the first start beyond it; with starts 0,
            // 128, 256, byte 130 is in data row 1.
            const auto it = std::upper_bound(starts.begin(), starts.end(), int(inside));
            pos = {entry, header + qint64(it - starts.begin()) - 1};
        }
        return true;
    }
    return false;
}

// The range's end plays no part, and a hidden first byte leads to the next chunk shown.
bool TranscriptModel::rowOf(const StreamRange &range, RowPos &pos) const
{
    return rowAtOffset(range.connection, range.direction, range.from, pos);
}

QByteArray TranscriptModel::fileLine(qint64 entry, qint64 rowIndex) const
{
    if (m_mode == ViewMode::Hex || isEvent(entry) || (hasHeader() && rowIndex == 0))
        return row(entry, rowIndex).text.toUtf8();
    const qint64 index = rowIndex - (hasHeader() ? 1 : 0);
    const std::vector<int> &starts = textRowStarts(entry);
    const ChunkRecord &chunk = chunkOf(entry);
    const int start = starts[size_t(index)];
    const int end = size_t(index) + 1 < starts.size() ? starts[size_t(index) + 1] : int(chunk.size());
    // Escapes the stored bytes, not the row's display text, in which control bytes have already
    // been replaced by symbols. The slice includes the row's line feed, if it has one.
    return TranscriptEscape::escaped(m_recording->bytesOf(chunk, start, end - start)).toUtf8();
}

QByteArray TranscriptModel::entryText(qint64 entry) const
{
    const qint64 rows = rowCount(entry);
    QByteArray block;
    for (qint64 r = 0; r < rows; ++r) {
        block += fileLine(entry, r);
        block += '\n';
    }
    return block;
}

// Holds one entry's text at a time, not the whole transcript. A short write counts as failure, and
// what was written before it stays in the device.
bool TranscriptModel::writeTranscript(QIODevice &out) const
{
    for (qint64 entry = 0; entry < entryCount(); ++entry) {
        const QByteArray block = entryText(entry);
        if (out.write(block) != block.size())
            return false;
    }
    return true;
}

// Independent of any model's filters, and stops at the first failure with the earlier chunks
// already written.
bool TranscriptModel::writeStream(const session::Recording &recording, quint32 connection, Direction direction,
                                  QIODevice &out)
{
    QByteArray bytes;
    const auto &chunks = recording.chunks();
    // What was dropped for the disk budget is not there to write.
    for (size_t i = recording.droppedChunks(); i < chunks.size(); ++i) {
        const ChunkRecord chunk = chunks[i];
        if (chunk.connection != connection || chunk.dir() != direction)
            continue;
        // One buffer serves all the chunks; its size is compared with the record's before writing,
        // so an incomplete read ends in false, not in a stream with a silent gap.
        recording.readPassing(chunk, bytes);
        if (bytes.size() != chunk.size() || out.write(bytes) != bytes.size())
            return false;
    }
    return true;
}

} // namespace conversation
