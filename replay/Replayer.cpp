#include "replay/Replayer.h"

#include <QDateTime>

#include <algorithm>

namespace replay {

namespace {

session::Microseconds now() { return QDateTime::currentMSecsSinceEpoch() * 1000; }

} // namespace

std::optional<Pace> paceNamed(const QString &name)
{
    if (name == QLatin1String("recorded"))
        return Pace::Recorded;
    if (name == QLatin1String("fast"))
        return Pace::Fast;
    if (name == QLatin1String("turns"))
        return Pace::Turns;
    return std::nullopt;
}

QString nameOf(Pace pace)
{
    switch (pace) {
    case Pace::Recorded:
        return QStringLiteral("recorded");
    case Pace::Fast:
        return QStringLiteral("fast");
    case Pace::Turns:
        return QStringLiteral("turns");
    }
    return {};
}

Replayer::Replayer(const Conversation &recorded, ReplayOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_recording(std::make_shared<AssembledRecording>())
{
    m_recordedStart = recorded.start;
    for (const Turn &turn : recorded.turns) {
        if (turn.end == End::Dialler)
            m_turns.push_back(turn);
    }
    m_expected.assign(m_turns.size() + 1, 0);
    m_answers.assign(m_turns.size() + 1, QByteArray());
    for (const Turn &turn : recorded.turns) {
        if (turn.end == End::Answerer && turn.slot >= 0 && size_t(turn.slot) < m_expected.size())
            m_expected[size_t(turn.slot)] += turn.bytes.size();
    }
    if (!m_turns.empty() && m_recordedStart == 0)
        m_recordedStart = m_turns.front().start;

    m_quiet.setSingleShot(true);
    m_quiet.setInterval(m_options.quietMs);
    m_nextRecorded.setSingleShot(true);
    m_nextRecorded.setTimerType(Qt::PreciseTimer);
    m_connectTimeout.setSingleShot(true);
    connect(&m_quiet, &QTimer::timeout, this, &Replayer::quiet);
    connect(&m_nextRecorded, &QTimer::timeout, this, [this] {
        sendTurn(m_sent);
        scheduleNextRecorded();
    });
    connect(&m_connectTimeout, &QTimer::timeout, this, [this] {
        m_error = QStringLiteral("No connection to %1:%2 within %3 ms")
                      .arg(m_options.host)
                      .arg(m_options.port)
                      .arg(m_options.connectTimeoutMs);
        finish(QStringLiteral("Not reached"));
    });
    connect(&m_socket, &QTcpSocket::connected, this, &Replayer::connected);
    connect(&m_socket, &QTcpSocket::readyRead, this, &Replayer::received);
    connect(&m_socket, &QTcpSocket::disconnected, this, &Replayer::serverClosed);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &Replayer::failed);
}

Replayer::~Replayer()
{
    // A socket that closes as it goes says so; nobody is left here to hear it.
    m_socket.disconnect(this);
    m_socket.abort();
}

void Replayer::start()
{
    m_connectTimeout.start(m_options.connectTimeoutMs);
    m_socket.connectToHost(m_options.host, m_options.port);
}

void Replayer::connected()
{
    m_connectTimeout.stop();
    m_connected = true;
    m_clock.start();
    session::ConnectionRecord record;
    record.id = 1;
    record.side = session::Side::Server;
    record.host = m_options.host;
    record.hostPort = m_options.port;
    record.localAddress = m_socket.localAddress();
    record.localPort = m_socket.localPort();
    record.peerAddress = m_socket.peerAddress();
    record.peerPort = m_socket.peerPort();
    record.established = true;
    record.start = now();
    m_connection = m_recording->addConnection(record);
    session::EventRecord event;
    event.time = record.start;
    event.kind = session::EventKind::Connected;
    event.side = session::Side::Server;
    event.connection = m_connection;
    event.text = QStringLiteral("Connected to %1 %2 from local port %3")
                     .arg(m_socket.peerAddress().toString())
                     .arg(m_socket.peerPort())
                     .arg(m_socket.localPort());
    m_recording->addEvent(event);

    switch (m_options.pace) {
    case Pace::Fast: {
        // One write for every turn: the socket would send them together anyway.
        QByteArray all;
        qsizetype size = 0;
        for (const Turn &turn : m_turns)
            size += turn.bytes.size();
        all.reserve(size);
        const session::Microseconds sentAt = now();
        for (const Turn &turn : m_turns) {
            all += turn.bytes;
            m_recording->addChunk(m_connection, session::Direction::RelayToServer, sentAt, turn.bytes);
        }
        m_socket.write(all);
        m_sent = int(m_turns.size());
        m_quiet.start();
        break;
    }
    case Pace::Turns:
        if (m_expected[0] > 0)
            m_quiet.start(); // a greeting is awaited as an answer is
        else
            sendNext();
        break;
    case Pace::Recorded:
        scheduleNextRecorded();
        m_quiet.start();
        break;
    }
}

void Replayer::sendTurn(int index)
{
    if (index >= int(m_turns.size()) || m_socket.state() != QAbstractSocket::ConnectedState)
        return;
    const QByteArray &bytes = m_turns[size_t(index)].bytes;
    m_socket.write(bytes);
    m_recording->addChunk(m_connection, session::Direction::RelayToServer, now(), bytes);
    m_sent = index + 1;
    if (m_options.pace != Pace::Fast)
        m_quiet.start();
}

void Replayer::sendNext()
{
    sendTurn(m_sent);
}

void Replayer::scheduleNextRecorded()
{
    if (m_sent >= int(m_turns.size()))
        return;
    // Times from a damaged file may lie anywhere: the wait is kept within a day.
    const __int128 dueMs = (__int128(m_turns[size_t(m_sent)].start) - m_recordedStart) / 1000 - m_clock.elapsed();
    m_nextRecorded.start(int(std::clamp<__int128>(dueMs, 0, 24 * 3600 * 1000)));
}

bool Replayer::answerComplete(int slot) const
{
    return m_expected[size_t(slot)] > 0 && m_answers[size_t(slot)].size() >= m_expected[size_t(slot)];
}

void Replayer::received()
{
    const QByteArray bytes = m_socket.readAll();
    if (bytes.isEmpty() || m_finished)
        return;
    m_recording->addChunk(m_connection, session::Direction::ServerToRelay, now(), bytes);
    if (m_options.pace == Pace::Fast) {
        // Every turn went at once: each recorded answer's size takes its share, the last the rest.
        qsizetype at = 0;
        while (at < bytes.size()) {
            const bool last = m_filling + 1 == m_answers.size();
            const qint64 room = last ? bytes.size() - at : m_expected[m_filling] - m_answers[m_filling].size();
            if (room <= 0) {
                ++m_filling;
                continue;
            }
            const qsizetype take = qsizetype(qMin<qint64>(room, bytes.size() - at));
            m_answers[m_filling] += bytes.mid(at, take);
            at += take;
        }
    } else {
        m_answers[size_t(m_sent)] += bytes;
    }
    m_quiet.start();
    if (m_options.pace == Pace::Turns && m_sent < int(m_turns.size()) && answerComplete(m_sent))
        sendNext();
}

void Replayer::quiet()
{
    if (m_options.pace == Pace::Turns && m_sent < int(m_turns.size())) {
        sendNext();
        return;
    }
    if (m_sent >= int(m_turns.size()))
        finish(QStringLiteral("Replay over: the server was quiet for %1 ms").arg(m_options.quietMs));
}

void Replayer::serverClosed()
{
    if (m_finished || !m_connected)
        return;
    received();
    session::EventRecord event;
    event.time = now();
    event.kind = session::EventKind::PeerClosed;
    event.side = session::Side::Server;
    event.connection = m_connection;
    event.text = QStringLiteral("Server closed the connection");
    m_recording->addEvent(event);
    finish(QStringLiteral("Closed by the server"));
}

void Replayer::failed()
{
    if (m_finished)
        return;
    if (!m_connected) {
        m_error = QStringLiteral("Cannot connect to %1:%2: %3").arg(m_options.host).arg(m_options.port).arg(m_socket.errorString());
        finish(QStringLiteral("Not reached"));
        return;
    }
    if (m_socket.error() == QAbstractSocket::RemoteHostClosedError)
        return; // disconnected() follows and ends the replay
    m_error = m_socket.errorString();
    session::EventRecord event;
    event.time = now();
    event.kind = session::EventKind::PeerReset;
    event.side = session::Side::Server;
    event.connection = m_connection;
    event.text = QStringLiteral("Server connection failed: %1").arg(m_socket.errorString());
    m_recording->addEvent(event);
    finish(QStringLiteral("Failed: %1").arg(m_socket.errorString()));
}

void Replayer::finish(const QString &how)
{
    if (m_finished)
        return;
    m_finished = true;
    m_quiet.stop();
    m_nextRecorded.stop();
    m_connectTimeout.stop();
    if (m_connected)
        m_recording->endConnection(m_connection, now(), how);
    m_socket.disconnect(this);
    m_socket.disconnectFromHost();
    emit finished();
}

Conversation Replayer::replayed() const
{
    Conversation conversation;
    conversation.connection = m_connection;
    const session::ConnectionRecord *record = m_recording->connection(m_connection);
    conversation.start = record ? record->start : 0;
    const auto add = [&](End end, int slot, const QByteArray &bytes) {
        if (bytes.isEmpty())
            return;
        Turn turn;
        turn.number = int(conversation.turns.size()) + 1;
        turn.end = end;
        turn.slot = slot;
        turn.bytes = bytes;
        conversation.turns.push_back(std::move(turn));
    };
    add(End::Answerer, 0, m_answers[0]);
    for (int k = 1; k <= m_sent; ++k) {
        add(End::Dialler, k, m_turns[size_t(k - 1)].bytes);
        add(End::Answerer, k, m_answers[size_t(k)]);
    }
    return conversation;
}

} // namespace replay
