#pragma once

#include "conversation/TranscriptHeader.h"
#include "replay/Turns.h"
#include "session/Recording.h"
#include "text/ByteDisplay.h"

#include <QString>

#include <map>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

class QIODevice;

namespace conversation {

enum class ViewMode { Text, Hex, Raw };

// One bit per session::Direction.
using DirectionMask = quint8;
inline constexpr DirectionMask kAllDirections = 0x0F;
constexpr DirectionMask maskOf(session::Direction direction) { return DirectionMask(1u << int(direction)); }

// Where in the transcript: an entry (a chunk or an event) and a row inside it.
struct RowPos
{
    qint64 entry = 0;
    qint64 row = 0;
    friend bool operator==(const RowPos &, const RowPos &) = default;
    friend auto operator<=>(const RowPos &, const RowPos &) = default;
};

// A run of bytes of one direction's stream of one connection.
struct StreamRange
{
    quint32 connection = 0;
    session::Direction direction = session::Direction::ClientToRelay;
    qint64 from = 0; // stream offsets
    qint64 to = 0;
    bool isEmpty() const { return to <= from; }
};

struct Row
{
    enum class Kind { Event, Header, Data };
    Kind kind = Kind::Data;
    session::Direction direction = session::Direction::ClientToRelay;
    QString text;
    // Characters that stand for control bytes or invalid UTF-8: first character, count.
    std::vector<std::pair<int, int>> faintRuns;
    // Data rows: the stream bytes the row shows.
    StreamRange bytes;
    // Text data rows: where each cell starts in bytes (from bytes.from) and in characters,
    // with one entry more for the end.
    std::vector<int> cellBytes;
    std::vector<int> cellChars;
};

// The transcript of a recording as rows, without any widget: the chunks and events in the
// order they happened, filtered by connection, direction and kind, each chunk under a header
// line. Rows are made only for the entries asked for, so a gigabyte is never laid out at once:
// hex rows are counted by arithmetic, text rows by scanning only the chunk that is shown.
class TranscriptModel final
{
public:
    // A data row of text shows at most this many bytes; longer lines continue on the next row.
    static constexpr int kTextRowBytes = 128;
    static constexpr int kHexRowBytes = 16;

    explicit TranscriptModel(const session::Recording &recording);
    ~TranscriptModel();

    // Reads another recording from now on (a live one, or one opened from a file): the same
    // views over its chunks, which stay where that recording keeps them.
    void setRecording(const session::Recording &recording);
    const session::Recording &recording() const { return *m_recording; }

    // 0 shows every connection.
    void setConnection(quint32 connection);
    void setDirections(DirectionMask directions);
    void setEventsShown(bool shown);
    void setMode(ViewMode mode);
    // Each chunk's header names the turn of its connection's conversation it belongs to.
    void setTurnsShown(bool shown);
    bool turnsShown() const { return m_turnsShown; }
    // The turn of a chunk's entry (1, 2, ...), 0 while turns are not shown.
    int turnOf(qint64 entry) const;
    // How control bytes show in text rows: as pictures, or as names for fonts without them.
    void setSymbols(ByteDisplay::Symbols symbols) { m_symbols = symbols; }
    quint32 connection() const { return m_connection; }
    DirectionMask directions() const { return m_directions; }
    bool eventsShown() const { return m_eventsShown; }
    ViewMode mode() const { return m_mode; }
    ByteDisplay::Symbols symbols() const { return m_symbols; }

    // Takes in what was recorded since the last call; returns the number of entries added.
    qint64 sync();
    // Takes out the entries of chunks whose bytes were dropped for the disk budget since the
    // last call, one marker standing for them all; returns by how many entries the ones kept
    // moved towards the start, for a view to follow them. A model made afresh has done so.
    qint64 forgetDroppedChunks();
    // The recording was cleared: starts again from what it holds now.
    void reset();

    qint64 entryCount() const { return qint64(m_entries.size()); }
    // The characters of the longest event line taken in (a handshake's certificates make
    // lines of several hundred), so that a view can scroll to their ends.
    qsizetype widestEventChars() const { return m_widestEvent; }
    // Events, and the line that stands where chunks were dropped for the disk budget, which
    // shows as an event does.
    bool isEvent(qint64 entry) const { return m_entries[size_t(entry)] < 0; }
    bool isDroppedMarker(qint64 entry) const { return m_entries[size_t(entry)] == kDroppedMarker; }
    // What a find or a save says when older chunks were dropped: "Searched from 12:03:04.123456;
    // older traffic was dropped", with the time of the oldest chunk kept. Empty while none was.
    QString droppedNote(const QString &done = QStringLiteral("Searched")) const;
    // The recording's chunk or event index of an entry.
    qint64 chunkIndex(qint64 entry) const { return m_entries[size_t(entry)]; }
    qint64 eventIndex(qint64 entry) const { return -m_entries[size_t(entry)] - 1; }
    session::ChunkRecord chunkOf(qint64 entry) const;
    // The bytes of a chunk's entry, read from where the recording keeps them.
    QByteArray bytesOf(qint64 entry) const;
    // Where its bytes are, for reading them on another thread.
    session::ChunkBytes bytesSource(qint64 entry) const;
    session::Microseconds timeOf(qint64 entry) const;

