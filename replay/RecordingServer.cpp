#include "replay/RecordingServer.h"

#include <QTcpSocket>
#include <QTimer>

namespace replay {

// One client's conversation with the recording.
class RecordingServer::Client final : public QObject
{
public:
    Client(RecordingServer &server, QTcpSocket *socket) : QObject(&server), m_server(server), m_socket(socket)
    {
        socket->setParent(this);
        m_quiet.setSingleShot(true);
        m_quiet.setInterval(server.m_quietMs);
        connect(&m_quiet, &QTimer::timeout, this, [this] {
            if (m_receivedThisTurn > 0)
                turnArrived();
        });
        connect(socket, &QTcpSocket::readyRead, this, &Client::received);
        connect(socket, &QTcpSocket::disconnected, this, &Client::done);
        answer(0);
        endIfOver();
    }

    ~Client() override
    {
        // The socket, deleted with this, says it closed; nobody is left here to hear it.
        m_socket->disconnect(this);
    }

private:
    void received()
    {
        const qint64 count = m_socket->readAll().size();
        m_receivedThisTurn += count;
        m_quiet.start();
        while (m_turn < m_server.m_turns.size() && m_receivedThisTurn >= m_server.m_turns[m_turn].size()) {
            m_receivedThisTurn -= m_server.m_turns[m_turn].size();
            ++m_turn;
            answer(m_turn);
        }
        endIfOver();
    }

    void turnArrived()
    {
        m_receivedThisTurn = 0;
        ++m_turn;
        answer(m_turn);
        endIfOver();
    }

    void answer(size_t slot)
    {
        if (slot < m_server.m_answers.size() && !m_server.m_answers[slot].isEmpty())
            m_socket->write(m_server.m_answers[slot]);
    }

    void endIfOver()
    {
        if (m_turn < m_server.m_turns.size())
            return;
        m_quiet.stop();
        m_socket->disconnectFromHost();
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            done();
    }

    void done()
    {
        if (m_done)
            return;
        m_done = true;
        m_quiet.stop();
        ++m_server.m_served;
        emit m_server.clientDone();
        deleteLater();
    }

    RecordingServer &m_server;
    QTcpSocket *m_socket;
    QTimer m_quiet;
    size_t m_turn = 0; // client turns that have arrived
    qint64 m_receivedThisTurn = 0;
    bool m_done = false;
};

RecordingServer::RecordingServer(const Conversation &recorded, int quietMs, QObject *parent)
    : QObject(parent), m_quietMs(quietMs)
{
    for (const Turn &turn : recorded.turns) {
        if (turn.end == End::Dialler)
            m_turns.push_back(turn.bytes);
    }
    m_answers.assign(m_turns.size() + 1, QByteArray());
    for (const Turn &turn : recorded.turns) {
        if (turn.end == End::Answerer && size_t(turn.slot) < m_answers.size())
            m_answers[size_t(turn.slot)] += turn.bytes;
    }
    connect(&m_server, &QTcpServer::newConnection, this, &RecordingServer::accept);
}

RecordingServer::~RecordingServer() = default;

bool RecordingServer::listen(quint16 port, QString *error)
{
    if (m_server.listen(QHostAddress::Any, port))
        return true;
    if (error)
        *error = QStringLiteral("Cannot listen on port %1: %2").arg(port).arg(m_server.errorString());
    return false;
}

void RecordingServer::accept()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection())
        new Client(*this, socket);
}

} // namespace replay
