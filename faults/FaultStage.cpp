#include "faults/FaultStage.h"

#include <QDateTime>
#include <QScopedValueRollback>

#include <algorithm>
#include <cmath>
#include <utility>

namespace faults {

namespace {

// With a rate, a piece waits until at least this share of a second's bytes may go, so that a
// fast rate is not sent a byte at a time and a slow one still flows smoothly.
constexpr qint64 kRateStepsPerSecond = 100;
constexpr qint64 kLargestRateStep = 256 * 1024;
// Slices given no gap still leave at least this far apart, so that a peer that reads at once
// reads each piece on its own instead of finding several in its receive buffer.
constexpr qint64 kBackToBackPaceNs = 1000 * 1000;
// How often a slice looks again whether the peer's system has acknowledged the last piece.
constexpr qint64 kAcknowledgePollMs = 1;

} // namespace

FaultStage::FaultStage(Way way, QObject *parent)
    : QObject(parent)
    , m_way(way)
{
    m_clock.start();
    m_pumpTimer.setSingleShot(true);
    m_pumpTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_pumpTimer, &QTimer::timeout, this, &FaultStage::pump);
    connect(&m_dueDeadline, &PreciseDeadline::timeout, this, &FaultStage::pump);
    m_blackHoleClose.setSingleShot(true);
    connect(&m_blackHoleClose, &QTimer::timeout, this, [this] {
        endAll(Ending::Close, QStringLiteral("Black hole %1: closing both sides after %2")
                                  .arg(wayName(m_way), durationText(m_blackHoleClose.interval())));
    });
    m_slowClose.setSingleShot(true);
    m_slowClose.setTimerType(Qt::PreciseTimer);
    connect(&m_slowClose, &QTimer::timeout, this, [this] {
        m_finishPending = false;
        emit fired(QStringLiteral("Slow close %1: the end of sending passed on after %2")
                       .arg(wayName(m_way), durationText(m_slowClose.interval())));
        emit finishNow();
    });
}

void FaultStage::setFaults(const WayFaults &faults)
{
    const qint64 now = m_clock.elapsed();
    const bool rateChanged = faults.rateBytesPerSecond != m_faults.rateBytesPerSecond;
    const bool holdEnds = m_faults.hold && !faults.hold;
    const bool delayEnds = m_faults.delay && !faults.delay;
    const bool slowCloseEnds = m_faults.slowCloseMs && !faults.slowCloseMs;
    m_faults = faults;
    if (rateChanged) {
        // A new rate starts with an empty bucket, so that it is kept from its first second on.
        m_tokens = 0;
        m_tokensAtMs = now;
    }
    if (!faults.blackHole)
        m_blackHoleClose.stop();
    if (delayEnds) {
        const qint64 nowNs = m_clock.nsecsElapsed();
        for (Outgoing &item : m_outgoing)
            item.dueNs = std::min(item.dueNs, nowNs);
        m_lastDueNs = std::min(m_lastDueNs, nowNs);
    }
    if (!faults.slice)
        m_nextPieceAtMs = 0;
    m_pieceSize = 0;
    if (slowCloseEnds && m_slowClose.isActive())
        m_slowClose.stop();
    if (holdEnds)
        forwardAll();
    pump();
}

void FaultStage::setRules(const std::vector<Rule> &rules)
{
    m_rules = rules;
    m_matcher.setRules(rules, m_way);
}

