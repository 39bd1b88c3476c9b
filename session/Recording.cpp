#include "session/Recording.h"

#include <algorithm>

namespace session {

QString directionName(Direction direction)
{
    switch (direction) {
    case Direction::ClientToRelay:
        return QStringLiteral("client→relay");
    case Direction::RelayToServer:
        return QStringLiteral("relay→server");
    case Direction::ServerToRelay:
        return QStringLiteral("server→relay");
    case Direction::RelayToClient:
        return QStringLiteral("relay→client");
    }
    return QString();
}

QString ConnectionRecord::peerText() const
{
    if (!peerAddress.isNull()) {
        QString address = peerAddress.toString();
        bool mapped = false;
        const QHostAddress v4(peerAddress.toIPv4Address(&mapped));
        if (mapped)
            address = v4.toString();
        return address + u' ' + QString::number(peerPort);
    }
    if (!host.isEmpty())
        return host + u':' + QString::number(hostPort);
    return QStringLiteral("(unknown)");
}

const ConnectionRecord *Recording::connection(quint32 id) const
{
    const auto it = std::lower_bound(m_connections.begin(), m_connections.end(), id,
                                     [](const ConnectionRecord &c, quint32 wanted) { return c.id < wanted; });
    return it != m_connections.end() && it->id == id ? &*it : nullptr;
}

} // namespace session
