#pragma once

#include "faults/FaultSettings.h"
#include "faults/PreciseDeadline.h"
#include "faults/RuleMatcher.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QRandomGenerator>
#include <QTimer>

#include <deque>
#include <functional>

namespace faults {

// The forwarding of one way while faults or rules act on it: chunks go in as they arrive and
// come out through sendPiece() when and as the faults say, always in the order they came.
//
// A chunk passes the rules first (the first rule that matches acts on it), then a black hole
// swallows it, or it waits in the hold queue (and every chunk after it too, so that the stream
// keeps its order) until forwarded by hand; then it waits out its delay, the rate's token
// bucket and the slicing, and the limit counts it. The end of sending that the way's sender
// passes (finishAfterQueued) waits behind all of it, and then the slow close.
//
// Nothing here knows of sockets: the owner sends the pieces, passes the end and ends both
// sides when asked to.
class FaultStage final : public QObject
{
    Q_OBJECT

public:
    struct HeldChunk
    {
        quint64 id = 0;
        qint64 arrivedMs = 0; // wall clock, milliseconds since 1970
        QByteArray bytes;
        bool edited = false;
    };

    explicit FaultStage(Way way, QObject *parent = nullptr);

    Way way() const { return m_way; }
    // Takes effect at once, also for what waits; switching hold off forwards what is held.
    void setFaults(const WayFaults &faults);
    const WayFaults &faults() const { return m_faults; }
    void setRules(const std::vector<Rule> &rules);
    // Chunks must go through the stage: a fault or rule is set, or something still waits here.
    bool inUse() const { return m_faults.any() || !m_matcher.empty() || busy(); }
    // Something waits here: held or queued bytes, or an end of sending.
    bool busy() const { return !m_held.empty() || !m_outgoing.empty() || m_finishPending; }
    // Whether the receiver has handed everything before to the system: a slice's next piece
    // waits for it, so that each piece leaves on its own, and sinkDrained() goes on.
    void setSinkReady(std::function<bool()> ready) { m_sinkReady = std::move(ready); }
    void sinkDrained() { if (!m_outgoing.empty()) pump(); }
    // Jitter and slice variation come from this seed.
    void setSeed(quint32 seed) { m_random.seed(seed); }

    void push(const QByteArray &chunk);
    // The sender ended its sending: finishNow() once everything before it went out.
    void finishAfterQueued();
    // The connection went: everything waiting is dropped and the counts start again.
    void reset();
    // A new connection pair began: the limit counts its bytes from zero. What waits stays.
    void restartCount();
    // The connection this stage sends on is closing and goes on in another stage: everything
    // that waits here (held chunks, queued bytes, a pending end of sending, the count) moves
    // into it, as it is, and this stage starts again empty.
    void moveInto(FaultStage &other);

    // Held and queued bytes, for holding the sender back.
    qint64 queuedBytes() const { return m_heldBytes + m_outgoingBytes; }
    qint64 forwardedBytes() const { return m_forwarded; }

    const std::deque<HeldChunk> &held() const { return m_held; }
    bool forwardFirst();
    void forwardAll();
    bool edit(quint64 id, const QByteArray &bytes);
    bool drop(quint64 id);

signals:
    void sendPiece(const QByteArray &piece);
    // Pass the sender's end of sending on now.
    void finishNow();
    // Close or reset both sides.
    void endBoth(faults::Ending ending, const QString &why);
    // A fault or a rule acted: one line for the recording.
    void fired(const QString &text);
    void ruleFired(int ruleIndex);
    void heldChanged();
    void queuedChanged(qint64 bytes);

private:
    struct Outgoing
    {
        QByteArray bytes;
        qint64 sent = 0;
        qint64 dueNs = 0; // on m_clock
    };
    void enqueue(const QByteArray &bytes, int extraDelayMs);
    void hold(const QByteArray &bytes);
    void pump();
    void schedule(qint64 inMs);
    void scheduleNs(qint64 inNs);
    qint64 nextPieceSize();
    void refill(qint64 now);
    void tellQueued();
    void startBlackHoleClose();
    void endAll(Ending ending, const QString &why);

    Way m_way;
    WayFaults m_faults;
    std::function<bool()> m_sinkReady;
    RuleMatcher m_matcher;
    std::vector<Rule> m_rules;
    QRandomGenerator m_random{0x5eed};
    QElapsedTimer m_clock;
    QTimer m_pumpTimer;
    // The due time of the first chunk that a delay holds back, to the nanosecond.
    PreciseDeadline m_dueDeadline;
    QTimer m_blackHoleClose;
    QTimer m_slowClose;

    std::deque<HeldChunk> m_held;
    qint64 m_heldBytes = 0;
    quint64 m_nextHeldId = 1;
    std::deque<Outgoing> m_outgoing;
    qint64 m_outgoingBytes = 0;
    qint64 m_lastDueNs = 0;
    qint64 m_nextPieceAtMs = 0;
    qint64 m_pieceSize = 0; // of the piece under way, chosen once per piece
    qint64 m_lastPieceNs = 0; // when the last piece left, on m_clock
    qint64 m_piecesSent = 0;
    double m_tokens = 0;
    qint64 m_tokensAtMs = 0;
    qint64 m_forwarded = 0;
    bool m_limitReached = false; // or a rule or the black hole ended both sides
    bool m_finishPending = false;
    bool m_pumping = false; // a piece's receiver may push again
    // Bumped by reset(), so that a pass that a receiver interrupted stops.
    quint64 m_generation = 0;
};

} // namespace faults
