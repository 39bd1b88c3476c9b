/*
 * Drives one measured load between a server thread and a client thread, with the path under test
 * in between. The shape picks a matching pair of methods, one per end, which generate their bytes
 * from the seed, hash what they send and receive, and leave the sums in m_server and m_client.
 * Bulk senders and the answering end of the exchanges hold their connection open until the
 * receivers report that everything arrived. An end that fails shuts down the sockets so that the
 * other leaves its blocking call, whereas a note lets both go on. wait() joins the threads first
 * and only then closes the sockets and compares the two sides, which is why the results need no
 * lock there.
 */
#include "LoadRun.h"

#include "CpuAffinity.h"
#include "ProcessCpu.h"
#include "TextLineStream.h"

#include <QByteArray>

#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace {

// The buffer size of one bulk read or write; it does not limit the load, which is sent in as many
// pieces as it takes.
constexpr std::size_t kBulkChunk = 256 * 1024;
constexpr int kTextLine = 60;
// A relay between two short connections may not listen for a moment; try again soon.
constexpr std::chrono::microseconds kReconnectEvery{100};

// The length handed to makeStreamSource; 0 stands for a binary stream without lines.
int lineLengthOf(LoadShape shape)
{
    switch (shape) {
    case LoadShape::Lines60: case LoadShape::Duplex: return kTextLine;
    case LoadShape::Lines38: return 38;
    default: return 0;
    }
}

bool clientSendsBulk(LoadShape shape)
{
    return shape == LoadShape::ClientToServer || shape == LoadShape::Lines60 || shape == LoadShape::Lines38
        || shape == LoadShape::Duplex || shape == LoadShape::Flood;
}

// Duplex is in this list and in the client's, so LoadParams::bytes counts once for each direction.
bool serverSendsBulk(LoadShape shape)
{
    return shape == LoadShape::ServerToClient || shape == LoadShape::Duplex;
}

// Overwrites all four fields, so it suits the methods that handle both directions of a peer
// themselves. The bulk methods fill just their own half.
void store(const StreamHash &sent, const StreamHash &received, PeerStreams &streams)
{
    streams.sentBytes = sent.bytes();
    streams.sentHash = sent.digest();
    streams.receivedBytes = received.bytes();
    streams.receivedHash = received.digest();
}

// Branches before subtracting because the counts are unsigned. With 43 sent and 40 received it
// says "lost 3 of 43 bytes"; callers use it only when the counts differ.
std::string lossText(const char *direction, std::uint64_t sent, std::uint64_t received)
{
    if (received < sent)
        return "lost " + std::to_string(sent - received) + " of " + std::to_string(sent) + " bytes " + direction;
    return "got " + std::to_string(received - sent) + " bytes more than were sent " + direction;
}

} // namespace

std::uint64_t LoadParams::clientBytes() const
{
    using namespace LoadSizes;
    if (clientSendsBulk(shape))
        return bytes;
    // Warm-up exchanges are sent and hashed like the measured ones, so they count here: 100 + 1000
    // rounds of 64 bytes make 70400. Short connections have no warm-up and use rounds alone.
    const auto exchanges = std::uint64_t(rounds + warmupRounds);
    switch (shape) {
    case LoadShape::RoundTrip: return exchanges * kRoundTripMessage;
    case LoadShape::Messages: return exchanges * kRequestLine;
    case LoadShape::ShortConnections: return std::uint64_t(rounds) * std::uint64_t(shortConnectionRequest(0).size());
    case LoadShape::HalfCloseClient: return std::uint64_t(shortConnectionRequest(0).size());
    case LoadShape::HalfCloseServer: return kUpload;
    default: return 0;
    }
}

