#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <functional>
#include <memory>

// A protocol between a connection's bytes on the wire and the bytes the relay sees (TLS):
// what the peer sends goes in and comes out as what it meant, what the relay sends goes in and
// comes out as what the wire carries. A connection with a layer is ready once the layer is;
// the relay's rules on connecting, backpressure and half-close stay those of the connection.
class StreamLayer
{
public:
    struct Step
    {
        QByteArray toPeer;         // for the wire, in order
        QByteArray received;       // what the peer sent, as the relay sees it
        bool ready = false;        // the layer became ready during this step
        bool peerFinished = false; // the peer ended its sending within the layer
        bool held = false;         // the layer waits for resume() before it goes on
        QString failure;           // the layer failed, in words; the connection then ends
    };

    virtual ~StreamLayer() = default;
    // The first bytes a client side sends before the peer says anything.
    virtual Step start() = 0;
    virtual Step fromPeer(const QByteArray &bytes) = 0;
    // Held by the layer until it is ready.
    virtual Step send(const QByteArray &bytes) = 0;
    // Our end of sending, before the connection's own FIN.
    virtual Step finishSending() = 0;
    virtual bool ready() const = 0;
    // Goes on after a step that held the layer (a TLS server that asked the server behind
    // first what to answer); nothing for a layer that never holds.
    virtual Step resume() { return {}; }
    // What was settled, for the event that tells the connection is ready ("TLSv1.3, …").
    virtual QString readyText() const = 0;
};

// Who a layer is made for, so that it can choose its names and certificates.
struct StreamLayerRequest
{
    bool accepted = false;    // a client that arrived, rather than a connection we made
    QString host;             // as typed for a connection we made
    QHostAddress localAddress;
    QHostAddress peerAddress;
    quint16 peerPort = 0;
};

// Null for a plain connection.
using StreamLayerFactory = std::function<std::unique_ptr<StreamLayer>(const StreamLayerRequest &)>;
