/*
 * Merges a session recording's two lists, chunks and events, into one ordered list of capture
 * records. readNew() and readSome() set the bounds and call readNext() for one chunk or event at a
 * time; it announces a connection before the first packet of its stream. The positions, announced
 * connections and FIN or RST states live in the reader, so a later call goes on where the last one
 * stopped. exportPcapng() does it in one pass and hands the result to writePcapngFile().
 */
#include "SessionCapture.h"

#include "PcapngFile.h"
#include "session/Recording.h"

#include <algorithm>

namespace {

using session::EventKind;
using session::Side;

// Which end of its connection a side's peer is: the client dials the relay, the relay dials
// the server.
CaptureOrigin peerOrigin(Side side)
{
    return side == Side::Client ? CaptureOrigin::Initiator : CaptureOrigin::Acceptor;
}

CaptureOrigin relayOrigin(Side side)
{
    return side == Side::Client ? CaptureOrigin::Acceptor : CaptureOrigin::Initiator;
}

CaptureEndpoint endpoint(const QHostAddress &address, quint16 port)
{
    // A null address gives an empty string.
    return {address.isNull() ? QString() : address.toString(), port};
}

QString commentOf(const session::EventRecord &event)
{
    // The reason is added in brackets unless the text already contains it, so that it does not
    // stand there twice.
    if (event.reason.isEmpty() || event.text.contains(event.reason))
        return event.text;
    return event.text + QStringLiteral(" (") + event.reason + u')';
}

CaptureRecord make(CaptureRecord::Kind kind, qint64 time, int connection, CaptureOrigin origin, QString comment = {})
{
    CaptureRecord record;
    record.kind = kind;
    record.timeUs = time;
    record.connection = connection;
    record.origin = origin;
    record.comment = std::move(comment);
    return record;
}

} // namespace

void SessionCaptureReader::announce(const session::Recording &recording, quint32 id,
                                    std::vector<CaptureConnection> &connections)
{
    if (m_announced.count(id))
        return;
    const session::ConnectionRecord *connection = recording.connection(id);
    // Returns before the id is marked, so a connection that is not yet established is tried again
    // at its next chunk or event.
    if (!connection || !connection->established)
        return;
    m_announced.insert(id);
    const CaptureEndpoint relay = endpoint(connection->localAddress, connection->localPort);
    const CaptureEndpoint peer = endpoint(connection->peerAddress, connection->peerPort);
    const bool clientSide = connection->side == Side::Client;
    // The initiator's endpoint comes first: the peer for a client connection, the relay for a
    // server connection.
    connections.push_back({int(id), clientSide ? peer : relay, clientSide ? relay : peer});
}

void SessionCaptureReader::skipDropped(const session::Recording &recording)
{
    // The chunks whose bytes were dropped for the disk budget are not there to export.
    m_nextChunk = std::max(m_nextChunk, qint64(recording.droppedChunks()));
}

void SessionCaptureReader::readNew(const session::Recording &recording, std::vector<CaptureConnection> &connections,
                                   std::vector<CaptureRecord> &records)
{
    // Both ends are taken once, so the loop has a fixed goal.
    const qint64 chunkEnd = qint64(recording.chunks().size());
    const size_t eventEnd = recording.events().size();
    skipDropped(recording);
    while (m_nextEvent < eventEnd || m_nextChunk < chunkEnd)
        readNext(recording, chunkEnd, eventEnd, connections, records, nullptr);
}

bool SessionCaptureReader::readSome(const session::Recording &recording, qint64 chunkEnd, size_t eventEnd,
                                    qint64 maxRecords, std::vector<CaptureConnection> &connections,
                                    std::vector<CaptureRecord> &records,
                                    std::vector<std::optional<session::ChunkBytes>> &sources)
{
    chunkEnd = std::min(chunkEnd, qint64(recording.chunks().size()));
    eventEnd = std::min(eventEnd, recording.events().size());
    skipDropped(recording);
    // Counts from what the caller's vector already holds: 10 records and maxRecords 5 stop at 15.
    // The bound is tested between items, and a close can add two FINs, so the result can be one
    // record over. At least 1 is used, so that a zero or negative maxRecords still makes progress.
    const size_t until = records.size() + size_t(std::max<qint64>(1, maxRecords));
    while ((m_nextEvent < eventEnd || m_nextChunk < chunkEnd) && records.size() < until)
        readNext(recording, chunkEnd, eventEnd, connections, records, &sources);
    return m_nextEvent >= eventEnd && m_nextChunk >= chunkEnd;
}

