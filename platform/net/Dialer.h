#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;

// How a connect ended, as the dialer hands it back.
struct DialResult
{
    enum class Outcome {
        Connected,    // descriptor holds the connection
        Refused,      // nothing listens there (ECONNREFUSED)
        Unresolvable, // the name has no address
        TimedOut,     // no answer in time (ETIMEDOUT, or our own limit)
        Unreachable,  // no route to the network or the host
        Failed,       // any other reason
    };

    Outcome outcome = Outcome::Failed;
    int descriptor = -1;  // owned by whoever takes the result, when Connected
    QString reason;       // the system's words, e.g. "Connection refused"
    int error = 0;        // the errno behind it, 0 for a name that does not resolve
    QHostAddress address; // the address last tried (none when unresolvable)
    quint16 port = 0;
};

// Makes the TCP connection of a Connect: resolves the host, tries its addresses in turn and
// hands back the descriptor of the first one that answers, or why none did.
//
// QTcpSocket learns how a connect ended by calling connect() once more, and takes the
// ECONNRESET of a server that accepted and reset at once for "still under way": the system
// then dials that server again, and again, for as long as Qt's connect timeout, while the
// socket shows nothing but ConnectingState. Here the outcome is read once, from SO_ERROR.
class Dialer final : public QObject
{
    Q_OBJECT

public:
    // As long as QAbstractSocket waits for each address.
    static constexpr int kConnectTimeoutMs = 30000;

    Dialer(const QString &host, quint16 port, int timeoutMs = kConnectTimeoutMs, QObject *parent = nullptr);
    ~Dialer() override;
    Dialer(const Dialer &) = delete;
    Dialer &operator=(const Dialer &) = delete;

    const QString &host() const { return m_host; }
    quint16 port() const { return m_port; }

    // Begins; the signals come from here on, also before start() returns.
    void start();
    // Abandons the attempt at once (its descriptor is closed); no signal follows. Safe from
    // inside the dialer's own signals, with deleteLater() to dispose of it.
    void cancel();

signals:
    // An address is being dialled (once per address tried).
    void attempting(const QHostAddress &address, quint16 port);
    // The end, once; the dialer may be deleted from here with deleteLater().
    void finished(const DialResult &result);

private:
    void dialNext();
    void attemptEnded();
    void endAttempt();
    void giveUp();
    void noteFailure(int error);

    QString m_host;
    quint16 m_port;
    int m_timeoutMs;
    QList<QHostAddress> m_addresses;
    QHostAddress m_current;
    int m_descriptor = -1;
    QSocketNotifier *m_writable = nullptr;
    QTimer m_timeout;
    bool m_done = false;
    // Why the last address failed; what is reported when none is left.
    DialResult::Outcome m_lastOutcome = DialResult::Outcome::Unresolvable;
    QString m_lastReason;
    int m_lastError = 0;
};

// The kind of failure that a connect's errno means.
DialResult::Outcome dialOutcomeOf(int error);
