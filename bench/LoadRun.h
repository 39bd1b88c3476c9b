#pragma once

#include "LoopbackSocket.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class LoadKind { ClientToServer, ServerToClient, RoundTrip };

struct LoadParams
{
    LoadKind kind = LoadKind::ClientToServer;
    std::uint64_t bytes = 0;     // bulk payload
    int rounds = 0;              // measured round trips
    int warmupRounds = 0;        // round trips before them, not measured (connection set-up)
    int messageSize = 64;
    std::chrono::milliseconds budget{120000};
    std::uint64_t seed = 0x5EEDull;
};

struct LoadOutcome
{
    bool complete = false;
    std::string error;
    std::uint64_t payloadBytes = 0; // what the receiving end got
    double seconds = 0;             // bulk: from the client's connect to the last byte received
    BenchClock::time_point lastByteAt{};
    std::uint64_t sentHash = 0;
    std::uint64_t receivedHash = 0;
    std::vector<double> roundTripsUs;

    bool intact() const { return complete && error.empty() && sentHash == receivedHash; }
};

// The two ends of one measured load, each on a thread of its own: the sink is the server that
// the path under test connects to, and it listens from construction on so that a relay can be
// pointed at it; start() connects the source (the client) to the path's port.
//
// Bulk: one end sends the pattern stream, the other hashes what arrives. Round trip: the
// client sends a message, the sink echoes it, the client times each exchange.
class LoadRun final
{
public:
    explicit LoadRun(LoadParams params);
    ~LoadRun();
    LoadRun(const LoadRun &) = delete;
    LoadRun &operator=(const LoadRun &) = delete;

    std::uint16_t sinkPort() const { return m_sinkPort; }
    void start(std::uint16_t connectPort);
    // Both ends are done (finished or failed); wait() will not block.
    bool finished() const { return m_endsDone.load() == 2; }
    // Joins both ends; call once.
    LoadOutcome wait();

private:
    void runSink();
    void runSource(std::uint16_t connectPort);
    void sendBulk(LoopbackSocket &socket);
    void receiveBulk(LoopbackSocket &socket);
    void echo(LoopbackSocket &socket);
    void ping(LoopbackSocket &socket);
    void receiverFinished();
    void waitForReceiver();
    void fail(const std::string &message);
    void endDone();

    const LoadParams m_params;
    const Deadline m_deadline;
    LoopbackSocket m_listener;
    LoopbackSocket m_sinkConnection;
    LoopbackSocket m_sourceConnection;
    std::uint16_t m_sinkPort = 0;
    // Descriptors of the open sockets, so that a failing end can wake the other.
    std::atomic<int> m_sinkFd{-1};
    std::atomic<int> m_sourceFd{-1};

    std::mutex m_mutex;
    std::condition_variable m_receiverDoneChanged;
    bool m_receiverDone = false;
    std::string m_error;

    BenchClock::time_point m_startedAt{};
    LoadOutcome m_outcome;
    std::uint64_t m_sinkEchoHash = 0;
    std::atomic<int> m_endsDone{0};
    std::thread m_sink;
    std::thread m_source;
};