    qint64 rowCount(qint64 entry) const;
    Row row(qint64 entry, qint64 row) const;

    bool isValid(const RowPos &pos) const;
    // The next and previous row, across entries; false at either end.
    bool next(RowPos &pos) const;
    bool previous(RowPos &pos) const;
    RowPos lastRow() const;

    // The first entry at or after the time; entryCount() when none is.
    qint64 entryAtTime(session::Microseconds time) const;
    // The row that shows the stream byte at offset, or of the nearest chunk after it; false
    // when the stream has no byte there in this view.
    bool rowAtOffset(quint32 connection, session::Direction direction, qint64 offset, RowPos &pos) const;
    // The row that shows the first byte of a range.
    bool rowOf(const StreamRange &range, RowPos &pos) const;

    // The character ranges of row that show stream bytes [range.from, range.to).
    std::vector<std::pair<int, int>> charRanges(const Row &row, const StreamRange &range) const;

    // A row as a saved transcript has it (UTF-8, no line break): data rows of the text and raw
    // views escaped (TranscriptEscape), so every byte reads back; other rows as shown.
    QByteArray fileLine(qint64 entry, qint64 row) const;
    // Writes every row of the view, one fileLine per line (LF). Returns false on a write error.
    bool writeTranscript(QIODevice &out) const;
    // The rows of one entry as writeTranscript writes them.
    QByteArray entryText(qint64 entry) const;
    // Writes one direction of one connection exactly as it travelled.
    static bool writeStream(const session::Recording &recording, quint32 connection, session::Direction direction,
                            QIODevice &out);

    // Whether chunks show under a header line in the current mode (every mode but raw).
    bool showsHeaders() const { return hasHeader(); }
    // The connections' peers as headers name them, kept by a caller that asks for many lines.
    using PeerTexts = std::map<quint32, std::optional<QString>>;
    // What a chunk's header line says, gathered here alone so that the view and find can never
    // differ; peers, when given, keeps each connection's peer between calls. And the line
    // (headerLine of those facts).
    HeaderFacts headerFacts(qint64 entry, PeerTexts *peers = nullptr) const;
    QString headerText(qint64 entry) const;
    // The time of the chunk shown before entry; none when it is the first one shown.
    std::optional<session::Microseconds> previousChunkTime(qint64 entry) const;
    // A connection's peer as its headers name it: none while one connection alone is shown.
    std::optional<QString> shownPeer(quint32 connection) const;
    QString eventText(qint64 entry) const;
    static QString timeText(session::Microseconds time);

private:
    static constexpr qint64 kDroppedMarker = std::numeric_limits<qint64>::min();

    bool accepts(const session::ChunkRecord &chunk) const;
    bool accepts(const session::EventRecord &event) const;
    bool hasHeader() const { return m_mode != ViewMode::Raw; }
    const std::vector<int> &textRowStarts(qint64 entry) const;
    void rebuild();

    const session::Recording *m_recording;
    quint32 m_connection = 0;
    DirectionMask m_directions = kAllDirections;
    bool m_eventsShown = true;
    ViewMode m_mode = ViewMode::Text;
    bool m_turnsShown = false;
    ByteDisplay::Symbols m_symbols = ByteDisplay::Symbols::Pictures;

    // A chunk index (>= 0) or an event index (-1 - index), in the order they happened.
    std::vector<qint64> m_entries;
    size_t m_nextChunk = 0;
    size_t m_nextEvent = 0;
    qsizetype m_widestEvent = 0;
    // While turns are shown: the turn of each entry (0 for an event), and the count so far.
    std::vector<qint32> m_turns;
    replay::TurnCounter m_turnCounter;
    size_t m_droppedSeen = 0;
    mutable std::unordered_map<qint64, std::vector<int>> m_textRows;
    // For the rows' times: the zone's offset is looked up once a quarter of an hour.
    mutable LocalTimeOfDay m_times;
};

} // namespace conversation