std::uint64_t LoadParams::serverBytes() const
{
    using namespace LoadSizes;
    if (serverSendsBulk(shape))
        return bytes;
    const auto exchanges = std::uint64_t(rounds + warmupRounds);
    switch (shape) {
    case LoadShape::RoundTrip: return exchanges * kRoundTripMessage;
    case LoadShape::Messages: return exchanges * kReplyLine;
    case LoadShape::ShortConnections: return std::uint64_t(rounds) * std::uint64_t(shortConnectionAnswer(0).size());
    case LoadShape::HalfCloseClient: return kHalfCloseAnswer;
    case LoadShape::HalfCloseServer: return kBannerLine;
    default: return 0;
    }
}

// The number is padded to 8 hex digits, enough for any 32-bit value, so each request has the same
// length, 43 bytes. Number 26 becomes "0000001a". Both ends rely on that fixed length to size
// their buffers from request 0.
QByteArray shortConnectionRequest(std::uint32_t number)
{
    return QByteArrayLiteral("GET /") + QByteArray::number(number, 16).rightJustified(8, '0')
        + QByteArrayLiteral(" HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

QByteArray shortConnectionAnswer(std::uint32_t number)
{
    // 5 + 8 + 49 + 2 characters make a body of 64 bytes, so Content-Length keeps two digits and
    // the whole answer is 129 bytes for every number.
    const QByteArray body = QByteArrayLiteral("item ") + QByteArray::number(number, 16).rightJustified(8, '0')
        + QByteArray(49, 'x') + QByteArrayLiteral("\r\n");
    return QByteArrayLiteral("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ")
        + QByteArray::number(body.size()) + QByteArrayLiteral("\r\n\r\n") + body;
}

// Compares crosswise, what one peer sent with what the other received, by count and by hash.
bool LoadOutcome::streamsAgree() const
{
    return client.sentBytes == server.receivedBytes && client.sentHash == server.receivedHash
        && server.sentBytes == client.receivedBytes && server.sentHash == client.receivedHash;
}

std::uint64_t LoadOutcome::digest() const
{
    if (client.receivedBytes == 0)
        return server.receivedHash;
    if (server.receivedBytes == 0)
        return client.receivedHash;
    // The client's hash is rotated left by one bit before the XOR. In an echo load both directions
    // carry the same bytes, and two equal hashes would otherwise cancel to 0. The rotation brings
    // the top bit round to the bottom: 0x8000000000000001 becomes 3.
    return server.receivedHash ^ ((client.receivedHash << 1) | (client.receivedHash >> 63));
}

LoadRun::LoadRun(LoadParams params)
    : m_params(params)
    , m_deadline(params.budget)
    , m_listener(LoopbackSocket::listenAnyPort())
    , m_sinkPort(m_listener.localPort())
{
    // Started in the body, when all members exist, since the thread uses them at once. A relay can
    // connect before start() is called.
    m_sink = std::thread([this] { runServer(); });
}

LoadRun::~LoadRun()
{
    // Destroying a joinable std::thread ends the program, so a run that was given up is failed, to
    // wake its threads, and then joined. After wait() neither thread is joinable and nothing
    // happens here.
    if (m_sink.joinable() || m_source.joinable()) {
        fail("abandoned");
        wait();
    }
}

void LoadRun::start(std::uint16_t connectPort)
{
    // The port is captured by value because the thread outlives this call.
    m_source = std::thread([this, connectPort] { runClient(connectPort); });
}

LoadRun::PeerThreadCpu::PeerThreadCpu(LoadRun &owner)
    : run(owner)
    , startedAt(ProcessCpu::ofThisThread())
{
}

LoadRun::PeerThreadCpu::~PeerThreadCpu()
{
    // Must run on the thread that made the object, as the clock is that thread's own. The peer's
    // total is complete only after the join in wait(): finished() can turn true shortly before
    // this addition.
    const double spent = ProcessCpu::ofThisThread() - startedAt;
    std::lock_guard lock(run.m_cpuMutex);
    run.m_peerCpuSeconds += spent;
}

// Called once by each end, after success and failure alike, which is what lets finished() compare
// with 2. The extra sending threads of a duplex load do not call it.
void LoadRun::endDone()
{
    m_endsDone.fetch_add(1);
}

void LoadRun::fail(const std::string &message)
{
    {
        // The first message is kept, since later ones are often just the other end being cut off.
        // m_failed changes under the mutex that waitForReceivers() checks it with, so the
        // notification below cannot slip past a waiter.
        std::lock_guard lock(m_mutex);
        if (m_error.empty())
            m_error = message;
        m_failed = true;
    }
    m_receiversChanged.notify_all();
    // Wakes the other end out of a blocking call; the sockets are closed only in wait().
    for (const std::atomic<int> *fd : {&m_sinkFd, &m_sourceFd})
        if (fd->load() >= 0)
            ::shutdown(fd->load(), SHUT_RDWR);
    ::shutdown(m_listener.descriptor(), SHUT_RDWR);
}

// For trouble that does not stop the load; wait() reports these texts only when the run has a
// problem to explain.
void LoadRun::note(const std::string &message)
{
    std::lock_guard lock(m_mutex);
    m_notes.push_back(message);
}

int LoadRun::receiversExpected() const
{
    // Duplex has a receiver at each end; the other shapes that wait have one.
    return m_params.shape == LoadShape::Duplex ? 2 : 1;
}

void LoadRun::receiverFinished()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_receiversDone;
        // The later of two receivers sets the end of the load, whichever gets the mutex first.
        m_lastByteAt = std::max(m_lastByteAt, BenchClock::now());
    }
    m_receiversChanged.notify_all();
}

