#include "TrafficFaults.h"

#include "FaultDrain.h"

#include "net/Backpressure.h"
#include "net/SocketEndpoint.h"
#include "net/TcpConnection.h"
#include "runtime/RuntimeError.h"
#include "session/SessionRecorder.h"

#include <QTimer>

#include <algorithm>

using faults::Ending;
using faults::Way;
using session::EventKind;
using session::Side;

namespace {

// The side whose peer receives what a way forwards: its connection is the one the faults act on.
Side sinkSide(Way way)
{
    return way == Way::ClientToServer ? Side::Server : Side::Client;
}

// How long a reset waits for what was forwarded before it to reach the system.
constexpr int kResetWaitsForQueueMs = 2000;

} // namespace

TrafficFaults::TrafficFaults(SocketEndpoint &client, SocketEndpoint &server, session::SessionRecorder &recorder,
                             QObject *parent)
    : faults::FaultControl(parent)
    , m_client(client)
    , m_server(server)
    , m_recorder(recorder)
{
    for (Way way : faults::kWays) {
        auto *stage = new faults::FaultStage(way, this);
        m_stages[size_t(way)] = stage;
        connect(stage, &faults::FaultStage::sendPiece, this, [this, way](const QByteArray &piece) { sendOn(way, piece); });
        connect(stage, &faults::FaultStage::finishNow, this, [this, way] {
            if (std::function<void()> passOn = std::exchange(m_passFinishOn[size_t(way)], {}))
                passOn();
        });
        connect(stage, &faults::FaultStage::fired, this, [this, way](const QString &text) {
            m_recorder.faultEvent(sinkSide(way), EventKind::FaultActed, text);
        });
        connect(stage, &faults::FaultStage::ruleFired, this, [this](int rule) {
            if (rule >= 0 && size_t(rule) < m_ruleFires.size()) {
                ++m_ruleFires[size_t(rule)];
                emit ruleFiresChanged();
            }
        });
        connect(stage, &faults::FaultStage::heldChanged, this, [this, way] { emit heldChanged(way); });
        connect(stage, &faults::FaultStage::queuedChanged, this, [this, way](qint64 queued) { holdBack(way, queued); });
        connect(stage, &faults::FaultStage::endBoth, this, [this, way](Ending ending, const QString &) { endBoth(way, ending); });
        SocketEndpoint *sink = &sinkOf(way);
        stage->setSinkReady([sink] { return sink->bytesToWrite() == 0 && sink->systemUnacknowledged() == 0; });
        connect(sink, &SocketEndpoint::queueChanged, stage, [stage](qint64 queued) {
            if (queued == 0)
                stage->sinkDrained();
        });
        // A close waits behind what the faults still have for the connection: it follows on
        // the closing connection. What waited for a connection that is gone is lost, and said so.
        sink->setCloseHandover([this, way](TcpConnection &connection) { return handOver(way, connection); });
        connect(sink, &SocketEndpoint::closed, this, [this, way] { onSinkClosed(way); });
    }
    // The limit counts the bytes of one connection pair: a new client or a new server
    // connection starts it again.
    for (SocketEndpoint *side : {&m_client, &m_server}) {
        connect(side, &SocketEndpoint::eventOccurred, this, [this](const EndpointEvent &event) {
            if (event.kind != EndpointEvent::Kind::Accepted && event.kind != EndpointEvent::Kind::Connected)
                return;
            for (Way way : faults::kWays)
                stage(way).restartCount();
        });
    }
}

std::vector<faults::FaultStage *> TrafficFaults::stagesOf(Way way)
{
    std::vector<faults::FaultStage *> stages;
    for (FaultDrain *drain : m_drains[size_t(way)])
        stages.push_back(&drain->stage());
    stages.push_back(&stage(way));
    return stages;
}

