#include "StatusWarnings.h"

#include "session/Recording.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

using session::EventKind;

QString targetOf(const session::ConnectionRecord *connection)
{
    if (!connection)
        return QString();
    if (!connection->peerAddress.isNull()) {
        bool mapped = false;
        const QHostAddress v4(connection->peerAddress.toIPv4Address(&mapped));
        if (mapped)
            return v4.toString() + u':' + QString::number(connection->peerPort);
        if (connection->peerAddress.protocol() == QAbstractSocket::IPv6Protocol)
            return u'[' + connection->peerAddress.toString() + QStringLiteral("]:") + QString::number(connection->peerPort);
        return connection->peerAddress.toString() + u':' + QString::number(connection->peerPort);
    }
    return connection->host + u':' + QString::number(connection->hostPort);
}

QString withConsequence(const QString &what, const QString &consequence)
{
    return what + QStringLiteral(": ") + consequence;
}

} // namespace

StatusWarnings::StatusWarnings(const session::Recording &recording, std::function<bool()> linkModeOn)
    : m_recording(recording)
    , m_linkModeOn(std::move(linkModeOn))
{
}

QString StatusWarnings::shown() const
{
    const auto newest = std::max_element(m_standing.begin(), m_standing.end(),
                                         [](const Standing &a, const Standing &b) { return a.order < b.order; });
    return newest == m_standing.end() ? QString() : newest->text;
}

std::optional<StatusWarnings::Concern> StatusWarnings::shownConcern() const
{
    const auto newest = std::max_element(m_standing.begin(), m_standing.end(),
                                         [](const Standing &a, const Standing &b) { return a.order < b.order; });
    return newest == m_standing.end() ? std::nullopt : std::optional<Concern>(newest->concern);
}

bool StatusWarnings::raise(Concern concern, const QString &text)
{
    const QString before = shown();
    if (text.isEmpty())
        remove(concern);
    else
        put(concern, text, true);
    return shown() != before;
}

bool StatusWarnings::settle(Concern concern)
{
    const QString before = shown();
    remove(concern);
    return shown() != before;
}

void StatusWarnings::put(Concern concern, const QString &text, bool renew)
{
    const auto found = std::find_if(m_standing.begin(), m_standing.end(),
                                    [concern](const Standing &standing) { return standing.concern == concern; });
    if (found == m_standing.end()) {
        m_standing.push_back(Standing{concern, text, m_nextOrder++});
        return;
    }
    found->text = text;
    if (renew)
        found->order = m_nextOrder++;
}

void StatusWarnings::remove(Concern concern)
{
    std::erase_if(m_standing, [concern](const Standing &standing) { return standing.concern == concern; });
}

QString StatusWarnings::serverText() const
{
    const ServerFailure &failure = *m_serverFailure;
    if (m_client && m_linkModeOn()) {
        const QString what = failure.refused
                                 ? QStringLiteral("Client %1 is connected, but the server %2 refused the connection")
                                       .arg(*m_client, failure.target)
                                 : QStringLiteral("Client %1 is connected, but the server %2 could not be reached (%3)")
                                       .arg(*m_client, failure.target, failure.eventText);
        return withConsequence(what, QStringLiteral("nothing it sends is forwarded"));
    }
    return withConsequence(failure.eventText, QStringLiteral("nothing reaches the server until a connect succeeds"));
}

void StatusWarnings::updateServerText(bool renew)
{
    if (m_serverFailure)
        put(Concern::ServerSide, serverText(), renew);
}

bool StatusWarnings::eventRecorded(const session::EventRecord &event)
{
    const QString before = shown();
    const Concern side = event.side == session::Side::Client ? Concern::ClientSide : Concern::ServerSide;
    const bool onServer = side == Concern::ServerSide;
    // How a connection that the window already closed ends, after what the faults still sent
    // on it, says nothing of the side now: a newer connection may stand there.
    if (const session::ConnectionRecord *c = m_recording.connection(event.connection);
        c && c->closeFollowsFaults && event.kind != EventKind::ClosedByUser)
        return false;
    switch (event.kind) {
    case EventKind::ConnectFailed:
        if (onServer) {
            const session::ConnectionRecord *connection = m_recording.connection(event.connection);
            QString target = targetOf(connection);
            m_serverFailure = ServerFailure{target, event.text, event.reason,
                                            event.reason == QString::fromLocal8Bit(std::strerror(ECONNREFUSED))};
            updateServerText(true);
        }
        break;
    case EventKind::Connecting:
    case EventKind::Connected:
        if (onServer) {
            m_serverFailure.reset();
            remove(Concern::ServerSide);
        }
        break;
    case EventKind::ListenFailed:
        put(side, withConsequence(event.text, QStringLiteral("no client can connect until listening starts")), true);
        break;
    case EventKind::AcceptFailed:
        put(side, event.text, true);
        break;
    case EventKind::PeerReset:
    case EventKind::Failed:
        if (onServer)
            m_serverFailure.reset();
        else
            m_client.reset();
        put(side, withConsequence(event.text, QStringLiteral("what was still on its way may be lost")), true);
        updateServerText(false);
        break;
    case EventKind::Accepted:
        if (!onServer) {
            remove(Concern::ClientSide);
            if (const session::ConnectionRecord *connection = m_recording.connection(event.connection))
                m_client = connection->peerText();
            // The situation of the server's failure changed: a client now waits on it.
            updateServerText(true);
        }
        break;
    case EventKind::Listening:
        if (!onServer)
            remove(Concern::ClientSide);
        [[fallthrough]];
    case EventKind::PeerClosed:
    case EventKind::ClosedByUser:
        if (!onServer && m_client) {
            m_client.reset();
            updateServerText(false);
        }
        break;
    default:
        break;
    }
    return shown() != before;
}