void LoadRun::waitForReceivers()
{
    // A sender keeps its connection open until everything arrived, so that closing never
    // races the last bytes through a relay.
    std::unique_lock lock(m_mutex);
    // Returns on success, on failure and when the budget runs out, without telling which. A
    // receiver that finished earlier is not missed, because the condition is tested before the
    // first wait.
    m_receiversChanged.wait_for(lock, m_deadline.left(),
                                [this] { return m_failed || m_receiversDone >= receiversExpected(); });
}

void LoadRun::runServer()
{
    // Declared first, so it is destroyed last and covers the whole work of this thread.
    const PeerThreadCpu cpu(*this);
    // This shape accepts many connections in a loop of its own; the code below accepts exactly
    // one.
    if (m_params.shape == LoadShape::ShortConnections) {
        serveShortConnections();
        endDone();
        return;
    }
    LoopbackSocket connection;
    try {
        connection = m_listener.accept(m_deadline);
        // Published before the transfer starts, so that fail() on the other thread can shut this
        // connection down in the middle of a blocking call.
        m_sinkFd = connection.descriptor();
        switch (m_params.shape) {
        case LoadShape::ServerToClient:
            sendBulk(connection, 0, m_params.seed, m_server);
            break;
        case LoadShape::Duplex: bothWays(connection, false); break;
        case LoadShape::RoundTrip: case LoadShape::Messages: answerExchanges(connection); break;
        case LoadShape::HalfCloseClient: answerAfterHalfClose(connection); break;
        case LoadShape::HalfCloseServer: bannerThenReadUpload(connection); break;
        case LoadShape::Flood:
            // Not reading: what the client sends waits in the path under test.
            std::this_thread::sleep_for(std::min(m_params.stall, m_deadline.left()));
            // From here the load is an ordinary bulk receive. The sleep above is capped by the
            // remaining budget, so a long stall cannot outlast it.
            receiveBulk(connection, m_params.bytes, m_server);
            break;
        default: receiveBulk(connection, m_params.bytes, m_server); break;
        }
    } catch (const LoadError &error) {
        // Covers everything thrown from accept to the last byte; the half-close methods catch
        // their transfer errors themselves and leave a note instead.
        fail("server: " + error.message);
    }
    endDone();
    // The socket stays open until wait(): see fail().
    m_sinkConnection = std::move(connection);
}