bool TrafficFaults::handOver(Way way, TcpConnection &connection)
{
    faults::FaultStage &current = stage(way);
    if (current.queuedBytes() == 0 && current.held().empty())
        return false;
    const Side side = sinkSide(way);
    const QString peer = side == Side::Client ? QStringLiteral("The client's connection") : QStringLiteral("The server's connection");
    m_recorder.faultEvent(side, EventKind::FaultActed,
                          QStringLiteral("%1 closes with %2 bytes %3 still to send on: they follow as the faults say, then the close")
                              .arg(peer)
                              .arg(current.queuedBytes())
                              .arg(faults::wayName(way)));
    // What follows is recorded on this connection, also once a newer one stands on its side.
    const quint32 id = m_recorder.closeFollowsFaults(side);
    auto *drain = new FaultDrain(way, connection, peer, this);
    drain->stage().setFaults(m_settings.of(way));
    m_drains[size_t(way)].push_back(drain);
    connect(drain, &FaultDrain::event, this, [this, id, side](const QString &text) {
        if (id == 0)
            m_recorder.faultEvent(side, EventKind::FaultActed, text);
        else
            m_recorder.afterCloseEvent(id, EventKind::FaultActed, text);
    });
    connect(drain, &FaultDrain::sentOn, this, [this, id](const QByteArray &piece) {
        m_recorder.recordSentAfterClose(id, piece);
    });
    connect(drain, &FaultDrain::ended, this, [this, id, side](EventKind how, const QString &text) {
        if (id == 0)
            m_recorder.faultEvent(side, EventKind::FaultActed, text);
        else
            m_recorder.afterCloseEvent(id, how, text);
    });
    connect(drain, &FaultDrain::heldChanged, this, [this, way] { emit heldChanged(way); });
    connect(drain, &FaultDrain::finished, this, [this, way, drain] {
        std::erase(m_drains[size_t(way)], drain);
        emit heldChanged(way);
    });
    current.moveInto(drain->stage());
    drain->start();
    emit heldChanged(way);
    return true;
}

void TrafficFaults::onSinkClosed(Way way)
{
    faults::FaultStage &current = stage(way);
    if (const qint64 left = current.queuedBytes(); left > 0)
        m_recorder.faultEvent(sinkSide(way), EventKind::FaultActed,
                              QStringLiteral("%1 bytes %2 not delivered: the %3's connection ended before they could be sent")
                                  .arg(left)
                                  .arg(faults::wayName(way), sinkSide(way) == Side::Client ? QStringLiteral("client")
                                                                                           : QStringLiteral("server")));
    current.reset();
    // A FIN that waited passes.
    if (std::function<void()> passOn = std::exchange(m_passFinishOn[size_t(way)], {}))
        passOn();
}

SocketEndpoint &TrafficFaults::sinkOf(Way way) const
{
    return way == Way::ClientToServer ? m_server : m_client;
}

SocketEndpoint &TrafficFaults::sourceOf(Way way) const
{
    return way == Way::ClientToServer ? m_client : m_server;
}

void TrafficFaults::setSettings(const faults::FaultSettings &settings)
{
    if (settings == m_settings)
        return;
    const faults::FaultSettings before = std::exchange(m_settings, settings);
    if (before.rules != settings.rules)
        m_ruleFires.assign(settings.rules.size(), 0);
    recordChanges(before, settings);
    for (Way way : faults::kWays) {
        stage(way).setRules(settings.rules);
        stage(way).setFaults(settings.of(way));
        // Drains may end while their faults change.
        const std::vector<FaultDrain *> drains = m_drains[size_t(way)];
        for (FaultDrain *drain : drains)
            if (std::find(m_drains[size_t(way)].begin(), m_drains[size_t(way)].end(), drain) != m_drains[size_t(way)].end())
                drain->stage().setFaults(settings.of(way));
    }
    emit settingsChanged();
    if (before.rules != settings.rules)
        emit ruleFiresChanged();
}

