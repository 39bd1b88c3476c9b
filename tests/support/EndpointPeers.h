#pragma once

// Small helpers for tests that drive a SocketEndpoint against Qt's own sockets.
#include "net/SocketEndpoint.h"

#include <QTcpServer>
#include <QTcpSocket>

// Accepts the first request on the endpoint that listened, closing the listener first.
inline void acceptOnListener(SocketEndpoint &endpoint)
{
    QObject::connect(&endpoint, &SocketEndpoint::ConnectionRequest, &endpoint, [&endpoint](qint32 id) {
        endpoint.Close();
        endpoint.setLocalPort(0);
        endpoint.Accept(id);
    });
}

// The server side of a connection that the endpoint made; it may have been queued already.
inline QTcpSocket *nextPeer(QTcpServer &server)
{
    if (!server.hasPendingConnections())
        server.waitForNewConnection(10000);
    return server.nextPendingConnection();
}
