#pragma once

#include "session/Recording.h"

#include <QObject>
#include <QTimer>

#include <array>

class SocketEndpoint;
struct EndpointEvent;

namespace session {

// Records a relay session by observing its two endpoints: what each received, what each sent
// and every event. A chunk's bytes go to the boxes' store, and the boxes that show the chunk
// refer to the span the store gave it (storedSpanOf), so the store writes it once; the
// recording keeps only where they lie and a few counters: constant time and a few bytes per
// chunk, so the relay never waits for it. Viewers poll chunks() and events(); only events and
// Clear are signalled, since they are rare.
class SessionRecorder final : public QObject, public Recording
{
    Q_OBJECT

public:
    explicit SessionRecorder(QObject *parent = nullptr);
    ~SessionRecorder() override;

    // Observes the client-side and the server-side endpoint from now on.
    void observe(SocketEndpoint *client, SocketEndpoint *server);
    // Where the bytes of chunks recorded from now on go; without a store they are held in
    // memory. While the store cannot write, chunks are counted but not kept, so that a full
    // disk costs no memory: an event "N bytes not kept: the disk is full" says how much went
    // by, at the latest a second later, before the next event, and when the store takes bytes
    // again.
    void setStore(std::shared_ptr<ChunkStore> store);

    // The window held what the server sent while its client was being accepted, and has now
    // forwarded it to that client.
    void greetingForwarded(qint64 chunks, qint64 bytes);
    // A fault changed or acted: an event of that side's connection (or of none between two).
    void faultEvent(Side side, EventKind kind, const QString &text);
    // While on, what the side sends that is not a received chunk forwarded as it came is
    // recorded as altered by a fault, not as sent by hand.
    void setAlteringSends(Side side, bool on) { m_altering[size_t(side)] = on; }

    // A connection that the window closes while faults still have bytes for its peer goes on
    // sending them: what it sends and how it ends belong to that connection, whichever
    // connection is current on its side meanwhile. Call before the close is recorded; returns
    // the side's open connection's id, 0 for none.
    quint32 closeFollowsFaults(Side side);
    // What such a connection sent on after the close, recorded as altered by a fault.
    void recordSentAfterClose(quint32 connection, const QByteArray &piece);
    // An event of such a connection; one that ends it (ClosedAfterFaults, PeerClosed,
    // PeerReset, ResetByUser) is its end.
    void afterCloseEvent(quint32 connection, EventKind kind, const QString &text);

    // Drops every chunk, every event and the connections that ended; open connections go on
    // with their offsets and counters. Gives the memory back.
    void clear();
    // Counts the clears, so a viewer sees that what it read is gone.
    quint64 clearCount() const { return m_clearCount; }

    // The newest event, or nullptr.
    const EventRecord *latestEvent() const { return m_events.empty() ? nullptr : &m_events.back(); }

    static Microseconds now();

    // Where the store keeps a chunk received lately and not forwarded yet (the one GetData
    // just handed out, or one of a held greeting): a box that shows it refers to those bytes.
    // None when the chunk is not among them or was kept in memory.
    std::optional<StoredSpan> storedSpanOf(const QByteArray &chunk) const;

    // The recording side of the endpoints' signals; public so that a test can feed them.
    void recordReceived(Side side, const QByteArray &chunk);
    void recordSent(Side side, const QByteArray &chunk);
    void recordEvent(Side side, const EndpointEvent &event);

signals:
    void eventRecorded(const session::EventRecord &event);
    void cleared();
    // The oldest chunks' bytes were dropped for the store's disk budget: droppedChunks() grew.
    void olderChunksDropped();
    // A chunk was recorded that no endpoint's signal announced (recordSentAfterClose).
    void sentAfterClose();

private:
    // Received chunks that were not forwarded yet: a few of the newest per side, since a
    // forward follows its receipt within one handler (or a held greeting, a handful). Each
    // holds its QByteArray, so that its memory cannot be reused for another chunk while a
    // forward is matched against it.
    struct Unforwarded
    {
        static constexpr int kCapacity = 64;
        struct Entry
        {
            qint64 index = -1;
            QByteArray chunk;
        };
        std::array<Entry, kCapacity> entries{};
        int next = 0;
        int count = 0;
        void add(qint64 index, const QByteArray &chunk);
        void clear();
    };

    ConnectionRecord &openConnection(Side side);
    ConnectionRecord *connectionOf(quint32 id);
    ConnectionRecord *currentOpen(Side side);
    ConnectionRecord &startConnection(Side side, Microseconds time);
    // Both ends of a connection that now stands; returns its id.
    static quint32 establish(ConnectionRecord &connection, const EndpointEvent &event);
    void endConnection(ConnectionRecord &connection, Microseconds time, const QString &how);
    qint64 matchForward(Side receivedOn, const QByteArray &chunk);
    // The slot of pending that holds this very chunk, or -1.
    int findUnforwarded(const Unforwarded &pending, const QByteArray &chunk) const;
    std::optional<StoredSpan> store(const QByteArray &chunk);
    void addEvent(EventRecord record);
    void appendEvent(EventRecord record);
    // Counts a chunk that the store could not keep.
    void notKept(Side side, qint64 bytes);
    // Records how much was not kept since the last time, one event per side.
    void reportNotKept();
    void relocateCurrent();

    quint32 m_nextId = 1;
    // Index in m_connections of each side's newest connection, -1 for none.
    std::array<qint64, 2> m_current{-1, -1};
    std::array<Unforwarded, 2> m_unforwarded;
    quint64 m_clearCount = 0;
    std::array<bool, 2> m_altering{false, false};
    // Connections still sending on after the window closed them: a clear keeps them.
    std::vector<quint32> m_sendingOn;
    std::array<qint64, 2> m_notKept{};
    QString m_notKeptReason;
    QTimer m_notKeptReport;
};

} // namespace session