void LoadRun::runClient(std::uint16_t connectPort)
{
    const PeerThreadCpu cpu(*this);
    {
        // Read on the client's own thread, because affinity belongs to a thread; the text is built
        // before the lock is taken.
        const std::string cpus = CpuAffinity::listText(CpuAffinity::of()).toStdString();
        std::lock_guard lock(m_cpuMutex);
        m_peerCpus = cpus;
    }
    // Taken before connecting, so the load's seconds include the connection set-up and any warm-up
    // rounds.
    m_startedAt = BenchClock::now();
    if (m_params.shape == LoadShape::ShortConnections) {
        try {
            makeShortConnections(connectPort);
        } catch (const LoadError &error) {
            fail("client: " + error.message);
        }
        m_clientEndedAt = BenchClock::now();
        endDone();
        return;
    }
    LoopbackSocket connection;
    try {
        connection = LoopbackSocket::connectTo(connectPort, m_deadline);
        m_sourceFd = connection.descriptor();
        switch (m_params.shape) {
        case LoadShape::ServerToClient: receiveBulk(connection, m_params.bytes, m_client); break;
        case LoadShape::Duplex: bothWays(connection, true); break;
        case LoadShape::RoundTrip: case LoadShape::Messages: exchange(connection); break;
        case LoadShape::HalfCloseClient: halfCloseAndRead(connection); break;
        case LoadShape::HalfCloseServer: readBannerAndUpload(connection); break;
        // The one-way loads from the client end up here: line loads with their length, binary ones
        // and Flood with 0.
        default: sendBulk(connection, lineLengthOf(m_params.shape), m_params.seed, m_client); break;
        }
    } catch (const LoadError &error) {
        fail("client: " + error.message);
    }
    // Stands in for the time of the last byte when no receiver recorded one.
    m_clientEndedAt = BenchClock::now();
    endDone();
    m_sourceConnection = std::move(connection);
}

void LoadRun::sendBulk(LoopbackSocket &socket, int lineLength, std::uint64_t seed, PeerStreams &streams)
{
    const auto source = makeStreamSource(lineLength, seed);
    StreamHash hash;
    const auto buffer = std::make_unique<char[]>(kBulkChunk);
    std::uint64_t left = m_params.bytes;
    while (left > 0) {
        // The last piece is whatever remains: 600000 bytes go out as 262144, 262144 and 75712.
        const std::size_t take = std::size_t(std::min<std::uint64_t>(left, kBulkChunk));
        source->fill(buffer.get(), take);
        hash.update(buffer.get(), take);
        socket.sendAll(buffer.get(), take);
        left -= take;
    }
    // Stored only after the whole loop, so a sender that threw leaves its counts at 0.
    streams.sentBytes = hash.bytes();
    streams.sentHash = hash.digest();
    // In a duplex load this runs on the sending thread, and bothWays() does the waiting after it
    // has joined that thread.
    if (m_params.shape != LoadShape::Duplex)
        waitForReceivers();
}

void LoadRun::receiveBulk(LoopbackSocket &socket, std::uint64_t expected, PeerStreams &streams)
{
    StreamHash hash;
    const auto buffer = std::make_unique<char[]>(kBulkChunk);
    std::uint64_t left = expected;
    while (left > 0) {
        // Asks for a full buffer even when less is due, so that surplus bytes which come along
        // with the last ones are noticed.
        const std::size_t got = socket.receiveSome(buffer.get(), kBulkChunk);
        if (got > left)
            throw LoadError{"more bytes arrived than were sent"};
        hash.update(buffer.get(), got);
        left -= got;
    }
    streams.receivedBytes = hash.bytes();
    streams.receivedHash = hash.digest();
    // Reached only when all expected bytes are in. An exception skips it, and the caller's fail()
    // releases the waiting sender instead.
    receiverFinished();
}

