#pragma once

#include "replay/AssembledRecording.h"
#include "replay/Turns.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <optional>

namespace replay {

// How the recorded client turns go out: at the recorded moments, all at once, or each when the
// answer to the one before has come.
enum class Pace { Recorded, Fast, Turns };

std::optional<Pace> paceNamed(const QString &name); // "recorded", "fast", "turns"
QString nameOf(Pace pace);

struct ReplayOptions
{
    QString host;
    quint16 port = 0;
    Pace pace = Pace::Turns;
    // An answer that has been quiet this long is taken as whole; after the last turn, the
    // replay ends once the server has been quiet this long (or has closed).
    int quietMs = 500;
    int connectTimeoutMs = 10000;
};

// Replays the client turns of a recorded conversation on a new connection to a server and
// records what happens on it, as a server connection of its own recording. The answers are
// kept per turn: what arrived after the k-th turn went and before the next one did; at fast
// pace, where every turn goes at once, the answer stream is cut at the recorded answers' sizes.
class Replayer final : public QObject
{
    Q_OBJECT

public:
    Replayer(const Conversation &recorded, ReplayOptions options, QObject *parent = nullptr);
    ~Replayer() override;

    void start();

    bool isFinished() const { return m_finished; }
    // False when the server could not be reached at all.
    bool reachedServer() const { return m_connected; }
    QString errorString() const { return m_error; }
    int turnsSent() const { return m_sent; }

    // The replay as a recording: one server connection, what was sent and what came back.
    std::shared_ptr<AssembledRecording> recording() const { return m_recording; }
    quint32 connectionId() const { return m_connection; }
    // The replay's conversation, its turns paired with the recorded ones by slot.
    Conversation replayed() const;

signals:
    void finished();

private:
    void connected();
    void received();
    void quiet();
    void serverClosed();
    void failed();
    void sendNext();
    void sendTurn(int index);
    void scheduleNextRecorded();
    bool answerComplete(int slot) const;
    void finish(const QString &how);

    std::vector<Turn> m_turns; // the dialler's recorded turns, in order
    std::vector<qint64> m_expected; // per slot: the recorded answer's size
    std::vector<QByteArray> m_answers; // per slot: what came back
    session::Microseconds m_recordedStart = 0;
    ReplayOptions m_options;

    QTcpSocket m_socket;
    QTimer m_quiet;
    QTimer m_nextRecorded;
    QTimer m_connectTimeout;
    QElapsedTimer m_clock;
    std::shared_ptr<AssembledRecording> m_recording;
    quint32 m_connection = 0;
    int m_sent = 0;
    size_t m_filling = 0; // fast pace: the answer slot that received bytes go to
    bool m_connected = false;
    bool m_finished = false;
    QString m_error;
};

} // namespace replay
