#include "replay/StreamReassembler.h"

#include <algorithm>

namespace replay {

namespace {

// Acknowledgements further ahead than this are taken for garbage, not for lost bytes.
constexpr qint64 kMostPlausibleGap = qint64(1) << 30;

} // namespace

void StreamReassembler::synchronize(quint32 synSequence)
{
    if (!m_base)
        m_base = synSequence + 1;
}

qint64 StreamReassembler::unwrap(quint32 sequence) const
{
    // Sequence numbers wrap at 2^32: the offset meant is the one nearest to what came last.
    const quint32 relative = sequence - *m_base;
    return m_next + qint32(relative - quint32(m_next));
}

void StreamReassembler::gap(qint64 length, qint64 timeUs, std::vector<StreamPiece> &out)
{
    StreamPiece piece;
    piece.offset = m_next;
    piece.timeUs = timeUs;
    piece.gapLength = length;
    out.push_back(std::move(piece));
    m_next += length;
}

void StreamReassembler::deliverWaiting(std::vector<StreamPiece> &out)
{
    while (!m_waiting.empty() && m_waiting.begin()->first == m_next) {
        StreamPiece piece = std::move(m_waiting.begin()->second);
        m_waiting.erase(m_waiting.begin());
        m_next += piece.length();
        out.push_back(std::move(piece));
    }
}

void StreamReassembler::add(quint32 sequence, QByteArrayView payload, qint64 notCaptured, qint64 timeUs,
                            std::vector<StreamPiece> &out)
{
    if (payload.isEmpty() && notCaptured == 0)
        return;
    if (!m_base)
        m_base = sequence;
    qint64 start = unwrap(sequence);
    const qint64 end = start + payload.size();
    m_seenEnd = std::max(m_seenEnd, end + notCaptured);
    // Bytes given out already, or before the start, are taken once only.
    if (start < m_next) {
        payload = payload.sliced(qMin<qint64>(m_next - start, payload.size()));
        start = m_next;
    }
    // Each part not covered by a waiting piece is new; what a waiting piece covers was taken.
    qint64 at = start;
    auto next = m_waiting.upper_bound(at);
    if (next != m_waiting.begin()) {
        const auto before = std::prev(next);
        at = std::max(at, before->first + before->second.length());
    }
    while (at < end) {
        const qint64 stop = next == m_waiting.end() ? end : std::min(end, next->first);
        if (stop > at) {
            StreamPiece piece;
            piece.offset = at;
            piece.timeUs = timeUs;
            // The bytes stay where the capture holds them (see CaptureImport): no copy per segment.
            piece.bytes = QByteArray::fromRawData(payload.data() + (at - start), stop - at);
            m_waiting.emplace(at, std::move(piece));
        }
        if (next == m_waiting.end())
            break;
        at = std::max(at, next->first + next->second.length());
        ++next;
    }
    deliverWaiting(out);
}

void StreamReassembler::finSeen(quint32 finSequence)
{
    if (!m_base)
        m_base = finSequence;
    m_fin = unwrap(finSequence);
    m_seenEnd = std::max(m_seenEnd, *m_fin);
}

void StreamReassembler::settleBefore(qint64 end, qint64 timeUs, std::vector<StreamPiece> &out)
{
    while (m_next < end) {
        if (!m_waiting.empty() && m_waiting.begin()->first == m_next) {
            deliverWaiting(out);
            continue;
        }
        const qint64 holeEnd = m_waiting.empty() ? end : std::min(end, m_waiting.begin()->first);
        gap(holeEnd - m_next, m_waiting.empty() ? timeUs : m_waiting.begin()->second.timeUs, out);
    }
    deliverWaiting(out);
}

void StreamReassembler::acknowledged(quint32 acknowledgement, qint64 timeUs, std::vector<StreamPiece> &out)
{
    if (!m_base)
        return;
    qint64 end = unwrap(acknowledgement);
    if (m_fin)
        end = std::min(end, *m_fin);
    if (end <= m_next || end - m_next > kMostPlausibleGap)
        return;
    settleBefore(end, timeUs, out);
}

void StreamReassembler::finish(qint64 timeUs, std::vector<StreamPiece> &out)
{
    qint64 end = m_seenEnd;
    if (!m_waiting.empty()) {
        const auto last = std::prev(m_waiting.end());
        end = std::max(end, last->first + last->second.length());
    }
    settleBefore(end, timeUs, out);
}

} // namespace replay
