#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <map>
#include <optional>
#include <vector>

namespace replay {

// What one direction of a TCP connection carried, in stream order: bytes, or a gap where the
// capture lacks bytes that were sent (a segment it did not see), never filled in.
struct StreamPiece
{
    qint64 offset = 0; // in the direction's stream, 0 for the first byte after the SYN
    qint64 timeUs = 0;
    QByteArray bytes;  // empty for a gap; refers to the segment's bytes, which must outlive it
    qint64 gapLength = 0;

    bool isGap() const { return gapLength > 0; }
    qint64 length() const { return isGap() ? gapLength : bytes.size(); }
};

// Puts one direction's segments back into sequence order. Each byte is taken once, from the
// first segment that carried it: retransmissions and overlaps add nothing, a segment that comes
// early waits for the ones before it. A hole is closed as a gap once the other end acknowledges
// bytes beyond it (it received them, so the capture missed them) or when the stream ends.
class StreamReassembler
{
public:
    // The SYN's sequence number: the stream starts right after it.
    void synchronize(quint32 synSequence);
    // A segment's payload; bytes before the stream's start (a capture begun mid-stream sees
    // the first segment it meets as the start) are left out.
    void add(quint32 sequence, QByteArrayView payload, qint64 notCaptured, qint64 timeUs, std::vector<StreamPiece> &out);
    // The stream's FIN: an acknowledgement of it covers no byte.
    void finSeen(quint32 finSequence);
    // The other end acknowledged everything before acknowledgement.
    void acknowledged(quint32 acknowledgement, qint64 timeUs, std::vector<StreamPiece> &out);
    // The stream ends (FIN, RST or the end of the capture): everything still waiting is placed,
    // with gaps between.
    void finish(qint64 timeUs, std::vector<StreamPiece> &out);

    bool started() const { return m_base.has_value(); }
    qint64 delivered() const { return m_next; }

private:
    qint64 unwrap(quint32 sequence) const;
    void deliverWaiting(std::vector<StreamPiece> &out);
    void settleBefore(qint64 end, qint64 timeUs, std::vector<StreamPiece> &out);
    void gap(qint64 length, qint64 timeUs, std::vector<StreamPiece> &out);

    std::optional<quint32> m_base; // the sequence number of stream offset 0
    qint64 m_next = 0;              // everything before has been given out
    qint64 m_seenEnd = 0;           // the end of the furthest segment seen, captured or not
    std::optional<qint64> m_fin;    // the FIN's offset
    std::map<qint64, StreamPiece> m_waiting; // pieces after a hole, by offset, never overlapping
};

} // namespace replay
