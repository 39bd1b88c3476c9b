/*
 * Turns the signals of two endpoints, one for the client side and one for the server side, into
 * connections, chunks and events. recordEvent() starts and ends connections, while
 * recordReceived() and recordSent() append chunks to the side's open connection, starting one if
 * there is none. Received chunks are remembered in m_unforwarded, so that sending the same bytes
 * on the other side refers to what is already placed. Bytes the store cannot keep are still
 * counted and later reported in a batch. closeFollowsFaults() has to run while the connection is
 * open; its id then serves the calls made after the close.
 */
#include "session/SessionRecorder.h"

#include "net/EndpointEvent.h"
#include "net/SocketEndpoint.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <limits>

namespace session {

namespace {

// Without a default case, a compiler's switch warning can point out an enumerator added later. The
// return at the end covers a value outside the enumerators.
EventKind kindOf(EndpointEvent::Kind kind)
{
    using K = EndpointEvent::Kind;
    switch (kind) {
    case K::Listening: return EventKind::Listening;
    case K::ListenFailed: return EventKind::ListenFailed;
    case K::ClientArrived: return EventKind::ClientArrived;
    case K::ClientTurnedAway: return EventKind::ClientTurnedAway;
    case K::AcceptFailed: return EventKind::AcceptFailed;
    case K::Accepted: return EventKind::Accepted;
    case K::Connecting: return EventKind::Connecting;
    case K::Connected: return EventKind::Connected;
    case K::ConnectFailed: return EventKind::ConnectFailed;
    case K::PeerFinished: return EventKind::PeerFinished;
    case K::PeerClosed: return EventKind::PeerClosed;
    case K::PeerReset: return EventKind::PeerReset;
    case K::ClosedByUser: return EventKind::ClosedByUser;
    case K::ResetByUser: return EventKind::ResetByUser;
    case K::SendPaused: return EventKind::SendPaused;
    case K::SendResumed: return EventKind::SendResumed;
    case K::Failed: return EventKind::Failed;
    case K::TlsEstablished: return EventKind::TlsEstablished;
    case K::TlsFailed: return EventKind::TlsFailed;
    }
    return EventKind::Failed;
}

// An IPv4 address in its IPv6-mapped form is written as IPv4, as in ConnectionRecord::peerText();
// one without an IPv4 form is printed as it is.
QString addressText(const QHostAddress &address)
{
    bool mapped = false;
    const QHostAddress v4(address.toIPv4Address(&mapped));
    return mapped ? v4.toString() : address.toString();
}

// Words for an event whose endpoint gave none.
QString fallbackText(Side side, const EndpointEvent &event)
{
    const QString who = side == Side::Client ? QStringLiteral("Client") : QStringLiteral("Server");
    const QString peer = event.peerAddress.isNull()
        ? QString()
        : addressText(event.peerAddress) + u' ' + QString::number(event.peerPort);
    // Carries its own separator, so that a text with no reason ends cleanly: "Listening failed" or
    // "Listening failed: reason".
    const QString because = event.reason.isEmpty() ? QString() : QStringLiteral(": ") + event.reason;
    using K = EndpointEvent::Kind;
    switch (event.kind) {
    case K::Listening: return QStringLiteral("Listening on port %1").arg(event.localPort);
    case K::ListenFailed: return QStringLiteral("Listening failed") + because;
    case K::ClientArrived: return QStringLiteral("Client %1 arrived").arg(peer);
    case K::ClientTurnedAway: return QStringLiteral("Client %1 turned away").arg(peer);
    case K::AcceptFailed: return QStringLiteral("Accepting a client failed") + because;
    case K::Accepted: return QStringLiteral("Client %1 connected").arg(peer);
    case K::Connecting: return QStringLiteral("Connecting to %1:%2").arg(event.host).arg(event.peerPort);
    case K::Connected: return QStringLiteral("Connected to %1").arg(peer);
    case K::ConnectFailed: return QStringLiteral("Connection to %1 failed").arg(event.host) + because;
    case K::PeerFinished: return who + QStringLiteral(" finished sending");
    case K::PeerClosed: return who + QStringLiteral(" closed the connection");
    case K::PeerReset: return who + QStringLiteral(" reset the connection");
    case K::ClosedByUser: return who + QStringLiteral(" side closed");
    case K::ResetByUser: return who + QStringLiteral(" side reset");
    case K::SendPaused: return who + QStringLiteral(" side paused: the other side is not taking data");
    case K::SendResumed: return who + QStringLiteral(" side resumed");
    case K::Failed: return who + QStringLiteral(" connection failed") + because;
    case K::TlsEstablished: return who + QStringLiteral(" TLS established");
    case K::TlsFailed: return who + QStringLiteral(" TLS handshake failed") + because;
    }
    return who + because;
}

} // namespace

// A ring of the latest received chunks. Once it is full, each add overwrites the oldest entry, and
// a later send of that chunk is no longer recognised as a forward.
void SessionRecorder::Unforwarded::add(qint64 index, const QByteArray &chunk)
{
    // A chunk that only this list still holds can never be sent on: the sender would hold it
    // too. Letting go of those keeps the chunks of a side that is not forwarded out of memory.
    for (Entry &entry : entries) {
        // A negative index marks an empty slot. isDetached() is true when no other QByteArray
        // shares the data, which here means that this entry is its last holder.
        if (entry.index >= 0 && entry.chunk.isDetached())
            entry = Entry();
    }
    entries[size_t(next)] = Entry{index, chunk};
    next = (next + 1) % kCapacity;
    // Counts the slots ever written since clear(), up to the capacity. Emptying a slot does not
    // lower it, so a search has to step over empty slots.
    count = std::min(count + 1, kCapacity);
}

void SessionRecorder::Unforwarded::clear()
{
    entries.fill(Entry());
    count = 0;
    next = 0;
}

SessionRecorder::SessionRecorder(QObject *parent)
    : QObject(parent)
{
    // Losses are gathered for a second, so that a stream of lost chunks gives one event for each
    // side and not one for each chunk.
    m_notKeptReport.setInterval(1000);
    m_notKeptReport.setSingleShot(true);
    connect(&m_notKeptReport, &QTimer::timeout, this, &SessionRecorder::reportNotKept);
}

SessionRecorder::~SessionRecorder() = default;

Microseconds SessionRecorder::now()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void SessionRecorder::setStore(std::shared_ptr<ChunkStore> store)
{
    // Without this, signals of the former store would still reach this recorder and act on chunks
    // that belong to the new one.
    if (m_store)
        disconnect(m_store.get(), nullptr, this, nullptr);
    m_store = std::move(store);
    m_chunks.setStore(m_store);
    if (m_store) {
        connect(m_store.get(), &ChunkStore::recovered, this, &SessionRecorder::reportNotKept);
        // Tells listeners only when chunks really went; the store may drop segments that hold none
        // of the recording's leading chunks.
        connect(m_store.get(), &ChunkStore::olderTrafficDropped, this, [this] {
            if (dropThroughSegment(m_store->droppedThrough()))
                emit olderChunksDropped();
        });
    }
}

void SessionRecorder::notKept(Side side, qint64 bytes)
{
    // The reason is taken at the first loss of a batch, on either side, and kept until the batch
    // is reported. The index 1 - side relies on the two sides having the values 0 and 1.
    if (m_notKept[size_t(side)] == 0 && m_notKept[1 - size_t(side)] == 0)
        m_notKeptReason = m_store ? m_store->failureReason() : QString();
    m_notKept[size_t(side)] += bytes;
    // Starting a running timer would begin its second again, and steady losses could then put off
    // the report for as long as they lasted.
    if (!m_notKeptReport.isActive())
        m_notKeptReport.start();
}

void SessionRecorder::reportNotKept()
{
    // The timer, the store's recovery and addEvent() all lead here. Stopping the timer keeps it
    // from firing again for a batch that is already reported.
    m_notKeptReport.stop();
    for (const Side side : {Side::Client, Side::Server}) {
        // The count is zeroed before the event goes out, so anything that runs in answer to the
        // event cannot report the same bytes twice.
        const qint64 bytes = std::exchange(m_notKept[size_t(side)], 0);
        if (bytes == 0)
            continue;
        EventRecord record;
        record.time = now();
        record.kind = EventKind::BytesNotKept;
        record.side = side;
        if (ConnectionRecord *open = currentOpen(side))
            record.connection = open->id;
        const QString reason = m_notKeptReason.isEmpty() ? QStringLiteral("the store cannot write") : m_notKeptReason;
        record.text = QStringLiteral("%1 bytes not kept: %2").arg(bytes).arg(reason);
        record.reason = m_notKeptReason;
        // addEvent() would call back into this method while the other side's count is still
        // waiting, so the event is appended directly.
        appendEvent(std::move(record));
    }
}

std::optional<StoredSpan> SessionRecorder::store(const QByteArray &chunk)
{
    // A store that has failed is not asked to append. The caller sees the same empty result as
    // with no store at all, and tells the two apart by testing m_store.
    if (!m_store || m_store->hasFailed())
        return std::nullopt;
    return m_store->append(chunk);
}

void SessionRecorder::observe(SocketEndpoint *client, SocketEndpoint *server)
{
    const auto wire = [this](SocketEndpoint *endpoint, Side side) {
        connect(endpoint, &SocketEndpoint::received, this,
                [this, side](const QByteArray &chunk) { recordReceived(side, chunk); });
        connect(endpoint, &SocketEndpoint::sent, this,
                [this, side](const QByteArray &chunk) { recordSent(side, chunk); });
        connect(endpoint, &SocketEndpoint::eventOccurred, this,
                [this, side](const EndpointEvent &event) { recordEvent(side, event); });
    };
    wire(client, Side::Client);
    wire(server, Side::Server);
}

// The side's latest connection is kept as an index, since m_connections may move its elements when
// it grows. An ended connection keeps its index but is not returned here.
ConnectionRecord *SessionRecorder::currentOpen(Side side)
{
    const qint64 index = m_current[size_t(side)];
    if (index < 0)
        return nullptr;
    ConnectionRecord &connection = m_connections[size_t(index)];
    return connection.isOpen() ? &connection : nullptr;
}

// The returned reference holds only until m_connections next changes.
ConnectionRecord &SessionRecorder::startConnection(Side side, Microseconds time)
{
    ConnectionRecord record;
    record.id = m_nextId++;
    record.side = side;
    record.start = time;
    m_connections.push_back(std::move(record));
    m_current[size_t(side)] = qint64(m_connections.size()) - 1;
    // Chunks received on the side's previous connection must not be matched with sends that follow
    // the start of this one.
    m_unforwarded[size_t(side)].clear();
    return m_connections.back();
}

// Bytes outside any connection that an event announced still belong to a stream.
ConnectionRecord &SessionRecorder::openConnection(Side side)
{
    if (ConnectionRecord *open = currentOpen(side))
        return *open;
    ConnectionRecord &record = startConnection(side, now());
    // Marked established so that a later Connecting event starts its own record and does not fill
    // in this one. No addresses are known here, so peerText() gives "(unknown)".
    record.established = true;
    return record;
}

void SessionRecorder::endConnection(ConnectionRecord &connection, Microseconds time, const QString &how)
{
    // A time of zero or more in end is what makes isOpen() false, so this alone takes the
    // connection out of currentOpen()'s reach.
    connection.end = time;
    connection.endText = how;
}

void SessionRecorder::recordReceived(Side side, const QByteArray &chunk)
{
    if (chunk.isEmpty())
        return;
    ConnectionRecord &connection = openConnection(side);
    const Direction direction = inboundOf(side);
    const std::optional<StoredSpan> span = store(chunk);
    // Counted before it is known whether the bytes were kept, so that later offsets stay true to
    // the stream: after 100 bytes kept and 50 lost, the next chunk starts at offset 150.
    connection.bytesIn += chunk.size();
    ++connection.chunksIn;
    m_totalBytes[int(direction)] += chunk.size();
    if (m_store && !span) {
        notKept(side, chunk.size());
        return;
    }
    ChunkRecord record;
    placeBytes(record, span, chunk);
    record.time = now();
    record.offset = connection.bytesIn - chunk.size();
    record.connection = connection.id;
    record.direction = quint32(direction);
    record.origin = quint32(ChunkOrigin::Received);
    // Must come before the push_back below: the present size is the index that this chunk's record
    // is about to get.
    m_unforwarded[size_t(side)].add(qint64(m_chunks.size()), chunk);
    m_chunks.push_back(std::move(record));
}

// Searches from the newest entry back to the oldest, and gives a slot in the ring, not a chunk
// index.
int SessionRecorder::findUnforwarded(const Unforwarded &pending, const QByteArray &chunk) const
{
    // A forward sends the very QByteArray that was received, so its data pointer and size
    // match; the entry holds the chunk, so that memory cannot have been reused meanwhile.
    const qint64 total = qint64(m_chunks.size());
    for (int i = 1; i <= pending.count; ++i) {
        // Adding the capacity keeps the value from going negative: with next at 0 and i at 1, the
        // slot is the last one in the ring.
        const int slot = (pending.next - i + Unforwarded::kCapacity) % Unforwarded::kCapacity;
        const Unforwarded::Entry &entry = pending.entries[size_t(slot)];
        if (entry.index < 0 || entry.index >= total)
            continue;
        // Compares the memory and not the contents, so equal bytes typed by hand are not taken for
        // a forward.
        if (entry.chunk.constData() == chunk.constData() && entry.chunk.size() == chunk.size()
            && !m_chunks[size_t(entry.index)].wasForwarded())
            return slot;
    }
    return -1;
}

// The received chunk (of the other side) that this send forwards, or -1.
qint64 SessionRecorder::matchForward(Side receivedOn, const QByteArray &chunk)
{
    Unforwarded &pending = m_unforwarded[size_t(receivedOn)];
    const int slot = findUnforwarded(pending, chunk);
    if (slot < 0)
        return -1;
    // Taking the entry out lets a received chunk be matched once only, and lets go of its bytes
    // here.
    return std::exchange(pending.entries[size_t(slot)], Unforwarded::Entry()).index;
}

// Looks on both sides and leaves the entry in place, so that matchForward() can still find it when
// the chunk is sent. A chunk held in memory has no span, so the result is empty for it too.
std::optional<StoredSpan> SessionRecorder::storedSpanOf(const QByteArray &chunk) const
{
    if (chunk.isEmpty())
        return std::nullopt;
    for (const Unforwarded &pending : m_unforwarded) {
        if (const int slot = findUnforwarded(pending, chunk); slot >= 0)
            return spanOf(m_chunks[size_t(pending.entries[size_t(slot)].index)]);
    }
    return std::nullopt;
}

void SessionRecorder::recordSent(Side side, const QByteArray &chunk)
{
    if (chunk.isEmpty())
        return;
    const Microseconds time = now();
    const Side other = side == Side::Client ? Side::Server : Side::Client;
    // What goes out on one side came in on the other, so the other side's list is searched.
    const qint64 source = matchForward(other, chunk);
    ConnectionRecord &connection = openConnection(side);
    const Direction direction = outboundOf(side);
    const qint64 offset = connection.bytesOut;
    connection.bytesOut += chunk.size();
    ++connection.chunksOut;
    m_totalBytes[int(direction)] += chunk.size();
    // While the store cannot write, a forward is not kept either: its record would stay in
    // memory.
    if (m_store && m_store->hasFailed()) {
        notKept(side, chunk.size());
        return;
    }
    ChunkRecord record;
    if (source >= 0) {
        // The very bytes received: the forward refers to where they already lie.
        const ChunkRecord received = m_chunks[size_t(source)];
        // Only the location is copied. For a chunk in memory, both records then share one index
        // into m_inMemory, and no second entry is made.
        record.file = received.file;
        record.where = received.where;
        record.length = received.length;
        record.inMemory = received.inMemory;
    } else {
        const std::optional<StoredSpan> span = store(chunk);
        // The store had not failed when tested above, but the append itself can still give no
        // span.
        if (m_store && !span) {
            notKept(side, chunk.size());
            return;
        }
        placeBytes(record, span, chunk);
    }
    record.time = time;
    record.offset = offset;
    record.connection = connection.id;
    record.direction = quint32(direction);
    if (source >= 0) {
        // now() reads the system clock, which can be set back, so a negative delay counts as 0.
        // The upper limit keeps the value within 32 bits: 2,147,483,647 microseconds, just under
        // 36 minutes, stands for any longer delay.
        const qint64 delay = std::max<qint64>(0, time - m_chunks[size_t(source)].time);
        m_chunks.setForwardDelay(size_t(source), qint32(std::min<qint64>(delay, std::numeric_limits<qint32>::max())));
        record.origin = quint32(ChunkOrigin::Forwarded);
    } else {
        // No received chunk matched, so the bytes were made on this side; m_altering decides which
        // of the two origins they get.
        record.origin = quint32(m_altering[size_t(side)] ? ChunkOrigin::Altered : ChunkOrigin::SentByHand);
    }
    m_chunks.push_back(std::move(record));
}

// The writable counterpart of Recording::connection(), relying on the same order by id. Its
// pointer must not be kept across a change to m_connections.
ConnectionRecord *SessionRecorder::connectionOf(quint32 id)
{
    const auto it = std::lower_bound(m_connections.begin(), m_connections.end(), id,
                                     [](const ConnectionRecord &c, quint32 wanted) { return c.id < wanted; });
    return it != m_connections.end() && it->id == id ? &*it : nullptr;
}

// Returns 0, which is no connection's id, when nothing is open on the side.
quint32 SessionRecorder::closeFollowsFaults(Side side)
{
    ConnectionRecord *open = currentOpen(side);
    if (!open)
        return 0;
    open->closeFollowsFaults = true;
    // While the id is listed here, clear() keeps the record even after it has ended, so that later
    // pieces still find their connection.
    m_sendingOn.push_back(open->id);
    return open->id;
}

// Works by id and not by side, because by now the side may already have a new open connection,
// which must not get these bytes. An unknown id or an empty piece records nothing.
void SessionRecorder::recordSentAfterClose(quint32 id, const QByteArray &piece)
{
    ConnectionRecord *connection = connectionOf(id);
    if (!connection || piece.isEmpty())
        return;
    const Direction direction = outboundOf(connection->side);
    // The offset goes on from what was sent before the close: if 300 bytes had gone out, the first
    // piece starts at 300.
    const qint64 offset = connection->bytesOut;
    connection->bytesOut += piece.size();
    ++connection->chunksOut;
    m_totalBytes[int(direction)] += piece.size();
    const std::optional<StoredSpan> span = store(piece);
    if (m_store && !span) {
        notKept(connection->side, piece.size());
        return;
    }
    ChunkRecord record;
    placeBytes(record, span, piece);
    record.time = now();
    record.offset = offset;
    record.connection = id;
    record.direction = quint32(direction);
    record.origin = quint32(ChunkOrigin::Altered);
    m_chunks.push_back(std::move(record));
    emit sentAfterClose();
}

void SessionRecorder::afterCloseEvent(quint32 id, EventKind kind, const QString &text)
{
    ConnectionRecord *connection = connectionOf(id);
    if (!connection)
        return;
    EventRecord record;
    record.time = now();
    record.kind = kind;
    record.side = connection->side;
    record.connection = id;
    record.text = text;
    switch (kind) {
    case EventKind::ClosedAfterFaults:
    case EventKind::PeerClosed:
    case EventKind::PeerReset:
    case EventKind::ResetByUser:
        // Replaces the end time and text that the earlier close may have set, since the connection
        // really ended only now. With its id off the list, the next clear() can remove the record.
        endConnection(*connection, record.time, text);
        std::erase(m_sendingOn, id);
        break;
    // Other kinds are only added as events; the connection's end and its place in m_sendingOn stay
    // as they are.
    default:
        break;
    }
    addEvent(std::move(record));
}

quint32 SessionRecorder::establish(ConnectionRecord &connection, const EndpointEvent &event)
{
    connection.established = true;
    connection.localAddress = event.localAddress;
    connection.localPort = event.localPort;
    connection.peerAddress = event.peerAddress;
    connection.peerPort = event.peerPort;
    return connection.id;
}

void SessionRecorder::recordEvent(Side side, const EndpointEvent &event)
{
    const Microseconds time = now();
    EventRecord record;
    record.time = time;
    record.kind = kindOf(event.kind);
    record.side = side;
    record.text = event.text.isEmpty() ? fallbackText(side, event) : event.text;
    record.reason = event.reason;

    using K = EndpointEvent::Kind;
    // Taken before the switch, as ending a connection would hide it from currentOpen(). It must
    // not be used after startConnection(), which may move the records.
    ConnectionRecord *open = currentOpen(side);
    switch (event.kind) {
    case K::Accepted:
        record.connection = establish(startConnection(side, time), event);
        break;
    case K::Connecting: {
        // A second Connecting of the same attempt tells the address the host resolved to.
        ConnectionRecord &connection = open && !open->established ? *open : startConnection(side, time);
        // Each field is replaced only by a value the event really has, so an address that comes
        // with the second event does not wipe out the host from the first.
        if (!event.host.isEmpty())
            connection.host = event.host;
        if (event.peerPort)
            connection.hostPort = event.peerPort;
        if (!event.peerAddress.isNull())
            connection.peerAddress = event.peerAddress;
        if (event.peerPort)
            connection.peerPort = event.peerPort;
        record.connection = connection.id;
        break;
    }
    case K::Connected:
        // Completes the record that Connecting started, or makes a new one if none is open.
        record.connection = establish(open ? *open : startConnection(side, time), event);
        break;
    case K::ConnectFailed:
    case K::PeerClosed:
    case K::PeerReset:
    case K::Failed:
    case K::ClosedByUser:
    case K::ResetByUser:
        // With nothing open, the event is still recorded but belongs to connection 0, and an end
        // already written is not overwritten.
        if (open) {
            endConnection(*open, time, record.text);
            record.connection = open->id;
        }
        break;
    // These leave the connection open; PeerFinished, for one, ends only the peer's sending, and
    // bytes may still go to it.
    case K::PeerFinished:
    case K::SendPaused:
    case K::SendResumed:
    case K::TlsEstablished:
        if (open)
            record.connection = open->id;
        break;
    case K::Listening:
    case K::ListenFailed:
    case K::ClientArrived:
    case K::ClientTurnedAway:
    case K::AcceptFailed:
    case K::TlsFailed:
        break;
    }
    addEvent(std::move(record));
}

void SessionRecorder::greetingForwarded(qint64 chunks, qint64 bytes)
{
    EventRecord record;
    record.time = now();
    record.kind = EventKind::GreetingForwarded;
    record.side = Side::Server;
    if (ConnectionRecord *open = currentOpen(Side::Server))
        record.connection = open->id;
    record.text = QStringLiteral("Greeting held for the arriving client and forwarded: %1 bytes in %2 %3")
                      .arg(bytes)
                      .arg(chunks)
                      .arg(chunks == 1 ? QStringLiteral("chunk") : QStringLiteral("chunks"));
    addEvent(std::move(record));
}

void SessionRecorder::faultEvent(Side side, EventKind kind, const QString &text)
{
    EventRecord record;
    record.time = now();
    record.kind = kind;
    record.side = side;
    if (ConnectionRecord *open = currentOpen(side))
        record.connection = open->id;
    record.text = text;
    addEvent(std::move(record));
}

// Each event except the report of lost bytes itself comes through here, so that the report takes
// its place ahead of whatever happened next.
void SessionRecorder::addEvent(EventRecord record)
{
    // What was not kept came before this event.
    if (m_notKept[0] || m_notKept[1])
        reportNotKept();
    appendEvent(std::move(record));
}

void SessionRecorder::appendEvent(EventRecord record)
{
    // Set at the moment of appending: with five chunks recorded, the value 5 places the event
    // after chunk 4 and before chunk 5.
    record.chunksBefore = qint64(m_chunks.size());
    m_events.push_back(std::move(record));
    emit eventRecorded(m_events.back());
}

// Erasing connections shifts the indices in m_current. If the first of three goes, the one at 2 is
// now at 1, so the latest record of each side is looked up again, with -1 for a side that has
// none.
void SessionRecorder::relocateCurrent()
{
    for (size_t side = 0; side < m_current.size(); ++side) {
        m_current[side] = -1;
        // The test comes before the decrement, so the unsigned index reaches 0 and the loop ends
        // without wrapping round, also when the list is empty.
        for (size_t i = m_connections.size(); i-- > 0;) {
            if (size_t(m_connections[i].side) == side) {
                m_current[side] = qint64(i);
                break;
            }
        }
    }
}

// Starts the recording afresh while traffic may go on. Ids keep counting up, and a connection that
// stays keeps its byte counts, so its next chunk has an offset that follows on from the cleared
// ones.
void SessionRecorder::clear()
{
    m_chunks.clear();
    resetDropped();
    dropBytes();
    m_events.clear();
    m_events.shrink_to_fit();
    // Open connections stay, as do ended ones on which faults still send, because
    // recordSentAfterClose() and afterCloseEvent() look them up by id.
    std::erase_if(m_connections, [this](const ConnectionRecord &c) {
        return !c.isOpen() && std::find(m_sendingOn.begin(), m_sendingOn.end(), c.id) == m_sendingOn.end();
    });
    relocateCurrent();
    // The entries hold indices into the chunks just cleared; left in place, an old index could
    // later name a different chunk.
    for (Unforwarded &pending : m_unforwarded)
        pending.clear();
    // Losses from before the clear go without an event, so that they do not appear in the new
    // recording.
    m_notKept = {};
    m_notKeptReport.stop();
    ++m_clearCount;
    emit cleared();
}

} // namespace session