void FaultStage::push(const QByteArray &chunk)
{
    if (chunk.isEmpty() || m_limitReached)
        return;
    const quint64 generation = m_generation;
    QByteArray bytes = chunk;
    int extraDelayMs = 0;
    bool holdThis = false;
    if (const std::optional<RuleMatcher::Match> match = m_matcher.scan(chunk)) {
        const Rule &rule = m_rules[size_t(match->rule)];
        emit ruleFired(match->rule);
        emit fired(QStringLiteral("Rule %1 fired on %2 bytes %3: %4")
                       .arg(match->rule + 1)
                       .arg(chunk.size())
                       .arg(wayName(m_way), rule.describe()));
        if (generation != m_generation)
            return;
        switch (rule.action.kind) {
        case RuleActionKind::Hold:
            holdThis = true;
            break;
        case RuleActionKind::Delay:
            extraDelayMs = rule.action.delayMs;
            break;
        case RuleActionKind::Replace:
            bytes = m_matcher.replaceAll(chunk, *match, rule.action.replacement);
            break;
        case RuleActionKind::Drop:
            return;
        case RuleActionKind::Close:
        case RuleActionKind::Reset: {
            const Ending ending = rule.action.kind == RuleActionKind::Close ? Ending::Close : Ending::Reset;
            endAll(ending, QStringLiteral("Rule %1: %2 both sides").arg(match->rule + 1).arg(endingName(ending)));
            return;
        }
        }
    }
    if (m_faults.blackHole) {
        startBlackHoleClose();
        return;
    }
    if (holdThis || m_faults.hold || !m_held.empty()) {
        hold(bytes);
        return;
    }
    enqueue(bytes, extraDelayMs);
}

void FaultStage::hold(const QByteArray &bytes)
{
    m_held.push_back(HeldChunk{m_nextHeldId++, QDateTime::currentMSecsSinceEpoch(), bytes, false});
    m_heldBytes += bytes.size();
    emit heldChanged();
    tellQueued();
}

void FaultStage::enqueue(const QByteArray &bytes, int extraDelayMs)
{
    if (bytes.isEmpty()) {
        pump();
        return;
    }
    // To the nanosecond: a due time in whole milliseconds lets a chunk go up to one early.
    const qint64 nowNs = m_clock.nsecsElapsed();
    qint64 delay = extraDelayMs;
    if (m_faults.delay) {
        delay += m_faults.delay->ms;
        if (m_faults.delay->jitterMs > 0)
            delay += qint64(m_random.bounded(2 * m_faults.delay->jitterMs + 1)) - m_faults.delay->jitterMs;
    }
    // A chunk never overtakes the one before it.
    const qint64 due = std::max(nowNs + std::max<qint64>(delay, 0) * 1'000'000, m_lastDueNs);
    m_lastDueNs = due;
    m_outgoing.push_back(Outgoing{bytes, 0, due});
    m_outgoingBytes += bytes.size();
    tellQueued();
    pump();
}

qint64 FaultStage::nextPieceSize()
{
    const Slice &slice = *m_faults.slice;
    qint64 size = slice.bytes;
    if (slice.variation > 0)
        size += qint64(m_random.bounded(2 * slice.variation + 1)) - slice.variation;
    return std::max<qint64>(size, 1);
}

void FaultStage::refill(qint64 now)
{
    const double rate = double(*m_faults.rateBytesPerSecond);
    m_tokens = std::min(rate, m_tokens + double(now - m_tokensAtMs) * rate / 1000.0);
    m_tokensAtMs = now;
}

void FaultStage::schedule(qint64 inMs)
{
    const int ms = int(std::clamp<qint64>(inMs, 0, 24 * 3600 * 1000));
    if (!m_pumpTimer.isActive() || m_pumpTimer.remainingTime() > ms)
        m_pumpTimer.start(ms);
}

void FaultStage::scheduleNs(qint64 inNs)
{
    if (!m_dueDeadline.isActive() || m_dueDeadline.remainingNs() > inNs)
        m_dueDeadline.startIn(inNs);
}

