#pragma once

#include "faults/FaultSettings.h"
#include "session/Recording.h"

#include <QObject>
#include <QPointer>

class TcpConnection;

namespace faults {
class FaultStage;
}

// A connection that the window closed while faults still had bytes for its peer. The stage
// that holds them sends them on as the faults say (held chunks wait for the user or for hold
// to go off), and then the close is passed on: what the system still has goes out, then our
// FIN. When the peer goes first, what is left cannot be delivered, and the event says so.
// Whatever the peer still sends has nowhere to go and is read and counted.
class FaultDrain final : public QObject
{
    Q_OBJECT

public:
    // Takes over the connection (it becomes a child of the drain).
    FaultDrain(faults::Way way, TcpConnection &connection, const QString &peerName, QObject *parent = nullptr);
    ~FaultDrain() override;

    faults::Way way() const { return m_way; }
    faults::FaultStage &stage() const { return *m_stage; }
    // Call once the stage holds what it is to send: the close follows it.
    void start();

signals:
    // One line for the recording, of the drained connection.
    void event(const QString &text);
    // A piece went to the peer.
    void sentOn(const QByteArray &piece);
    // How the connection ended: ClosedAfterFaults (our close followed what was sent on),
    // ResetByUser (a fault reset it), PeerClosed or PeerReset (the peer went first).
    void ended(session::EventKind how, const QString &text);
    void heldChanged();
    // Nothing more waits here; the drain deletes itself once its connection has closed.
    void finished();

private:
    void sendPiece(const QByteArray &piece);
    void passCloseOn();
    void onDisconnected();
    void end(session::EventKind how, const QString &text);

    faults::Way m_way;
    QString m_peerName;
    QPointer<TcpConnection> m_connection;
    faults::FaultStage *m_stage = nullptr;
    qint64 m_sentOn = 0;
    qint64 m_ignored = 0; // bytes the peer sent after the close
    bool m_closing = false;
    bool m_ended = false;
};
