#pragma once

// Peers for large loads relayed as fast as the relay takes them, for the memory test and the
// memory benchmark: a sink that counts and hashes without keeping, and a source that streams
// a block again and again without queueing the whole load.
#include <QByteArray>
#include <QCryptographicHash>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <random>

namespace StreamPeers {

constexpr qint64 kMiB = 1024 * 1024;

// A server that accepts one connection and counts and hashes what arrives without keeping it.
class CountingSink final : public QObject
{
public:
    CountingSink()
    {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on loopback");
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setReadBufferSize(kMiB);
                m_socket = socket;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    char scratch[64 * 1024];
                    for (qint64 got; (got = socket->read(scratch, sizeof scratch)) > 0;) {
                        received += got;
                        m_digest.addData(QByteArrayView(scratch, got));
                    }
                });
            }
        });
    }
    QString portText() const { return QString::number(m_server.serverPort()); }
    bool isOpen() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }
    // Of everything received so far.
    QByteArray digest() const { return m_digest.result(); }

    qint64 received = 0;

private:
    QTcpServer m_server;
    QTcpSocket *m_socket = nullptr;
    QCryptographicHash m_digest{QCryptographicHash::Md5};
};

// A client that sends a load block by block, as fast as the relay takes it, without queueing
// the whole load in its socket.
class StreamingSource final : public QObject
{
public:
    StreamingSource()
    {
        connect(&socket, &QTcpSocket::bytesWritten, this, [this] { topUp(); });
    }
    void start(const QByteArray &block, qint64 total)
    {
        m_block = block;
        m_left = total;
        topUp();
    }
    // Adds to digest the bytes that start(block, total) sends.
    static void addSent(QCryptographicHash &digest, const QByteArray &block, qint64 total)
    {
        for (qint64 left = total; left > 0;) {
            const qint64 take = std::min<qint64>(left, block.size());
            digest.addData(QByteArrayView(block.constData(), take));
            left -= take;
        }
    }

    QTcpSocket socket;

private:
    void topUp()
    {
        while (m_left > 0 && socket.bytesToWrite() < 2 * m_block.size()) {
            const qint64 take = std::min<qint64>(m_left, m_block.size());
            socket.write(m_block.constData(), take);
            m_left -= take;
        }
    }

    QByteArray m_block;
    qint64 m_left = 0;
};

QByteArray randomBlock()
{
    QByteArray block(int(kMiB), Qt::Uninitialized);
    std::mt19937 random(11);
    for (char &c : block)
        c = char(random());
    return block;
}

// 36 characters and CR LF, the short lines of logs and line protocols.
QByteArray textBlock()
{
    QByteArray block;
    block.reserve(int(kMiB));
    for (int line = 0; block.size() + 38 <= kMiB; ++line)
        block += QByteArray::number(line).rightJustified(8, '0') + " abcdefghijklmnopqrstuvwxyz0\r\n";
    return block;
}

} // namespace StreamPeers