void LoadRun::bothWays(LoopbackSocket &socket, bool isClient)
{
    PeerStreams &streams = isClient ? m_client : m_server;
    // The sending thread writes to its own PeerStreams and error text, and both are read after the
    // join; the receiving half fills the shared one meanwhile.
    PeerStreams sent;
    std::string sendError;
    // The sending half on a thread of its own; the socket carries both directions at once.
    std::thread sender([&] {
        const PeerThreadCpu cpu(*this);
        try {
            // The server's stream uses the next seed, so the two directions carry different
            // streams.
            sendBulk(socket, kTextLine, isClient ? m_params.seed : m_params.seed + 1, sent);
        } catch (const LoadError &error) {
            sendError = error.message;
        }
    });
    try {
        receiveBulk(socket, m_params.bytes, streams);
    } catch (const LoadError &error) {
        fail(std::string(isClient ? "client: " : "server: ") + error.message); // wakes the sender
        // The thread refers to locals of this method, so it must be joined on this way out too.
        // Its own error is dropped, as fail() has already kept the receiver's.
        sender.join();
        return;
    }
    sender.join();
    if (!sendError.empty())
        throw LoadError{sendError};
    streams.sentBytes = sent.sentBytes;
    streams.sentHash = sent.sentHash;
    // The other end may still be reading what this one sent, so the connection stays open until
    // both receivers are done.
    waitForReceivers();
}

void LoadRun::answerExchanges(LoopbackSocket &socket)
{
    // The messages are small and each waits for the answer before it, so any holding back by the
    // socket would be counted as round-trip time.
    socket.setNoDelay();
    const bool echo = m_params.shape == LoadShape::RoundTrip;
    const int requestSize = echo ? LoadSizes::kRoundTripMessage : LoadSizes::kRequestLine;
    const int replySize = echo ? LoadSizes::kRoundTripMessage : LoadSizes::kReplyLine;
    TextLineStream replies(replySize, m_params.seed + 1);
    StreamHash sent;
    StreamHash received;
    std::vector<char> request(static_cast<std::size_t>(requestSize));
    std::vector<char> reply(static_cast<std::size_t>(replySize));
    const int total = m_params.warmupRounds + m_params.rounds;
    for (int i = 0; i < total; ++i) {
        // Blocks for one whole request, which keeps the ends in step: message boundaries exist
        // only through the fixed sizes that both methods choose alike.
        socket.receiveExactly(request.data(), request.size());
        received.update(request.data(), request.size());
        if (echo)
            reply = request;
        else
            replies.fill(reply.data(), reply.size());
        sent.update(reply.data(), reply.size());
        socket.sendAll(reply.data(), reply.size());
    }
    store(sent, received, m_server);
    // The client may still be reading the last reply; it reports through receiverFinished() at the
    // end of exchange().
    waitForReceivers();
}

void LoadRun::exchange(LoopbackSocket &socket)
{
    socket.setNoDelay();
    const bool echo = m_params.shape == LoadShape::RoundTrip;
    const int requestSize = echo ? LoadSizes::kRoundTripMessage : LoadSizes::kRequestLine;
    const int replySize = echo ? LoadSizes::kRoundTripMessage : LoadSizes::kReplyLine;
    const auto requests = makeStreamSource(echo ? 0 : requestSize, m_params.seed);
    StreamHash sent;
    StreamHash received;
    std::vector<char> request(static_cast<std::size_t>(requestSize));
    std::vector<char> reply(static_cast<std::size_t>(replySize));
    m_roundTripsUs.reserve(std::size_t(m_params.rounds));
    const int total = m_params.warmupRounds + m_params.rounds;
    for (int i = 0; i < total; ++i) {
        requests->fill(request.data(), request.size());
        sent.update(request.data(), request.size());
        // Filling and hashing the request stay outside the two clock readings, as does hashing the
        // reply.
        const auto before = BenchClock::now();
        socket.sendAll(request.data(), request.size());
        socket.receiveExactly(reply.data(), reply.size());
        const auto after = BenchClock::now();
        received.update(reply.data(), reply.size());
        // Warm-up rounds count in the hashes but not in the times: with 100 + 1000 rounds the
        // vector gets 1000 entries.
        if (i >= m_params.warmupRounds)
            m_roundTripsUs.push_back(std::chrono::duration<double, std::micro>(after - before).count());
    }
    store(sent, received, m_client);
    receiverFinished();
}

