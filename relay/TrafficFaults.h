#pragma once

#include "faults/FaultControl.h"
#include "faults/FaultSettings.h"
#include "faults/FaultStage.h"

#include <QObject>

#include <array>
#include <functional>
#include <vector>

class FaultDrain;
class SocketEndpoint;
class TcpConnection;

namespace session {
class SessionRecorder;
}

// The faults and rules that act on the relay's forwarding, one stage per way between the two
// endpoints. The window hands each chunk it forwards to forward() while routes() says so, and
// sends it itself otherwise, as it always did. Every change and every time a fault acts is an
// event of the recording; what the stages send is recorded as it was sent.
//
// Held and delayed bytes count towards backpressure: above the bound that a slow peer may make
// the relay hold, reading from the side that sent them stops until they went on.
class TrafficFaults final : public faults::FaultControl
{
    Q_OBJECT

public:
    TrafficFaults(SocketEndpoint &client, SocketEndpoint &server, session::SessionRecorder &recorder,
                  QObject *parent = nullptr);

    const faults::FaultSettings &settings() const override { return m_settings; }
    // Takes effect at once, also on what waits; each change becomes an event.
    void setSettings(const faults::FaultSettings &settings) override;

    faults::FaultStage &stage(faults::Way way) override { return *m_stages[size_t(way)]; }
    // The stages of connections that closed while bytes waited for them, oldest first, then
    // the stage of the connection now.
    std::vector<faults::FaultStage *> stagesOf(faults::Way way) override;
    bool routes(faults::Way way) const { return m_stages[size_t(way)]->inUse(); }
    void forward(faults::Way way, const QByteArray &chunk);
    // For HalfCloseRelay: the sender's FIN waits behind what its way still holds.
    bool deferFinish(SocketEndpoint &sender, std::function<void()> passOn);

    // How often each rule fired since the rules were last changed.
    const std::vector<qint64> &ruleFires() const override { return m_ruleFires; }

    // The user's reset: the sides chosen, at once.
    void resetNow(bool client, bool server) override;

signals:
    // Ends the chosen sides; the window's controls follow as for a peer that went away.
    void endRequested(bool client, bool server, faults::Ending ending);

private:
    SocketEndpoint &sinkOf(faults::Way way) const;
    SocketEndpoint &sourceOf(faults::Way way) const;
    void sendOn(faults::Way way, const QByteArray &piece);
    void holdBack(faults::Way way, qint64 queued);
    void endBoth(faults::Way way, faults::Ending ending);
    void recordChanges(const faults::FaultSettings &before, const faults::FaultSettings &after);
    // The sink of way closes: what its stage still has follows on the closing connection.
    bool handOver(faults::Way way, TcpConnection &connection);
    void onSinkClosed(faults::Way way);

    SocketEndpoint &m_client;
    SocketEndpoint &m_server;
    session::SessionRecorder &m_recorder;
    faults::FaultSettings m_settings;
    std::array<faults::FaultStage *, faults::kWayCount> m_stages{};
    std::array<std::function<void()>, faults::kWayCount> m_passFinishOn;
    std::vector<qint64> m_ruleFires;
    std::array<std::vector<FaultDrain *>, faults::kWayCount> m_drains;
};
