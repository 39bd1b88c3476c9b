#pragma once

#include <QHostAddress>
#include <QString>

#include <cerrno>
#include <cstring>

// How the endpoint words addresses and failures in its events and messages; shared by the
// files that make up SocketEndpoint.
namespace EndpointTexts {

// What a failure to listen means, for the window's message.
inline QString plainListenReason(int error)
{
    switch (error) {
    case EADDRINUSE:
        return QStringLiteral("the port is already in use");
    case EACCES:
    case EPERM:
        return QStringLiteral("permission denied (ports below 1024 need administrator rights)");
    case EADDRNOTAVAIL:
        return QStringLiteral("the address is not available on this machine");
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return QStringLiteral("the system is out of sockets");
    default:
        return QString::fromLocal8Bit(::strerror(error));
    }
}

inline QString systemWords(int error)
{
    return QString::fromLocal8Bit(::strerror(error));
}

// An address as people read it: IPv4 in dotted form also when it came over IPv6.
inline QHostAddress plainAddress(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

// "127.0.0.1:80", "[::1]:80".
inline QString hostAndPort(const QHostAddress &address, quint16 port)
{
    const QHostAddress plain = plainAddress(address);
    const QString text = plain.toString();
    return plain.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]:%2").arg(text).arg(port)
                                                              : QStringLiteral("%1:%2").arg(text).arg(port);
}

// "Client 127.0.0.1 51234", as the window shows a client's address.
inline QString clientText(const QHostAddress &address, quint16 port)
{
    return QStringLiteral("Client %1 %2").arg(plainAddress(address).toString()).arg(port);
}

} // namespace EndpointTexts
