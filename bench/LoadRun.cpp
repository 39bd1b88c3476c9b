#include "LoadRun.h"

#include "PatternStream.h"
#include "StreamHash.h"

#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace {

constexpr std::size_t kBulkChunk = 256 * 1024;

} // namespace

LoadRun::LoadRun(LoadParams params)
    : m_params(params)
    , m_deadline(params.budget)
    , m_listener(LoopbackSocket::listenAnyPort())
    , m_sinkPort(m_listener.localPort())
{
    m_sink = std::thread([this] { runSink(); });
}

LoadRun::~LoadRun()
{
    if (m_sink.joinable() || m_source.joinable()) {
        fail("abandoned");
        wait();
    }
}

void LoadRun::start(std::uint16_t connectPort)
{
    m_source = std::thread([this, connectPort] { runSource(connectPort); });
}

void LoadRun::endDone()
{
    m_endsDone.fetch_add(1);
}

void LoadRun::fail(const std::string &message)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_error.empty())
            m_error = message;
        m_receiverDone = true;
    }
    m_receiverDoneChanged.notify_all();
    // Wakes the other end out of a blocking call; the sockets are closed only in wait().
    for (const std::atomic<int> *fd : {&m_sinkFd, &m_sourceFd})
        if (fd->load() >= 0)
            ::shutdown(fd->load(), SHUT_RDWR);
    ::shutdown(m_listener.descriptor(), SHUT_RDWR);
}

void LoadRun::receiverFinished()
{
    m_outcome.lastByteAt = BenchClock::now();
    {
        std::lock_guard lock(m_mutex);
        m_receiverDone = true;
    }
    m_receiverDoneChanged.notify_all();
}

void LoadRun::waitForReceiver()
{
    // The sender keeps its connection open until everything arrived, so that closing never
    // races the last bytes through a relay.
    std::unique_lock lock(m_mutex);
    m_receiverDoneChanged.wait_for(lock, m_deadline.left(), [this] { return m_receiverDone; });
}

void LoadRun::runSink()
{
    LoopbackSocket connection;
    try {
        connection = m_listener.accept(m_deadline);
        m_sinkFd = connection.descriptor();
        switch (m_params.kind) {
        case LoadKind::ClientToServer: receiveBulk(connection); break;
        case LoadKind::ServerToClient: sendBulk(connection); break;
        case LoadKind::RoundTrip: echo(connection); break;
        }
    } catch (const LoadError &error) {
        fail("sink: " + error.message);
    }
    endDone();
    // The socket stays open until wait(): see fail().
    m_sinkConnection = std::move(connection);
}

void LoadRun::runSource(std::uint16_t connectPort)
{
    LoopbackSocket connection;
    try {
        m_startedAt = BenchClock::now();
        connection = LoopbackSocket::connectTo(connectPort, m_deadline);
        m_sourceFd = connection.descriptor();
        switch (m_params.kind) {
        case LoadKind::ClientToServer: sendBulk(connection); break;
        case LoadKind::ServerToClient: receiveBulk(connection); break;
        case LoadKind::RoundTrip: ping(connection); break;
        }
    } catch (const LoadError &error) {
        fail("source: " + error.message);
    }
    endDone();
    m_sourceConnection = std::move(connection);
}

void LoadRun::sendBulk(LoopbackSocket &socket)
{
    PatternStream pattern(m_params.seed);
    StreamHash hash;
    const auto buffer = std::make_unique<char[]>(kBulkChunk);
    std::uint64_t left = m_params.bytes;
    while (left > 0) {
        const std::size_t take = std::size_t(std::min<std::uint64_t>(left, kBulkChunk));
        pattern.fill(buffer.get(), take);
        hash.update(buffer.get(), take);
        socket.sendAll(buffer.get(), take);
        left -= take;
    }
    m_outcome.sentHash = hash.digest();
    waitForReceiver();
}

void LoadRun::receiveBulk(LoopbackSocket &socket)
{
    StreamHash hash;
    const auto buffer = std::make_unique<char[]>(kBulkChunk);
    std::uint64_t left = m_params.bytes;
    while (left > 0) {
        const std::size_t got = socket.receiveSome(buffer.get(), kBulkChunk);
        if (got > left)
            throw LoadError{"more bytes arrived than were sent"};
        hash.update(buffer.get(), got);
        left -= got;
    }
    m_outcome.payloadBytes = m_params.bytes;
    m_outcome.receivedHash = hash.digest();
    receiverFinished();
}

void LoadRun::echo(LoopbackSocket &socket)
{
    socket.setNoDelay();
    StreamHash hash;
    std::vector<char> message(std::size_t(m_params.messageSize));
    const int total = m_params.warmupRounds + m_params.rounds;
    for (int i = 0; i < total; ++i) {
        socket.receiveExactly(message.data(), message.size());
        hash.update(message.data(), message.size());
        socket.sendAll(message.data(), message.size());
    }
    m_sinkEchoHash = hash.digest();
    waitForReceiver();
}

void LoadRun::ping(LoopbackSocket &socket)
{
    socket.setNoDelay();
    PatternStream pattern(m_params.seed);
    StreamHash sent;
    StreamHash received;
    std::vector<char> message(std::size_t(m_params.messageSize));
    std::vector<char> answer(message.size());
    m_outcome.roundTripsUs.reserve(std::size_t(m_params.rounds));
    const int total = m_params.warmupRounds + m_params.rounds;
    for (int i = 0; i < total; ++i) {
        pattern.fill(message.data(), message.size());
        sent.update(message.data(), message.size());
        const auto before = BenchClock::now();
        socket.sendAll(message.data(), message.size());
        socket.receiveExactly(answer.data(), answer.size());
        const auto after = BenchClock::now();
        received.update(answer.data(), answer.size());
        if (i >= m_params.warmupRounds)
            m_outcome.roundTripsUs.push_back(std::chrono::duration<double, std::micro>(after - before).count());
    }
    m_outcome.sentHash = sent.digest();
    m_outcome.receivedHash = received.digest();
    m_outcome.payloadBytes = received.bytes();
    receiverFinished();
}

LoadOutcome LoadRun::wait()
{
    if (m_source.joinable())
        m_source.join();
    else
        fail("the source was never started");
    if (m_sink.joinable())
        m_sink.join();
    m_sinkConnection.close();
    m_sourceConnection.close();
    m_listener.close();

    LoadOutcome outcome = std::move(m_outcome);
    outcome.error = m_error;
    outcome.complete = m_error.empty();
    if (m_params.kind == LoadKind::RoundTrip && m_sinkEchoHash != outcome.sentHash && outcome.complete)
        outcome.error = "the sink's copy differs from what was sent";
    if (outcome.complete && outcome.lastByteAt >= m_startedAt)
        outcome.seconds = std::chrono::duration<double>(outcome.lastByteAt - m_startedAt).count();
    return outcome;
}
