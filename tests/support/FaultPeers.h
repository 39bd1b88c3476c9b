#pragma once

// Peer behaviour that goes wrong on purpose: connections ended with a reset, and a reader
// that takes nothing until it is told to.
#include <QTcpSocket>

#include <sys/socket.h>

// Ends the connection with RST instead of FIN: with a zero linger time, closing the
// descriptor makes the system drop what is queued and reset the connection.
inline void resetConnection(QTcpSocket *socket)
{
    const qintptr descriptor = socket->socketDescriptor();
    if (descriptor != -1) {
        const linger hard{1, 0};
        ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    socket->abort();
}

// Keeps what arrives on a socket, but only once resume() was called; until then the small
// receive buffer fills and the sender's bytes back up behind it.
class PausedReader final : public QObject
{
public:
    explicit PausedReader(QTcpSocket *socket)
        : m_socket(socket)
    {
        const int small = 64 * 1024;
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        socket->setReadBufferSize(small);
        connect(socket, &QTcpSocket::readyRead, this, [this] {
            if (m_reading)
                received += m_socket->readAll();
        });
    }
    void resume()
    {
        m_reading = true;
        received += m_socket->readAll();
    }

    QByteArray received;

private:
    QTcpSocket *m_socket;
    bool m_reading = false;
};
