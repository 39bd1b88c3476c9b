#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>

class QSocketNotifier;

// A listening TCP socket on every address (IPv4 and IPv6 on one dual-stack socket), or on one
// address only, that accepts by itself and hands out the descriptors it accepted.
//
// Its own accept rather than QTcpServer's: at EMFILE QTcpServer stops accepting for good
// (until resumeAccepting()) and does not say which limit was hit. Here a lack of descriptors
// or memory is reported with the system's words, and accepting starts again by itself.
class Listener final : public QObject
{
    Q_OBJECT

public:
    // How often accepting is tried again after the system had no descriptor or memory for
    // one. Short enough that a client waiting in the queue is taken soon after one is free,
    // long enough that a process at its limit does not spin.
    static constexpr int kAcceptRetryMs = 250;

    explicit Listener(QObject *parent = nullptr);
    ~Listener() override;
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Listens on port (0: any free one) of address: QHostAddress::Any for every address,
    // IPv4 and IPv6; AnyIPv4 or AnyIPv6 for every address of one family; otherwise that
    // address alone. False with error() and errorText() on failure.
    bool listen(quint16 port, const QHostAddress &address = QHostAddress(QHostAddress::Any));
    quint16 port() const { return m_port; }
    QHostAddress address() const { return m_address; }
    bool isListening() const { return m_descriptor != -1; }
    // While not accepting, clients wait in the system's queue (it accepts from the start).
    // Accepting again tells of the connections accepted before and not taken yet.
    void setAccepting(bool accepting);
    // Stops listening; connections in the queue are refused. Safe inside its own signals.
    void close();
    // The errno of the last failure, and the system's words for it.
    int error() const { return m_error; }
    QString errorText() const;

    // Descriptors accepted since the last call, oldest first; the caller owns them.
    std::deque<int> takeAccepted() { return std::exchange(m_accepted, {}); }
    // The oldest one alone, or -1; the others stay for later.
    int takeOneAccepted();
    bool hasAccepted() const { return !m_accepted.empty(); }

signals:
    // Descriptors are waiting in takeAccepted().
    void newConnection();
    // Accepting failed for lack of a resource (errno error); it is tried again every
    // kAcceptRetryMs, and this comes once per run of failures, not on every retry.
    void acceptFailed(int error);
    // Accepting works again after acceptFailed.
    void acceptResumed();

private:
    void acceptWaiting();

    int m_descriptor = -1;
    quint16 m_port = 0;
    QHostAddress m_address;
    int m_error = 0;
    bool m_failing = false;
    QSocketNotifier *m_readable = nullptr;
    QTimer m_retry;
    std::deque<int> m_accepted;
};