void FaultStage::pump()
{
    if (m_pumping)
        return;
    QScopedValueRollback<bool> guard(m_pumping, true);
    const quint64 generation = m_generation;
    while (!m_outgoing.empty()) {
        const qint64 now = m_clock.elapsed();
        Outgoing &front = m_outgoing.front();
        if (const qint64 nowNs = m_clock.nsecsElapsed(); front.dueNs > nowNs) {
            scheduleNs(front.dueNs - nowNs);
            return;
        }
        if (m_faults.slice && m_nextPieceAtMs > now) {
            schedule(m_nextPieceAtMs - now);
            return;
        }
        if (m_faults.slice) {
            const qint64 sinceLast = m_clock.nsecsElapsed() - m_lastPieceNs;
            const qint64 pace = std::max<qint64>(qint64(m_faults.slice->gapMs) * 1000 * 1000, kBackToBackPaceNs);
            if (m_piecesSent > 0 && sinceLast < pace) {
                schedule((pace - sinceLast + 999999) / 1000000);
                return;
            }
            // Each piece leaves only once the one before it has left this side altogether.
            if (m_sinkReady && !m_sinkReady()) {
                schedule(kAcknowledgePollMs);
                return;
            }
        }
        const qint64 remaining = front.bytes.size() - front.sent;
        qint64 size = remaining;
        if (m_faults.slice) {
            if (m_pieceSize <= 0)
                m_pieceSize = nextPieceSize();
            size = std::min(size, m_pieceSize);
        }
        if (m_faults.rateBytesPerSecond) {
            refill(now);
            const qint64 rate = *m_faults.rateBytesPerSecond;
            const qint64 step = std::clamp<qint64>(rate / kRateStepsPerSecond, 1, kLargestRateStep);
            const qint64 wanted = std::min(size, step);
            if (m_tokens < double(wanted)) {
                schedule(qint64(std::ceil((double(wanted) - m_tokens) * 1000.0 / double(rate))));
                return;
            }
            size = std::min(size, qint64(m_tokens));
            m_tokens -= double(size);
        }
        if (m_faults.limit)
            size = std::min(size, std::max<qint64>(m_faults.limit->bytes - m_forwarded, 0));
        if (size > 0) {
            const QByteArray piece = front.sent == 0 && size == front.bytes.size() ? front.bytes
                                                                                  : front.bytes.mid(front.sent, size);
            front.sent += size;
            m_outgoingBytes -= size;
            m_forwarded += size;
            m_pieceSize = 0;
            m_lastPieceNs = m_clock.nsecsElapsed();
            ++m_piecesSent;
            if (front.sent == front.bytes.size())
                m_outgoing.pop_front();
            emit sendPiece(piece);
            if (generation != m_generation)
                return;
            tellQueued();
        }
        if (m_faults.limit && m_forwarded >= m_faults.limit->bytes) {
            m_limitReached = true;
            endAll(m_faults.limit->ending, QStringLiteral("Limit of %1 bytes %2 reached: %3 both sides")
                                               .arg(m_faults.limit->bytes)
                                               .arg(wayName(m_way), endingName(m_faults.limit->ending)));
            return;
        }
        if (m_faults.slice) {
            m_nextPieceAtMs = now + m_faults.slice->gapMs;
            // Each piece is handed to the system on a pass of its own, so that it leaves as a
            // segment of its own.
            if (!m_outgoing.empty()) {
                schedule(std::max<qint64>(m_faults.slice->gapMs, kBackToBackPaceNs / 1000000));
                return;
            }
        }
    }
    if (m_held.empty() && m_finishPending && !m_slowClose.isActive()) {
        if (m_faults.slowCloseMs && *m_faults.slowCloseMs > 0) {
            m_slowClose.start(*m_faults.slowCloseMs);
            return;
        }
        m_finishPending = false;
        emit finishNow();
    }
}

void FaultStage::tellQueued()
{
    emit queuedChanged(queuedBytes());
}

void FaultStage::finishAfterQueued()
{
    m_finishPending = true;
    pump();
}

void FaultStage::startBlackHoleClose()
{
    if (m_faults.blackHole->closeAfterMs > 0 && !m_blackHoleClose.isActive())
        m_blackHoleClose.start(m_faults.blackHole->closeAfterMs);
}

void FaultStage::endAll(Ending ending, const QString &why)
{
    // Nothing more goes on until the connection has gone and the stage starts again.
    m_limitReached = true;
    m_outgoing.clear();
    m_outgoingBytes = 0;
    m_held.clear();
    m_heldBytes = 0;
    m_pumpTimer.stop();
    m_dueDeadline.stop();
    m_blackHoleClose.stop();
    emit heldChanged();
    tellQueued();
    emit fired(why);
    emit endBoth(ending, why);
}