void SessionCaptureReader::readNext(const session::Recording &recording, qint64 chunkEnd, size_t eventEnd,
                                    std::vector<CaptureConnection> &connections, std::vector<CaptureRecord> &records,
                                    std::vector<std::optional<session::ChunkBytes>> *sources)
{
    const auto &chunks = recording.chunks();
    const auto &events = recording.events();
    const auto add = [&](CaptureRecord record, std::optional<session::ChunkBytes> source = std::nullopt) {
        records.push_back(std::move(record));
        if (sources) {
            // Pads with empty entries so that the source lands at its record's index. If three
            // records came before with no sources, the fourth is index 3: resize to 3, then push.
            sources->resize(records.size() - 1);
            sources->push_back(std::move(source));
        }
    };
    // An event stands before the chunks recorded after it.
    const bool eventFirst = m_nextEvent < eventEnd
        && (m_nextChunk >= chunkEnd || events[m_nextEvent].chunksBefore <= m_nextChunk);
    // With m_nextChunk at 5, an event whose chunksBefore is 5 goes before chunk 5, while one with
    // 6 waits until that chunk is read.
    if (!eventFirst) {
        const session::ChunkRecord &chunk = chunks[size_t(m_nextChunk++)];
        const quint32 id = chunk.connection;
        announce(recording, id, connections);
        const Side side = session::sideOf(chunk.dir());
        CaptureRecord record = make(CaptureRecord::Kind::Data, chunk.time, int(id),
                                    session::isInbound(chunk.dir()) ? peerOrigin(side) : relayOrigin(side));
        // With sources, just the place of the bytes is noted and record.bytes stays empty;
        // without, the bytes are read here.
        if (sources) {
            add(std::move(record), recording.bytesSource(chunk));
        } else {
            record.bytes = recording.bytesOf(chunk);
            add(std::move(record));
        }
        return;
    }

    const session::EventRecord &event = events[m_nextEvent++];
    // Id 0 means no connection and becomes -1, which writePcapngFile() takes as an event of the
    // whole session.
    const int id = event.connection == 0 ? -1 : int(event.connection);
    const QString comment = commentOf(event);
    if (id >= 0)
        announce(recording, event.connection, connections);
    const bool stream = id >= 0 && m_announced.count(event.connection) > 0;
    // Without an announced connection there is no stream to put packets on, so the event becomes a
    // note, with its connection's id if it has one.
    if (!stream) {
        add(make(CaptureRecord::Kind::Note, event.time, id, CaptureOrigin::Initiator, comment));
        return;
    }
    // Kept across calls, so that a FIN or RST read in an earlier part is not repeated in this one.
    Ends &ends = m_ends[event.connection];
    const CaptureOrigin peer = peerOrigin(event.side);
    const CaptureOrigin relay = relayOrigin(event.side);
    // The comment goes on the first packet that the event brings.
    QString pending = comment;
    // Adds nothing after the same end's FIN or after a reset. The comment then stays in pending
    // and becomes a note below.
    const auto finish = [&](CaptureOrigin origin, bool &finished) {
        if (finished || ends.reset)
            return;
        finished = true;
        add(make(CaptureRecord::Kind::Finished, event.time, id, origin, std::exchange(pending, {})));
    };
    const auto reset = [&](CaptureOrigin origin) {
        // A reset that comes after both FINs brings no packet, since the stream is already closed.
        if (ends.reset || (ends.peerFinished && ends.relayFinished))
            return;
        ends.reset = true;
        add(make(CaptureRecord::Kind::Reset, event.time, id, origin, std::exchange(pending, {})));
    };
    switch (event.kind) {
    case EventKind::Accepted:
    case EventKind::Connected:
        add(make(CaptureRecord::Kind::Opened, event.time, id, CaptureOrigin::Initiator, std::exchange(pending, {})));
        break;
    case EventKind::PeerFinished:
        finish(peer, ends.peerFinished);
        break;
    case EventKind::PeerClosed:
        // The peer's FIN is skipped if PeerFinished brought it before; the relay's FIN then
        // carries the comment.
        finish(peer, ends.peerFinished);
        finish(relay, ends.relayFinished);
        break;
    case EventKind::ClosedByUser:
        // What the faults still had for the peer went on after the window's close: the FIN
        // follows it, at ClosedAfterFaults (or the peer goes first).
        if (const session::ConnectionRecord *c = recording.connection(event.connection); c && c->closeFollowsFaults)
            break;
        [[fallthrough]];
    case EventKind::ClosedAfterFaults:
        // Here the relay closes first, so its FIN comes before the peer's, the reverse of
        // PeerClosed.
        finish(relay, ends.relayFinished);
        finish(peer, ends.peerFinished);
        break;
    case EventKind::PeerReset:
        reset(peer);
        break;
    case EventKind::ResetByUser:
        reset(relay);
        break;
    case EventKind::Failed:
        reset(relay);
        break;
    default:
        break;
    }
    // Reached with text when no packet took the comment: an event kind without packets, a repeated
    // FIN, or a close that is still to follow.
    if (!pending.isEmpty())
        add(make(CaptureRecord::Kind::Note, event.time, id, CaptureOrigin::Initiator, pending));
}

void SessionCaptureReader::recordingCleared()
{
    // m_announced and m_ends stay, so a connection that goes on is not announced a second time and
    // keeps its FIN and RST state.
    m_nextChunk = 0;
    m_nextEvent = 0;
}

CaptureError exportPcapng(const session::Recording &recording, const QList<quint32> &connections, const QString &path)
{
    CaptureRecording capture;
    SessionCaptureReader reader;
    reader.readNew(recording, capture.connections, capture.records);
    // An empty list stays empty here, and writePcapngFile() then writes every connection.
    QList<int> chosen;
    for (const quint32 id : connections)
        chosen.append(int(id));
    return writePcapngFile(capture, chosen, path);
}