void TrafficFaults::recordChanges(const faults::FaultSettings &before, const faults::FaultSettings &after)
{
    for (Way way : faults::kWays) {
        const QStringList was = before.of(way).describe();
        const QStringList is = after.of(way).describe();
        QStringList changes;
        for (const QString &part : is)
            if (!was.contains(part))
                changes << part + QStringLiteral(" on");
        for (const QString &part : was)
            if (!is.contains(part))
                changes << part + QStringLiteral(" off");
        if (!changes.isEmpty())
            m_recorder.faultEvent(sinkSide(way), EventKind::FaultChanged,
                                  QStringLiteral("Faults %1: %2").arg(faults::wayName(way), changes.join(QStringLiteral(", "))));
    }
    if (before.rules != after.rules) {
        QStringList rules;
        for (size_t i = 0; i < after.rules.size(); ++i)
            rules << QStringLiteral("%1. %2").arg(i + 1).arg(after.rules[i].describe());
        m_recorder.faultEvent(Side::Client, EventKind::FaultChanged,
                              rules.isEmpty() ? QStringLiteral("Rules: none") : QStringLiteral("Rules: ") + rules.join(QStringLiteral("; ")));
    }
}

void TrafficFaults::forward(Way way, const QByteArray &chunk)
{
    stage(way).push(chunk);
}

bool TrafficFaults::deferFinish(SocketEndpoint &sender, std::function<void()> passOn)
{
    const Way way = &sender == &m_client ? Way::ClientToServer : Way::ServerToClient;
    if (!routes(way))
        return false;
    m_passFinishOn[size_t(way)] = std::move(passOn);
    stage(way).finishAfterQueued();
    return true;
}

void TrafficFaults::sendOn(Way way, const QByteArray &piece)
{
    SocketEndpoint &sink = sinkOf(way);
    if (sink.State() != sckConnected || sink.sendingShut())
        return;
    const Side side = sinkSide(way);
    m_recorder.setAlteringSends(side, true);
    try {
        sink.SendData(piece);
    } catch (const RuntimeError &error) {
        m_recorder.faultEvent(side, EventKind::FaultActed, error.message());
    }
    m_recorder.setAlteringSends(side, false);
}

void TrafficFaults::holdBack(Way way, qint64 queued)
{
    SocketEndpoint &source = sourceOf(way);
    const qint64 waiting = queued + sinkOf(way).bytesToWrite();
    if (queued > 0 && waiting > Backpressure::kHighWaterBytes)
        source.pauseReading(waiting, SocketEndpoint::ReadPause::FaultsBehind);
    else if (waiting < Backpressure::kLowWaterBytes || queued == 0)
        source.resumeReading(waiting, SocketEndpoint::ReadPause::FaultsBehind);
}

void TrafficFaults::endBoth(Way way, Ending ending)
{
    SocketEndpoint &sink = sinkOf(way);
    // Out of the stage's own pass, and for a reset once what went before it reached the
    // system, so that the peer gets every byte up to the limit and then the reset.
    auto fire = std::make_shared<std::function<void()>>();
    auto done = std::make_shared<bool>(false);
    *fire = [this, ending, done] {
        if (std::exchange(*done, true))
            return;
        emit endRequested(true, true, ending);
    };
    if (ending == Ending::Reset && sink.bytesToWrite() > 0) {
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = connect(&sink, &SocketEndpoint::queueChanged, this, [fire, connection](qint64 queued) {
            if (queued > 0)
                return;
            QObject::disconnect(*connection);
            (*fire)();
        });
        QTimer::singleShot(kResetWaitsForQueueMs, this, [fire, connection] {
            QObject::disconnect(*connection);
            (*fire)();
        });
        return;
    }
    QTimer::singleShot(0, this, [fire] { (*fire)(); });
}

void TrafficFaults::resetNow(bool client, bool server)
{
    if (!client && !server)
        return;
    const QString which = client && server ? QStringLiteral("both sides") : client ? QStringLiteral("the client side")
                                                                                    : QStringLiteral("the server side");
    m_recorder.faultEvent(client ? Side::Client : Side::Server, EventKind::FaultActed, QStringLiteral("Reset now: ") + which);
    emit endRequested(client, server, Ending::Reset);
}