void FaultStage::reset()
{
    ++m_generation;
    m_outgoing.clear();
    m_outgoingBytes = 0;
    const bool hadHeld = !m_held.empty();
    m_held.clear();
    m_heldBytes = 0;
    m_pumpTimer.stop();
    m_dueDeadline.stop();
    m_blackHoleClose.stop();
    m_slowClose.stop();
    m_matcher.forgetTail();
    m_forwarded = 0;
    m_limitReached = false;
    m_finishPending = false;
    m_lastDueNs = 0;
    m_nextPieceAtMs = 0;
    m_pieceSize = 0;
    m_tokens = 0;
    m_tokensAtMs = m_clock.elapsed();
    if (hadHeld)
        emit heldChanged();
    tellQueued();
}

void FaultStage::restartCount()
{
    m_forwarded = 0;
    m_limitReached = false;
}

void FaultStage::moveInto(FaultStage &other)
{
    // Times move from this stage's clock onto the other's.
    const qint64 shift = other.m_clock.elapsed() - m_clock.elapsed();
    const qint64 shiftNs = other.m_clock.nsecsElapsed() - m_clock.nsecsElapsed();
    other.m_held = std::exchange(m_held, {});
    other.m_heldBytes = std::exchange(m_heldBytes, 0);
    other.m_nextHeldId = m_nextHeldId;
    other.m_outgoing = std::exchange(m_outgoing, {});
    for (Outgoing &item : other.m_outgoing)
        item.dueNs += shiftNs;
    other.m_outgoingBytes = std::exchange(m_outgoingBytes, 0);
    other.m_lastDueNs = m_lastDueNs + shiftNs;
    other.m_nextPieceAtMs = m_nextPieceAtMs ? m_nextPieceAtMs + shift : 0;
    other.m_pieceSize = m_pieceSize;
    other.m_tokens = m_tokens;
    other.m_tokensAtMs = m_tokensAtMs + shift;
    other.m_forwarded = m_forwarded;
    other.m_limitReached = m_limitReached;
    other.m_finishPending = std::exchange(m_finishPending, false);
    other.m_random = m_random;
    // As if a piece had just left: the pace holds across the move.
    other.m_lastPieceNs = other.m_clock.nsecsElapsed();
    other.m_piecesSent = m_piecesSent;
    reset();
    emit other.heldChanged();
    other.tellQueued();
    other.pump();
}

bool FaultStage::forwardFirst()
{
    if (m_held.empty())
        return false;
    const HeldChunk first = m_held.front();
    m_held.pop_front();
    m_heldBytes -= first.bytes.size();
    emit heldChanged();
    emit fired(QStringLiteral("Held chunk %1 (%2 bytes%3) forwarded %4")
                   .arg(first.id)
                   .arg(first.bytes.size())
                   .arg(first.edited ? QStringLiteral(", edited") : QString(), wayName(m_way)));
    enqueue(first.bytes, 0);
    return true;
}

void FaultStage::forwardAll()
{
    while (forwardFirst()) {
    }
}

bool FaultStage::edit(quint64 id, const QByteArray &bytes)
{
    for (HeldChunk &chunk : m_held) {
        if (chunk.id != id)
            continue;
        m_heldBytes += bytes.size() - chunk.bytes.size();
        chunk.bytes = bytes;
        chunk.edited = true;
        emit heldChanged();
        tellQueued();
        return true;
    }
    return false;
}

bool FaultStage::drop(quint64 id)
{
    const auto it = std::find_if(m_held.begin(), m_held.end(), [id](const HeldChunk &c) { return c.id == id; });
    if (it == m_held.end())
        return false;
    const qint64 size = it->bytes.size();
    m_heldBytes -= size;
    m_held.erase(it);
    emit heldChanged();
    emit fired(QStringLiteral("Held chunk %1 (%2 bytes) dropped %3").arg(id).arg(size).arg(wayName(m_way)));
    tellQueued();
    pump();
    return true;
}

} // namespace faults
