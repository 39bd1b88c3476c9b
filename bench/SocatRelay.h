#pragma once

#include <QString>
#include <QTemporaryFile>

#include <chrono>
#include <cstdint>

#include <sys/types.h>

// socat relaying from a free loopback port to the sink, as the reference relay: at its
// default buffer size or a given one, serving one connection and ending, or forking a
// process per connection as a relay for short connections is run. Started and reaped by
// this class itself (posix_spawn, wait4), so that its CPU time is known when it ends.
class SocatRelay final
{
public:
    struct Options
    {
        int bufferBytes = 0; // 0: socat's default
        bool forkPerConnection = false;
    };

    // Empty when socat can be run, else why not.
    static QString unavailableReason();

    SocatRelay(std::uint16_t sinkPort, Options options, std::chrono::milliseconds startBudget);
    ~SocatRelay();
    SocatRelay(const SocatRelay &) = delete;
    SocatRelay &operator=(const SocatRelay &) = delete;

    bool isListening() const { return m_listening; }
    const QString &error() const { return m_error; }
    std::uint16_t port() const { return m_port; }
    long long processId() const { return m_pid; }

    // Waits up to the budget for socat to end by itself (it does once its one connection
    // closed) and reaps it; false if it still runs.
    bool waitForExit(std::chrono::milliseconds budget);
    // Stops socat (it serves until stopped with fork) and reaps it.
    void stop();
    // User + system time of the ended process (wait4's rusage), -1 while it runs. With fork
    // it includes the children that socat reaped, one per connection.
    double cpuSecondsAtExit() const { return m_cpuAtExit; }

private:
    bool reap(bool block);

    QTemporaryFile m_log;
    Options m_options;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
    bool m_listening = false;
    double m_cpuAtExit = -1;
    QString m_error;
};
