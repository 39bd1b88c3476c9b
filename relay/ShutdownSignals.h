#pragma once

#include <QObject>

#include <csignal>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP, taken into the event loop: the first one is told through
// received() on the thread that made this object, so that the program can end as closing its
// window ends it; the handler puts the default action back at once, so that a second one, while
// the program is ending, ends it at once. One object at a time.
class ShutdownSignals final : public QObject
{
    Q_OBJECT

public:
    explicit ShutdownSignals(QObject *parent = nullptr);
    ~ShutdownSignals() override;
    ShutdownSignals(const ShutdownSignals &) = delete;
    ShutdownSignals &operator=(const ShutdownSignals &) = delete;

    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

signals:
    void received(int signalNumber);

private:
    void onReadable();

    int m_read = -1;
    QSocketNotifier *m_notifier = nullptr;
};
