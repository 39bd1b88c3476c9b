#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryFile>

#include <chrono>
#include <cstdint>

// socat relaying from a free loopback port to the sink, as the reference relay: at its
// default buffer size or a given one, serving one connection and ending, or forking a
// process per connection as a relay for short connections is run.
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
    long long processId() const { return m_process.processId(); }

private:
    QTemporaryFile m_log;
    QProcess m_process;
    Options m_options;
    std::uint16_t m_port = 0;
    bool m_listening = false;
    QString m_error;
};
