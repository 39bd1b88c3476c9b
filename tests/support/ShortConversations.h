#pragma once

// Short conversations of one request and one whole response, for the soak test and the
// memory benchmark: the requests and responses that each cycle's number determines, and a
// server that checks each request and answers it.
#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

namespace ShortConversations {

constexpr int kRequestSize = 300;

// The cycle's number first, then every byte value, so that the relay's byte-exactness is
// part of every request.
QByteArray requestFor(int cycle)
{
    QByteArray request = QByteArray::number(cycle).rightJustified(8, '0') + ' ';
    for (int i = 0; request.size() < kRequestSize; ++i)
        request.append(char((i + cycle) & 0xFF));
    return request;
}

// Sizes from 2 KB to 34 KB, so that some responses take several chunks.
QByteArray responseFor(int cycle)
{
    const int size = 2048 + (cycle * 7919) % 32768;
    QByteArray response(size, Qt::Uninitialized);
    quint32 x = 2463534242u + quint32(cycle);
    for (char &c : response) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return response;
}

// A server that reads one request on each connection, checks it, answers it and, when told
// to, closes at once after answering. Connections are gone (deleted) once they close.
class Responder final : public QObject
{
public:
    explicit Responder(bool closeAfterAnswer)
        : m_closeAfterAnswer(closeAfterAnswer)
    {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on loopback");
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }
    QString portText() const { return QString::number(m_server.serverPort()); }

    int open = 0;
    int answered = 0;
    int badRequests = 0;

private:
    void serve(QTcpSocket *socket)
    {
        ++open;
        auto *request = new QByteArray;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, request] {
            *request += socket->readAll();
            if (request->size() < kRequestSize)
                return;
            const int cycle = request->left(8).toInt();
            if (*request != requestFor(cycle))
                ++badRequests;
            request->clear();
            socket->write(responseFor(cycle));
            ++answered;
            if (m_closeAfterAnswer)
                socket->disconnectFromHost();
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket, request] {
            --open;
            delete request;
            socket->deleteLater();
        });
    }

    QTcpServer m_server;
    bool m_closeAfterAnswer;
};

} // namespace ShortConversations
