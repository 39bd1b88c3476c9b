#include "conversation/TranscriptSearch.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>

namespace conversation {

using session::ChunkRecord;

namespace {

char folded(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

} // namespace

SearchPattern SearchPattern::text(const QString &text, bool caseSensitive)
{
    SearchPattern pattern;
    pattern.bytes = text.toUtf8();
    pattern.caseSensitive = caseSensitive;
    pattern.inEvents = true;
    pattern.inHeaders = true;
    if (!caseSensitive)
        std::transform(pattern.bytes.begin(), pattern.bytes.end(), pattern.bytes.begin(), folded);
    return pattern;
}

std::optional<SearchPattern> SearchPattern::hex(const QString &text)
{
    QString digits = text;
    digits.remove(QRegularExpression(QStringLiteral("[\\s:,\\-]|0[xX]")));
    if (digits.isEmpty() || digits.size() % 2 != 0)
        return std::nullopt;
    for (const QChar c : digits) {
        if (!c.isDigit() && !(c.toLower() >= u'a' && c.toLower() <= u'f'))
            return std::nullopt;
    }
    SearchPattern pattern;
    pattern.bytes = QByteArray::fromHex(digits.toLatin1());
    return pattern;
}

PatternMatcher::PatternMatcher(SearchPattern pattern, bool forwards)
    : m_pattern(std::move(pattern))
    , m_forwards(forwards)
{
    for (int c = 0; c < 256; ++c)
        m_fold[size_t(c)] = quint8(m_pattern.caseSensitive ? char(c) : folded(char(c)));
    for (char &c : m_pattern.bytes)
        c = char(m_fold[quint8(c)]);
    const qsizetype n = m_pattern.bytes.size();
    const auto *bytes = reinterpret_cast<const quint8 *>(m_pattern.bytes.constData());
    m_shift.fill(n);
    if (forwards) {
        for (qsizetype i = 0; i + 1 < n; ++i)
            m_shift[bytes[i]] = n - 1 - i;
    } else {
        for (qsizetype i = n - 1; i >= 1; --i)
            m_shift[bytes[i]] = i;
    }
    // Keyed on the text's own bytes, so the walk looks up no fold.
    for (int c = 0; c < 256; ++c)
        m_shift[size_t(c)] = m_shift[m_fold[size_t(c)]];
}

bool PatternMatcher::equalAt(const char *p, qsizetype from, qsizetype to) const
{
    const char *q = m_pattern.bytes.constData();
    if (m_pattern.caseSensitive)
        return std::memcmp(p + from, q + from, size_t(to - from)) == 0;
    for (qsizetype i = from; i < to; ++i) {
        if (m_fold[quint8(p[i])] != quint8(q[i]))
            return false;
    }
    return true;
}

qint64 PatternMatcher::findIn(const QByteArray &bytes, qint64 lo, qint64 hi) const
{
    const qsizetype n = m_pattern.bytes.size();
    const char *p = bytes.constData();
    hi = std::min<qint64>(hi, bytes.size() - n + 1);
    if (n == 0 || lo >= hi)
        return -1;
    const auto *text = reinterpret_cast<const quint8 *>(p);
    if (m_forwards) {
        if (m_pattern.caseSensitive) {
            const QByteArrayView view(p + lo, bytes.size() - lo);
            const qsizetype at = view.indexOf(QByteArrayView(m_pattern.bytes));
            return at >= 0 && lo + at < hi ? lo + at : -1;
        }
        const quint8 last = quint8(m_pattern.bytes.back());
        for (qint64 i = lo; i < hi;) {
            const quint8 c = text[i + n - 1];
            if (m_fold[c] == last && equalAt(p + i, 0, n - 1))
                return i;
            i += m_shift[c];
        }
        return -1;
    }
    const quint8 first = quint8(m_pattern.bytes.front());
    for (qint64 i = hi - 1; i >= lo;) {
        const quint8 c = text[i];
        if (m_fold[c] == first && equalAt(p + i, 1, n))
            return i;
        i -= m_shift[c];
    }
    return -1;
}

// Chunks in walk order, with where each one's bytes lie; a search thread fills in what it
// found in each and each one's first and last bytes (those a match across a seam may use).
struct TranscriptSearch::Batch
{
    struct Chunk
    {
        qint64 entry = 0;
        session::ChunkBytes bytes;
        StreamKey stream;
        qint64 offset = 0; // of its first byte in its stream
        qint64 size = 0;
        // Where a match inside it may start, in chunk offsets.
        qint64 lo = 0;
        qint64 hi = 0;

