#pragma once

#include "LoopbackSocket.h"
#include "StreamHash.h"

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What a load asks of a path, each shape one kind of traffic that users send through a relay.
enum class LoadShape {
    ClientToServer,   // random binary, client to server
    ServerToClient,   // random binary, server to client
    Lines60,          // 60-byte text lines, client to server
    Lines38,          // 38-byte text lines (36 characters + CR LF), client to server
    Duplex,           // 60-byte text lines both ways at once
    RoundTrip,        // 64-byte messages echoed, one at a time
    Messages,         // 32-byte request lines answered by 128-byte lines, one at a time
    ShortConnections, // an HTTP/1.0-like request and answer per connection, one after another
    Flood,            // binary, client to server, at a server that does not read for a while
    HalfCloseClient,  // the client sends, ends its sending, and reads the answer
    HalfCloseServer,  // the server sends a banner, ends its sending, and reads an upload
};

struct LoadParams
{
    LoadShape shape = LoadShape::ClientToServer;
    std::uint64_t bytes = 0; // bulk payload per direction
    int rounds = 0;          // measured exchanges, or connections
    int warmupRounds = 0;    // exchanges before them, not measured (connection set-up)
    std::chrono::milliseconds stall{0}; // Flood: how long the server does not read
    std::chrono::milliseconds budget{120000};
    std::uint64_t seed = 0x5EEDull;

    // What each peer sends in a run that goes through whole.
    std::uint64_t clientBytes() const;
    std::uint64_t serverBytes() const;
};

// The fixed sizes of the message shapes.
namespace LoadSizes {
constexpr int kRoundTripMessage = 64;
constexpr int kRequestLine = 32;
constexpr int kReplyLine = 128;
constexpr int kHalfCloseAnswer = 100000;
constexpr int kBannerLine = 64;
constexpr int kUpload = 2 << 20;
} // namespace LoadSizes

// The request and answer of one short connection; every connection's differ in their number.
QByteArray shortConnectionRequest(std::uint32_t number);
QByteArray shortConnectionAnswer(std::uint32_t number);

// What one peer moved: everything it sent and everything it received, hashed.
struct PeerStreams
{
    std::uint64_t sentBytes = 0;
    std::uint64_t sentHash = 0;
    std::uint64_t receivedBytes = 0;
    std::uint64_t receivedHash = 0;
};

struct LoadOutcome
{
    bool complete = false;
    std::string error; // also says what was lost or corrupted on the way
    PeerStreams client;
    PeerStreams server;
    double seconds = 0; // from the client's first connect to the last byte received
    BenchClock::time_point lastByteAt{};
    std::vector<double> roundTripsUs;
    int sessions = 0;        // short connections that went through
    int refusedAttempts = 0; // connections that the path did not take, tried again
    int exchanges = 0;       // round trips made, the unmeasured first ones included
    // CPU time of the peers' threads, which share a process with the window when it is
    // measured, and the CPUs the client's thread was allowed.
    double peerCpuSeconds = 0;
    std::string peerCpus;

    bool intact() const { return complete && error.empty(); }
    // Each side received exactly what the other sent.
    bool streamsAgree() const;
    std::uint64_t deliveredBytes() const { return client.receivedBytes + server.receivedBytes; }
    // A digest of what arrived at both ends; the same for a load on every path that is intact.
    std::uint64_t digest() const;
};

// The two ends of one measured load, each on a thread of its own (two for full duplex): the
// server is the sink that the path under test connects to, and it listens from construction
// on so that a relay can be pointed at it; start() connects the client to the path's port.
// Every wait is bounded by the load's budget, so a path that loses a FIN or a close makes the
// load report what arrived instead of hanging.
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
    void runServer();
    void runClient(std::uint16_t connectPort);
    void sendBulk(LoopbackSocket &socket, int lineLength, std::uint64_t seed, PeerStreams &streams);
    void receiveBulk(LoopbackSocket &socket, std::uint64_t expected, PeerStreams &streams);
    void bothWays(LoopbackSocket &socket, bool isClient);
    void answerExchanges(LoopbackSocket &socket);
    void exchange(LoopbackSocket &socket);
    void serveShortConnections();
    void makeShortConnections(std::uint16_t connectPort);
    void answerAfterHalfClose(LoopbackSocket &socket);
    void halfCloseAndRead(LoopbackSocket &socket);
    void bannerThenReadUpload(LoopbackSocket &socket);
    void readBannerAndUpload(LoopbackSocket &socket);

    int receiversExpected() const;
    void receiverFinished();
    void waitForReceivers();
    void fail(const std::string &message);
    void note(const std::string &message);
    void endDone();
    // Adds the calling thread's CPU time to the peers' when the peer running on it ends.
    struct PeerThreadCpu
    {
        explicit PeerThreadCpu(LoadRun &run);
        ~PeerThreadCpu();
        LoadRun &run;
        double startedAt;
    };

    const LoadParams m_params;
    const Deadline m_deadline;
    LoopbackSocket m_listener;
    LoopbackSocket m_sinkConnection;
    LoopbackSocket m_sourceConnection;
    std::uint16_t m_sinkPort = 0;
    // Descriptors of the open sockets, so that a failing end can wake the other.
    std::atomic<int> m_sinkFd{-1};
    std::atomic<int> m_sourceFd{-1};
    std::atomic<bool> m_clientDone{false};

    std::mutex m_mutex;
    std::condition_variable m_receiversChanged;
    int m_receiversDone = 0;
    bool m_failed = false;
    std::string m_error;
    std::vector<std::string> m_notes; // what each end saw go wrong, without stopping the other
    BenchClock::time_point m_lastByteAt{};

    BenchClock::time_point m_startedAt{};
    BenchClock::time_point m_clientEndedAt{};
    PeerStreams m_client;
    PeerStreams m_server;
    std::vector<double> m_roundTripsUs;
    int m_sessions = 0;
    int m_refused = 0;
    std::atomic<int> m_endsDone{0};
    std::mutex m_cpuMutex;
    double m_peerCpuSeconds = 0;
    std::string m_peerCpus;
    std::thread m_sink;
    std::thread m_source;
};
