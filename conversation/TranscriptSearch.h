#pragma once

#include "conversation/TranscriptModel.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <map>
#include <optional>

namespace conversation {

// What to look for: text (UTF-8; ASCII letters fold when not case sensitive) or hex bytes.
struct SearchPattern
{
    QByteArray bytes;
    bool caseSensitive = true;

    static SearchPattern text(const QString &text, bool caseSensitive);
    // "de ad be ef", "deadbeef", "DE:AD"; nullopt when it is not whole bytes of hex digits.
    static std::optional<SearchPattern> hex(const QString &text);
};

// Finds a pattern in the chunks of a transcript's view, forwards or backwards from an entry,
// a slice at a time so that the window never waits for a gigabyte. A match may start in one
// chunk and end in a later one of the same stream (connection and direction). The chunks are
// shared and never change, so nothing is copied but the few bytes that span two chunks.
class TranscriptSearch final
{
public:
    enum class State { Running, Found, NotFound };

    // Searches the view's chunks from entry on (forwards: matches that start in entry at or
    // after startOffset, backwards: that start before it). startOffset is a stream offset.
    TranscriptSearch(const TranscriptModel &model, SearchPattern pattern, bool forwards, qint64 entry,
                     qint64 startOffset);

    // Goes on for about budgetMs; returns the state afterwards.
    State step(int budgetMs);
    State state() const { return m_state; }
    // Entries looked at, of those there are to look at.
    qint64 done() const { return m_done; }
    qint64 total() const { return m_total; }
    const StreamRange &match() const { return m_match; }
    // The entry the match starts in.
    qint64 matchEntry() const { return m_matchEntry; }

private:
    // The pattern's bytes from its second on at p (the first was compared already).
    bool restEqualAt(const char *p, qsizetype from, qsizetype to) const;
    // The first (or last) match in window that starts within [lo, hi) of it.
    qint64 findIn(const QByteArray &window, qint64 lo, qint64 hi) const;
    bool sameStreamAsStart(const session::ChunkRecord &chunk) const;
    bool searchForwards(qint64 entry);
    bool searchBackwards(qint64 entry);

    const TranscriptModel &m_model;
    SearchPattern m_pattern;
    bool m_forwards;
    qint64 m_next;
    qint64 m_startOffset;
    std::pair<quint32, int> m_startStream{0, -1};
    qint64 m_done = 0;
    qint64 m_total = 0;
    State m_state = State::Running;
    StreamRange m_match;
    qint64 m_matchEntry = -1;
    // Per stream: forwards, the last bytes of the previous chunk (a match may begin there);
    // backwards, the first bytes of the chunk after (a match may end there).
    std::map<std::pair<quint32, int>, QByteArray> m_carry;
    // The chunk being searched, read into the same memory each time.
    QByteArray m_chunkBytes;
    // Horspool's shifts over folded bytes (ASCII letters to lower case unless case sensitive),
    // so a search without case skips as far as one with it: forwards keyed on the byte under
    // the pattern's last, backwards on the byte under its first.
    std::array<quint8, 256> m_fold{};
    std::array<qsizetype, 256> m_shiftForwards{};
    std::array<qsizetype, 256> m_shiftBackwards{};
};

} // namespace conversation
