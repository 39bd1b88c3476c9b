#pragma once

#include "conversation/TranscriptModel.h"

#include <QByteArray>
#include <QString>
#include <QThreadPool>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>

namespace conversation {

// What to look for: text (UTF-8; ASCII letters fold when not case sensitive) or hex bytes.
struct SearchPattern
{
    QByteArray bytes;
    bool caseSensitive = true;
    // Whether the event lines are searched too: they are text, so a text pattern is looked for
    // in them, hex bytes only in the traffic.
    bool inEvents = false;
    // Whether the chunks' header lines are searched too, as the view shows them: for text.
    bool inHeaders = false;

    static SearchPattern text(const QString &text, bool caseSensitive);
    // "de ad be ef", "deadbeef", "DE:AD"; nullopt when it is not whole bytes of hex digits.
    static std::optional<SearchPattern> hex(const QString &text);
};

// Finds one pattern in a run of bytes, forwards (the first match) or backwards (the last).
// It never changes once made, so the search's threads share one.
class PatternMatcher final
{
public:
    PatternMatcher(SearchPattern pattern, bool forwards);

    const QByteArray &bytes() const { return m_pattern.bytes; }
    const SearchPattern &pattern() const { return m_pattern; }
    // The first (forwards) or last match in bytes that starts within [lo, hi) of it, or -1.
    qint64 findIn(const QByteArray &bytes, qint64 lo, qint64 hi) const;

private:
    // The pattern's bytes [from, to) at p.
    bool equalAt(const char *p, qsizetype from, qsizetype to) const;

    SearchPattern m_pattern;
    bool m_forwards;
    // Horspool's shifts over folded bytes (ASCII letters to lower case unless case sensitive),
    // so a search without case skips as far as one with it: forwards keyed on the byte under
    // the pattern's last, backwards on the byte under its first.
    std::array<quint8, 256> m_fold{};
    std::array<qsizetype, 256> m_shift{};
};

// Finds a pattern in the chunks of a transcript's view, forwards or backwards from an entry,
// a slice at a time so that the window never waits for a gigabyte. A match may start in one
// chunk and end in a later one of the same stream (connection and direction).
//
// The chunks are read and searched on threads of the search's own, a batch of them per task,
// several batches at once; the window's thread only hands out the batches (where each chunk's
// bytes lie, taken from the model, which is not shared) and takes the results in order,
// joining each chunk's first and last bytes with its neighbours' for the matches across seams.
// The chunks never change, so nothing is copied but the few bytes at each seam.
class TranscriptSearch final
{
public:
    enum class State { Running, Found, NotFound };

    // A batch ends at this many bytes of chunks (or 4096 entries).
    static constexpr qint64 kBatchBytes = 4 * 1024 * 1024;

    // Searches the view's chunks (and event lines, when the pattern says so) from entry on
    // (forwards: matches that start in entry at or after startOffset, backwards: that start
    // before it). startOffset is a stream offset, or for an event an offset in its text.
    TranscriptSearch(const TranscriptModel &model, SearchPattern pattern, bool forwards, qint64 entry,
                     qint64 startOffset, qint64 batchBytes = kBatchBytes);
    // Stops the search's threads and waits for them.
    ~TranscriptSearch();
    TranscriptSearch(const TranscriptSearch &) = delete;
    TranscriptSearch &operator=(const TranscriptSearch &) = delete;

    // Ends the walk at entry (inclusive), before the first step: a search that went round the
    // end needs to come back only to where the first one started.
    void stopAt(qint64 entry);
    // Bounds the matches in the start entry's header line, in offsets of its UTF-8: forwards,
    // those that start at or after offset; backwards, before it. Without it the whole line is
    // searched. Before the first step.
    void setHeaderStart(qint64 offset) { m_headerStart = offset; }

    // Goes on for about budgetMs, waiting no longer than that for the search's threads (so a
    // step may end before a batch is taken); returns the state afterwards.
    State step(int budgetMs);
    State state() const { return m_state; }
    // Entries looked at, of those there are to look at.
    qint64 done() const { return m_done; }
    qint64 total() const { return m_total; }
    // A match in the traffic; for one in an event line or a header line, from and to are
    // offsets in the UTF-8 of its text (TranscriptModel::eventText, headerText).
    const StreamRange &match() const { return m_match; }
    bool matchIsEvent() const { return m_matchIsEvent; }
    // In a header line: match() names the chunk's stream, from and to are in the line.
    bool matchIsHeader() const { return m_matchIsHeader; }
    // The entry the match starts in.
    qint64 matchEntry() const { return m_matchEntry; }

private:
    using StreamKey = std::pair<quint32, int>;
    struct Batch;
    struct Shared;

    static StreamKey streamOf(const session::ChunkRecord &chunk);
    // On a search thread: reads and searches each chunk of the batch.
    static void search(Batch &batch, const PatternMatcher &matcher, Shared &shared);
    // Hands out batches until enough are being searched or there are no entries left.
    void handOut();
    std::shared_ptr<Batch> nextBatch();
    // Takes a searched batch's results in walk order; true when it holds the match.
    bool take(const Batch &batch);

    const TranscriptModel &m_model;
    const std::shared_ptr<const PatternMatcher> m_matcher;
    const bool m_forwards;
    const qint64 m_batchBytes;
    qint64 m_next;
    qint64 m_startOffset;
    StreamKey m_startStream{0, -1};
    qint64 m_done = 0;
    qint64 m_total = 0;
    State m_state = State::Running;
    StreamRange m_match;
    qint64 m_matchEntry = -1;
    bool m_matchIsEvent = false;
    bool m_matchIsHeader = false;
    // Whether header lines are searched (a text pattern in a view that shows them), and the
    // bound in the start entry's one: none yet.
    bool m_inHeaders = false;
    std::optional<qint64> m_headerStart;
    // The peers the headers name, taken once per connection: forming them is formatting.
    TranscriptModel::PeerTexts m_peers;
    // The entry the search started in; for an event, startOffset bounds its matches alone.
    const qint64 m_startEntry;
    qint64 m_stopEntry = -1; // none
    // Per stream: forwards, the last bytes of the previous chunk (a match may begin there);
    // backwards, the first bytes of the chunk after (a match may end there).
    std::map<StreamKey, QByteArray> m_carry;
    // Handed out, in walk order.
    std::deque<std::shared_ptr<Batch>> m_batches;
    std::shared_ptr<Shared> m_shared;
    QThreadPool m_threads;
};

} // namespace conversation
