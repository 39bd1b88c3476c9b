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
        if (ending == Ending::Reset)
            m_connection->resetNow();
        else
            m_connection->disconnectFromHost();
        end(QString()); // the stage said why
    });
}

FaultDrain::~FaultDrain() = default;

void FaultDrain::start()
{
    m_stage->finishAfterQueued();
}

void FaultDrain::sendPiece(const QByteArray &piece)
{
    if (m_connection && m_connection->write(piece))
        m_sentOn += piece.size();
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
    end(text);
}

void FaultDrain::onDisconnected()
{
    if (!m_ended) {
        const qint64 left = m_stage->queuedBytes();
        const bool reset = m_connection && m_connection->endCause() == TcpConnection::End::PeerReset;
        end(QStringLiteral("%1: %2 bytes %3 not delivered: the peer %4 the connection first (%5 bytes were sent on after the close)")
                .arg(m_peerName)
                .arg(left)
                .arg(faults::wayName(m_way), reset ? QStringLiteral("reset") : QStringLiteral("closed"))
                .arg(m_sentOn));
    }
    deleteLater();
}

void FaultDrain::end(const QString &text)
{
    if (std::exchange(m_ended, true))
        return;
    m_stage->reset();
    if (!text.isEmpty())
        emit event(text);
    emit finished();
    // The connection finishes closing on its own (within TcpConnection::kCloseBoundMs); the
    // drain goes with it.
    if (!m_connection || m_connection->state() == TcpConnection::State::Closed)
        deleteLater();
}