void LoadRun::serveShortConnections()
{
    StreamHash sent;
    StreamHash received;
    const int requestSize = int(shortConnectionRequest(0).size());
    std::vector<char> request(static_cast<std::size_t>(requestSize));
    std::uint32_t served = 0;
    // served is both the count and the number expected next, so it moves on only after a complete,
    // matching request.
    while (!m_clientDone.load() && served < std::uint32_t(m_params.rounds)) {
        LoopbackSocket connection;
        try {
            connection = m_listener.accept(m_deadline);
        } catch (const LoadError &error) {
            // The client wakes this accept when it is done.
            if (!m_clientDone.load())
                fail("server: " + error.message);
            // When the client is done, the failed accept is the normal end of the loop.
            break;
        }
        m_sinkFd = connection.descriptor();
        try {
            connection.receiveExactly(request.data(), request.size());
        } catch (const LoadError &) {
            continue; // a connection that the path dropped before the request: not a session
        }
        // The request is compared in full: the third connection served must carry 00000002. A
        // swapped or altered request therefore fails at once, not just in the final hash.
        const QByteArray expected = shortConnectionRequest(served);
        if (QByteArrayView(request.data(), qsizetype(request.size())) != expected) {
            fail("server: connection " + std::to_string(served) + " brought a request that was not sent");
            break;
        }
        const QByteArray answer = shortConnectionAnswer(served);
        received.update(request.data(), request.size());
        try {
            connection.sendAll(answer.constData(), std::size_t(answer.size()));
            // Hashed after sending, so an answer that could not be sent is left out of the sum.
            sent.update(answer.constData(), std::size_t(answer.size()));
        } catch (const LoadError &error) {
            note("server: answer " + std::to_string(served) + ": " + error.message);
        }
        ++served;
        m_sinkFd = -1;
    }
    store(sent, received, m_server);
}

void LoadRun::makeShortConnections(std::uint16_t connectPort)
{
    StreamHash sent;
    StreamHash received;
    const std::size_t answerSize = std::size_t(shortConnectionAnswer(0).size());
    // The one spare byte shows an answer that is too long. A good one fills 129 of 130 bytes, and
    // the next read must then report the end; a 130th byte leaves the loop with ended still false.
    std::vector<char> buffer(answerSize + 1);
    for (std::uint32_t number = 0; number < std::uint32_t(m_params.rounds);) {
        // Refused attempts repeat the same number, so the loop needs this check to stop at the
        // budget.
        if (m_deadline.passed())
            throw LoadError{"timed out after " + std::to_string(number) + " connections"};
        const QByteArray request = shortConnectionRequest(number);
        std::size_t got = 0;
        bool ended = false;
        try {
            LoopbackSocket connection = LoopbackSocket::connectTo(connectPort, m_deadline, kReconnectEvery);
            m_sourceFd = connection.descriptor();
            connection.sendAll(request.constData(), std::size_t(request.size()));
            while (got <= answerSize) {
                const std::size_t n = connection.receiveSomeOrEnd(buffer.data() + got, buffer.size() - got);
                if (n == 0) {
                    ended = true;
                    break;
                }
                got += n;
            }
            // Cleared while the connection is still in scope, so fail() does not act on a number
            // that has been given up.
            m_sourceFd = -1;
        } catch (const LoadError &error) {
            m_sourceFd = -1;
            // A connection that the relay reset before answering was not taken: try again.
            if (got == 0 && error.message.find("timed out") == std::string::npos) {
                // Timeouts are told apart by the words "timed out" in the error text, so those
                // words must stay in the messages. Once a byte of the answer has arrived, an error
                // is final and not retried.
                ++m_refused;
                continue;
            }
            throw LoadError{"connection " + std::to_string(number) + ": " + error.message};
        }
        if (got == 0 && ended) {
            ++m_refused; // closed without a word: the relay did not take it
            continue;
        }
        if (!ended || got != answerSize)
            throw LoadError{"connection " + std::to_string(number) + " brought " + std::to_string(got)
                            + " bytes instead of its " + std::to_string(answerSize) + "-byte answer"};
        // Only a completed exchange enters the hashes; refused attempts add nothing.
        sent.update(request.constData(), std::size_t(request.size()));
        received.update(buffer.data(), got);
        ++m_sessions;
        ++number;
    }
    store(sent, received, m_client);
    {
        std::lock_guard lock(m_mutex);
        m_lastByteAt = BenchClock::now();
    }
    // Set before the shutdown below: the server's accept wakes up with an error and looks at this
    // flag to tell the end of the load from a failure.
    m_clientDone = true;
    ::shutdown(m_listener.descriptor(), SHUT_RDWR);
}

