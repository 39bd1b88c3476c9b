#pragma once

#include <QHostAddress>
#include <QMetaType>
#include <QString>

// Something that happened to an endpoint, told for people and for recording: the window's
// handlers never need it, they read State(). Raised by SocketEndpoint::eventOccurred.
struct EndpointEvent
{
    enum class Kind {
        Listening,        // local: the port; text names the addresses
        ListenFailed,     // reason: why
        ClientArrived,    // a connection request; peer: who
        ClientTurnedAway, // a request that was not accepted, or came while not listening
        AcceptFailed,     // the system could not accept (out of descriptors ...); reason: why
        Accepted,         // a request taken over; local and peer: both ends
        Connecting,       // host and port as typed; peer: the resolved address once known
        Connected,        // local and peer: both ends
        ConnectFailed,    // refused, unresolvable, timed out, unreachable; reason: which
        PeerFinished,     // the peer ended its sending (FIN); the other direction may go on
        PeerClosed,       // the peer closed the connection
        PeerReset,        // the peer (or the network) reset the connection
        ClosedByUser,     // Close() on a connection, an attempt or a listener
        ResetByUser,      // Reset() on a connection: it ended with an RST
        SendPaused,       // reading from this side stopped: the other side's queue is full
        SendResumed,      // reading again
        Failed,           // any other failure of the connection; reason: the system's words
        TlsEstablished,   // the TLS handshake completed; text: version, cipher, names, certificates
        TlsFailed,        // a client's TLS handshake failed, or it spoke plain text; reason: why
    };

    Kind kind = Kind::Failed;
    QString text;   // one line in plain words, e.g. "Connection to 127.0.0.1:80 refused"
    QString reason; // the system's own reason where there is one, e.g. "Connection refused"
    QString host;   // the host as typed, for Connecting and ConnectFailed
    QHostAddress localAddress;
    quint16 localPort = 0;
    QHostAddress peerAddress;
    quint16 peerPort = 0;
    int systemError = 0; // the errno behind reason, 0 where there is none (an unknown name)
    qint64 queued = 0;   // bytes still waiting to be sent: ClosedByUser, SendPaused, SendResumed
};

Q_DECLARE_METATYPE(EndpointEvent)
