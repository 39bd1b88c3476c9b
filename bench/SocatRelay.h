#pragma once

#include <QProcess>
#include <QString>

#include <chrono>
#include <cstdint>

// socat relaying one connection from a free loopback port to the sink, as the reference relay.
// It forks nothing, so it serves one connection and then ends; one is started per load.
class SocatRelay final
{
public:
    // Empty when socat can be run, else why not.
    static QString unavailableReason();

    SocatRelay(std::uint16_t sinkPort, std::chrono::milliseconds startBudget);
    ~SocatRelay();
    SocatRelay(const SocatRelay &) = delete;
    SocatRelay &operator=(const SocatRelay &) = delete;

    bool isListening() const { return m_listening; }
    const QString &error() const { return m_error; }
    std::uint16_t port() const { return m_port; }

private:
    QProcess m_process;
    std::uint16_t m_port = 0;
    bool m_listening = false;
    QString m_error;
};