void LoadRun::answerAfterHalfClose(LoopbackSocket &socket)
{
    // Reads the request to its end (the client's FIN), then answers and closes.
    StreamHash received;
    StreamHash sent;
    std::vector<char> buffer(64 * 1024);
    try {
        while (const std::size_t n = socket.receiveSomeOrEnd(buffer.data(), buffer.size()))
            received.update(buffer.data(), n);
        const auto answer = makeStreamSource(0, m_params.seed + 1);
        buffer.resize(LoadSizes::kHalfCloseAnswer);
        answer->fill(buffer.data(), buffer.size());
        // Counted before sending, so an answer cut off on the way shows up as lost bytes.
        sent.update(buffer.data(), buffer.size());
        socket.sendAll(buffer.data(), buffer.size());
    } catch (const LoadError &error) {
        note("server: " + error.message);
    }
    store(sent, received, m_server);
    // The client reads until the connection ends, and this close is what ends it.
    socket.close();
}

void LoadRun::halfCloseAndRead(LoopbackSocket &socket)
{
    StreamHash sent;
    StreamHash received;
    try {
        const QByteArray request = shortConnectionRequest(0);
        socket.sendAll(request.constData(), std::size_t(request.size()));
        sent.update(request.constData(), std::size_t(request.size()));
        // The server answers only after reading to the end of the request, so without this both
        // ends would wait for each other.
        socket.shutdownWrite();
        std::vector<char> buffer(64 * 1024);
        while (const std::size_t n = socket.receiveSomeOrEnd(buffer.data(), buffer.size()))
            received.update(buffer.data(), n);
    } catch (const LoadError &error) {
        note("client: " + error.message);
    }
    store(sent, received, m_client);
    // Called after an error as well, since errors are only noted here; the comparison in wait()
    // then judges what arrived.
    receiverFinished();
}

void LoadRun::bannerThenReadUpload(LoopbackSocket &socket)
{
    // Sends its banner, ends its sending, reads the upload to its end, then closes.
    StreamHash sent;
    StreamHash received;
    try {
        std::vector<char> banner(LoadSizes::kBannerLine);
        TextLineStream(LoadSizes::kBannerLine, m_params.seed + 1).fill(banner.data(), banner.size());
        socket.sendAll(banner.data(), banner.size());
        sent.update(banner.data(), banner.size());
        // Ends the server's direction only. The upload still has to come through the other one,
        // which a path that closes both at once would cut off.
        socket.shutdownWrite();
        std::vector<char> buffer(64 * 1024);
        while (const std::size_t n = socket.receiveSomeOrEnd(buffer.data(), buffer.size()))
            received.update(buffer.data(), n);
    } catch (const LoadError &error) {
        note("server: " + error.message);
    }
    store(sent, received, m_server);
    receiverFinished();
    socket.close();
}