        // An event line, searched when it was handed out: no bytes to read, no seams.
        bool event = false;
        qint64 at = -1;
        QByteArray head; // the pattern's length less one, or the whole chunk when shorter
        QByteArray tail;

        // A chunk's header line, formed and searched on the search's thread, where a match
        // may start within [headerLo, headerHi) of its UTF-8.
        bool header = false;
        HeaderFacts facts;
        qint64 headerLo = 0;
        qint64 headerHi = 0;
        qint64 headerAt = -1;
    };
    std::vector<Chunk> chunks;
    qint64 entries = 0; // that it covers, events included
    bool searched = false; // under Shared::mutex
};

struct TranscriptSearch::Shared
{
    std::mutex mutex;
    std::condition_variable searched;
    std::atomic<bool> stop{false};
};

void TranscriptSearch::search(Batch &batch, const PatternMatcher &matcher, Shared &shared)
{
    const qsizetype keep = matcher.bytes().size() - 1;
    QByteArray bytes;
    LocalTimeOfDay times;
    for (auto &chunk : batch.chunks) {
        if (shared.stop.load(std::memory_order_relaxed))
            break;
        if (chunk.event)
            continue;
        if (chunk.header)
            chunk.headerAt = matcher.findIn(headerLine(chunk.facts, times).toUtf8(), chunk.headerLo, chunk.headerHi);
        chunk.bytes.read(bytes);
        chunk.at = matcher.findIn(bytes, chunk.lo, chunk.hi);
        if (keep > 0) {
            chunk.head = bytes.left(keep);
            chunk.tail = bytes.right(keep);
        }
        // Lets go of the file at once, not when the batch is taken.
        chunk.bytes = {};
    }
    {
        const std::lock_guard lock(shared.mutex);
        batch.searched = true;
    }
    shared.searched.notify_all();
}

TranscriptSearch::TranscriptSearch(const TranscriptModel &model, SearchPattern pattern, bool forwards,
                                   qint64 entry, qint64 startOffset, qint64 batchBytes)
    : m_model(model)
    , m_matcher(std::make_shared<const PatternMatcher>(std::move(pattern), forwards))
    , m_forwards(forwards)
    , m_batchBytes(std::max<qint64>(1, batchBytes))
    , m_next(std::clamp<qint64>(entry, 0, std::max<qint64>(0, model.entryCount() - 1)))
    , m_startOffset(startOffset)
    , m_startEntry(m_next)
    , m_shared(std::make_shared<Shared>())
{
    // Reading from the page cache and skipping through bytes both scale with threads; leave
    // one core to the relay.
    m_threads.setMaxThreadCount(std::clamp(QThread::idealThreadCount() - 1, 1, 8));
    m_total = forwards ? model.entryCount() - m_next : m_next + 1;
    const qsizetype n = m_matcher->bytes().size();
    if (n == 0 || model.entryCount() == 0) {
        m_state = State::NotFound;
        return;
    }
    m_inHeaders = m_matcher->pattern().inHeaders && model.showsHeaders();
    if (!model.isEvent(m_next))
        m_startStream = streamOf(model.chunkOf(m_next));
    // Backwards, a match may start in the first chunk and end in the one after it.
    if (!forwards && !model.isEvent(m_next)) {
        QByteArray after;
        for (qint64 e = m_next + 1; e < model.entryCount() && after.size() < n - 1; ++e) {
            if (!model.isEvent(e) && streamOf(model.chunkOf(e)) == m_startStream)
                after += model.bytesOf(e).left(n - 1 - after.size());
        }
        m_carry[m_startStream] = after;
    }
}

TranscriptSearch::~TranscriptSearch()
{
    m_shared->stop = true;
    m_threads.waitForDone();
}

void TranscriptSearch::stopAt(qint64 entry)
{
    m_stopEntry = std::clamp<qint64>(entry, 0, std::max<qint64>(0, m_model.entryCount() - 1));
    m_total = std::max<qint64>(0, m_forwards ? m_stopEntry - m_next + 1 : m_next - m_stopEntry + 1);
}

TranscriptSearch::StreamKey TranscriptSearch::streamOf(const session::ChunkRecord &chunk)
{
    return std::make_pair(quint32(chunk.connection), int(chunk.direction));
}

TranscriptSearch::State TranscriptSearch::step(int budgetMs)
{
    QElapsedTimer clock;
    clock.start();
    while (m_state == State::Running) {
        handOut();
        if (m_batches.empty()) {
            m_state = State::NotFound;
            break;
        }
        const std::shared_ptr<Batch> front = m_batches.front();
        {
            // Never longer than the budget, not even for the first batch: one read from a
            // recording much larger than memory can take a disk's time, and this is the
            // window's thread.
            std::unique_lock lock(m_shared->mutex);
            const auto left = std::chrono::milliseconds(std::max<qint64>(0, budgetMs - clock.elapsed()));
            if (!m_shared->searched.wait_for(lock, left, [&front] { return front->searched; }))
                break;
        }
        m_batches.pop_front();
        m_done += front->entries;
        if (take(*front)) {
            m_state = State::Found;
            m_shared->stop = true;
            break;
        }
        if (clock.elapsed() >= budgetMs)
            break;
    }
    return m_state;
}

void TranscriptSearch::handOut()
{
    // Two per thread, so that a thread finds the next batch waiting when it ends one.
    while (m_batches.size() < size_t(2 * m_threads.maxThreadCount())) {
        std::shared_ptr<Batch> batch = nextBatch();
        if (!batch)
            return;
        m_batches.push_back(batch);
        m_threads.start([batch, matcher = m_matcher, shared = m_shared] {
            search(*batch, *matcher, *shared);
        });
    }
}

std::shared_ptr<TranscriptSearch::Batch> TranscriptSearch::nextBatch()
{
    auto batch = std::make_shared<Batch>();
    qint64 bytes = 0;
    const auto inWalk = [this] {
        if (m_next < 0 || m_next >= m_model.entryCount())
            return false;
        return m_stopEntry < 0 || (m_forwards ? m_next <= m_stopEntry : m_next >= m_stopEntry);
    };
    while (inWalk() && bytes < m_batchBytes && batch->entries < 4096) {
        const qint64 entry = m_next;
        m_next += m_forwards ? 1 : -1;
        ++batch->entries;
        if (m_model.isEvent(entry)) {
            if (!m_matcher->pattern().inEvents)
                continue;
            // Event lines are few and short: searched here, their text made on this thread.
            const QByteArray text = m_model.eventText(entry).toUtf8();
            Batch::Chunk line;
            line.entry = entry;
            line.event = true;
            line.size = text.size();
            line.hi = line.size;
            if (entry == m_startEntry) {
                if (m_forwards)
                    line.lo = std::clamp<qint64>(m_startOffset, 0, line.size);
                else
                    line.hi = std::clamp<qint64>(m_startOffset, 0, line.size);
            }
            line.at = m_matcher->findIn(text, line.lo, line.hi);
            batch->chunks.push_back(std::move(line));
            continue;
        }
        const session::ChunkRecord &record = m_model.chunkOf(entry);
        Batch::Chunk chunk;
        chunk.entry = entry;
        chunk.bytes = m_model.bytesSource(entry);
        chunk.stream = streamOf(record);
        chunk.offset = record.offset;
        chunk.size = record.size();
        // The start offset bounds the matches of the stream the search started in.
        const bool startStream = chunk.stream == m_startStream;
        if (m_forwards) {
            chunk.lo = startStream ? std::max<qint64>(0, m_startOffset - chunk.offset) : 0;
            chunk.hi = chunk.size;
        } else {
            chunk.hi = startStream ? std::clamp<qint64>(m_startOffset - chunk.offset, 0, chunk.size) : chunk.size;
        }
        if (m_inHeaders) {
            // The facts are records and values taken here; the line is formed on the thread.
            chunk.header = true;
            chunk.facts = m_model.headerFacts(entry, &m_peers);
            chunk.headerHi = std::numeric_limits<qint64>::max();
            if (entry == m_startEntry && m_headerStart) {
                if (m_forwards)
                    chunk.headerLo = *m_headerStart;
                else
                    chunk.headerHi = *m_headerStart;
            }
        }
        bytes += chunk.size;
        batch->chunks.push_back(std::move(chunk));
    }
    return batch->entries > 0 ? batch : nullptr;
}

bool TranscriptSearch::take(const Batch &batch)
{
    const qsizetype n = m_matcher->bytes().size();
    for (const Batch::Chunk &chunk : batch.chunks) {
        if (chunk.event) {
            if (chunk.at < 0)
                continue;
            m_match = {0, session::Direction::ClientToRelay, chunk.at, chunk.at + n};
            m_matchEntry = chunk.entry;
            m_matchIsEvent = true;
            return true;
        }
        QByteArray &carry = m_carry[chunk.stream];
        const auto found = [&](qint64 from) {
            m_match = {chunk.stream.first, session::Direction(chunk.stream.second), from, from + n};
            return true;
        };
        // The header line is above the chunk's bytes: forwards it comes before them,
        // backwards after them.
        const auto foundInHeader = [&] {
            if (chunk.headerAt < 0)
                return false;
            m_match = {chunk.stream.first, session::Direction(chunk.stream.second), chunk.headerAt, chunk.headerAt + n};
            m_matchEntry = chunk.entry;
            m_matchIsHeader = true;
            return true;
        };
        if (m_forwards) {
            // First the matches that begin in the previous chunk's last bytes and end in this
            // one, then those inside it.
            if (!carry.isEmpty()) {
                const qint64 seamStart = chunk.offset - carry.size();
                const qint64 from = chunk.stream == m_startStream ? std::max(m_startOffset, seamStart) : seamStart;
                const qint64 at = m_matcher->findIn(carry + chunk.head, from - seamStart, carry.size());
                if (at >= 0)
                    return found(seamStart + at);
            }
            if (foundInHeader())
                return true;
            if (chunk.at >= 0)
                return found(chunk.offset + chunk.at);
            carry = chunk.size >= n - 1 ? chunk.tail : (carry + chunk.head).right(n - 1);
            continue;
        }
        // Backwards the latest matches are those that begin in the chunk's last bytes and end
        // in the next.
        if (!carry.isEmpty()) {
            const qint64 seamStart = std::max<qint64>(0, chunk.size - (n - 1));
            const qint64 at = m_matcher->findIn(chunk.tail + carry, 0, chunk.hi - seamStart);
            if (at >= 0)
                return found(chunk.offset + seamStart + at);
        }
        if (chunk.at >= 0)
            return found(chunk.offset + chunk.at);
        if (foundInHeader())
            return true;
        carry = chunk.size >= n - 1 ? chunk.head : (chunk.tail + carry).left(n - 1);
    }
    return false;
}

} // namespace conversation
