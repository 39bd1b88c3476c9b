#include "FaultDrain.h"

#include "faults/FaultStage.h"
#include "net/TcpConnection.h"

using faults::Ending;

FaultDrain::FaultDrain(faults::Way way, TcpConnection &connection, const QString &peerName, QObject *parent)
    : QObject(parent)
    , m_way(way)
    , m_peerName(peerName)
    , m_connection(&connection)
    , m_stage(new faults::FaultStage(way, this))
{
    connection.setParent(this);
    connection.setReadingPaused(false);
    connect(&connection, &TcpConnection::readyRead, this, [this] {
        if (m_connection)
            m_ignored += m_connection->read(m_connection->bytesAvailable()).size();
    });
    connect(&connection, &TcpConnection::bytesWritten, this, [this](qint64 remaining) {
        if (remaining == 0)
            m_stage->sinkDrained();
    });
    connect(&connection, &TcpConnection::disconnected, this, &FaultDrain::onDisconnected);
    m_stage->setSinkReady([this] {
        return m_connection && m_connection->bytesToWrite() == 0 && m_connection->systemUnacknowledged() == 0;
    });
    connect(m_stage, &faults::FaultStage::sendPiece, this, &FaultDrain::sendPiece);
    connect(m_stage, &faults::FaultStage::finishNow, this, &FaultDrain::passCloseOn);
    connect(m_stage, &faults::FaultStage::fired, this, &FaultDrain::event);
    connect(m_stage, &faults::FaultStage::heldChanged, this, &FaultDrain::heldChanged);
    connect(m_stage, &faults::FaultStage::endBoth, this, [this](Ending ending, const QString &) {
        // Of the two sides only this connection is left.
        if (!m_connection)
            return;
        m_closing = true;
        const bool reset = ending == Ending::Reset;
        if (reset)
            m_connection->resetNow();
        else
            m_connection->disconnectFromHost();
        // The stage said why.
        end(reset ? session::EventKind::ResetByUser : session::EventKind::ClosedAfterFaults,
            QStringLiteral("%1: %2 after %3 bytes sent on %4 after the close")
                .arg(m_peerName, reset ? QStringLiteral("reset") : QStringLiteral("closed"))
                .arg(m_sentOn)
                .arg(faults::wayName(m_way)));
    });
}

FaultDrain::~FaultDrain() = default;

void FaultDrain::start()
{
    m_stage->finishAfterQueued();
}

void FaultDrain::sendPiece(const QByteArray &piece)
{
    if (m_connection && m_connection->write(piece)) {
        m_sentOn += piece.size();
        emit sentOn(piece);
    }
}

void FaultDrain::passCloseOn()
{
    if (!m_connection || m_closing)
        return;
    m_closing = true;
    m_connection->disconnectFromHost();
    QString text = QStringLiteral("%1: %2 bytes sent on %3 after the close, then the close passed on")
                       .arg(m_peerName)
                       .arg(m_sentOn)
                       .arg(faults::wayName(m_way));
    if (m_ignored > 0)
        text += QStringLiteral("; %1 bytes it sent meanwhile had nowhere to go").arg(m_ignored);
    end(session::EventKind::ClosedAfterFaults, text);
}

void FaultDrain::onDisconnected()
{
    if (!m_ended) {
        const qint64 left = m_stage->queuedBytes();
        const bool reset = m_connection && m_connection->endCause() == TcpConnection::End::PeerReset;
        end(reset ? session::EventKind::PeerReset : session::EventKind::PeerClosed,
            QStringLiteral("%1: %2 bytes %3 not delivered: the peer %4 the connection first (%5 bytes were sent on after the close)")
                .arg(m_peerName)
                .arg(left)
                .arg(faults::wayName(m_way), reset ? QStringLiteral("reset") : QStringLiteral("closed"))
                .arg(m_sentOn));
    }
    deleteLater();
}

void FaultDrain::end(session::EventKind how, const QString &text)
{
    if (std::exchange(m_ended, true))
        return;
    m_stage->reset();
    emit ended(how, text);
    emit finished();
    // The connection finishes closing on its own (within TcpConnection::kCloseBoundMs); the
    // drain goes with it.
    if (!m_connection || m_connection->state() == TcpConnection::State::Closed)
        deleteLater();
}