// Does not report as a receiver: the load ends when the server has read the upload, not when this
// end sees the close.
void LoadRun::readBannerAndUpload(LoopbackSocket &socket)
{
    StreamHash sent;
    StreamHash received;
    try {
        std::vector<char> buffer(LoadSizes::kBannerLine);
        socket.receiveExactly(buffer.data(), buffer.size());
        received.update(buffer.data(), buffer.size());
        // The buffer grows from the 64-byte banner to the whole 2097152-byte upload, which goes
        // out in one call.
        buffer.resize(LoadSizes::kUpload);
        makeStreamSource(0, m_params.seed)->fill(buffer.data(), buffer.size());
        socket.sendAll(buffer.data(), buffer.size());
        sent.update(buffer.data(), buffer.size());
        // The server reads to the end of the stream, so this is what lets it finish and close.
        socket.shutdownWrite();
        // The server closes once it read everything; anything more it says is counted.
        while (const std::size_t n = socket.receiveSomeOrEnd(buffer.data(), buffer.size()))
            received.update(buffer.data(), n);
    } catch (const LoadError &error) {
        note("client: " + error.message);
    }
    store(sent, received, m_client);
}

LoadOutcome LoadRun::wait()
{
    if (m_source.joinable())
        m_source.join();
    else
        fail("the client was never started");
    if (m_sink.joinable())
        m_sink.join();
    // Closed after both joins, when no peer thread can be using the descriptors any more.
    m_sinkConnection.close();
    m_sourceConnection.close();
    m_listener.close();

    LoadOutcome outcome;
    outcome.client = m_client;
    outcome.server = m_server;
    outcome.roundTripsUs = std::move(m_roundTripsUs);
    outcome.sessions = m_sessions;
    outcome.refusedAttempts = m_refused;
    // Adds the warm-up rounds back to the measured ones, 1000 + 100, but reports 0 when nothing
    // was measured.
    if (m_params.shape == LoadShape::RoundTrip || m_params.shape == LoadShape::Messages)
        outcome.exchanges = int(outcome.roundTripsUs.size()) + (outcome.roundTripsUs.empty() ? 0 : m_params.warmupRounds);
    {
        std::lock_guard lock(m_cpuMutex);
        outcome.peerCpuSeconds = m_peerCpuSeconds;
        outcome.peerCpus = m_peerCpus;
    }
    outcome.lastByteAt = m_lastByteAt == BenchClock::time_point{} ? m_clientEndedAt : m_lastByteAt;
    // Complete means that neither end failed. Lost or changed bytes leave it true and show in the
    // error text, so intact() asks for both.
    outcome.complete = m_error.empty();
    std::vector<std::string> problems;
    if (!m_error.empty())
        problems.push_back(m_error);
    // A failed run is not compared, because an end that threw may not have stored its counts and
    // the difference would look like loss.
    if (outcome.complete && !outcome.streamsAgree()) {
        const PeerStreams &c = outcome.client;
        const PeerStreams &s = outcome.server;
        if (c.sentBytes != s.receivedBytes)
            problems.push_back(lossText("client to server", c.sentBytes, s.receivedBytes));
        else if (c.sentHash != s.receivedHash)
            problems.push_back("the bytes from the client arrived changed");
        // Each direction is judged by itself, so one run can report trouble in both; hashes are
        // compared only where the counts match.
        if (s.sentBytes != c.receivedBytes)
            problems.push_back(lossText("server to client", s.sentBytes, c.receivedBytes));
        else if (s.sentHash != c.receivedHash)
            problems.push_back("the bytes from the server arrived changed");
    }
    // What the ends saw go wrong matters only when something was lost.
    if (!problems.empty())
        for (const std::string &said : m_notes)
            problems.push_back(said);
    for (const std::string &problem : problems)
        outcome.error += (outcome.error.empty() ? "" : "; ") + problem;
    // A failed run keeps 0 seconds, so no rate can be taken from it by mistake.
    if (outcome.complete && outcome.lastByteAt >= m_startedAt)
        outcome.seconds = std::chrono::duration<double>(outcome.lastByteAt - m_startedAt).count();
    return outcome;
}
