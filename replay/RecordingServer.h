#pragma once

#include "replay/Turns.h"

#include <QObject>
#include <QTcpServer>

#include <vector>

class QTcpSocket;

namespace replay {

// Serves a recorded conversation to clients, in place of its server: a greeting at once, then
// each recorded answer once the client's corresponding turn has arrived (its recorded size
// reached, or the client quiet for the quiet time after sending some of it). After the last
// answer the connection is closed. Every client that connects is served the same way.
class RecordingServer final : public QObject
{
    Q_OBJECT

public:
    RecordingServer(const Conversation &recorded, int quietMs, QObject *parent = nullptr);
    ~RecordingServer() override;

    // Listens on the port (0: one the system picks) of every local address.
    bool listen(quint16 port, QString *error);
    quint16 port() const { return m_server.serverPort(); }
    int clientsServed() const { return m_served; }

signals:
    // A client's conversation is over: every answer sent, or the client gone.
    void clientDone();

private:
    class Client;
    void accept();

    std::vector<QByteArray> m_turns;   // the client's recorded turns
    std::vector<QByteArray> m_answers; // per slot: what the server answered
    int m_quietMs = 500;
    QTcpServer m_server;
    int m_served = 0;
};

} // namespace replay
