#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

using BenchClock = std::chrono::steady_clock;

// A point in time after which a load gives up, so every run ends by itself.
class Deadline final
{
public:
    explicit Deadline(std::chrono::milliseconds budget)
        : m_end(BenchClock::now() + budget)
    {
    }
    bool passed() const { return BenchClock::now() >= m_end; }
    // What is left, at least 1 ms, so a timeout of zero never means "wait forever".
    std::chrono::milliseconds left() const;

private:
    BenchClock::time_point m_end;
};

// A blocking TCP socket on 127.0.0.1 that closes itself. A connection gets the deadline as its
// send and receive timeout, so no call blocks past it; failures throw LoadError. Plain blocking
// calls keep the system calls per message the same on every path that is measured.
class LoopbackSocket final
{
public:
    LoopbackSocket() = default;
    explicit LoopbackSocket(int fd)
        : m_fd(fd)
    {
    }
    LoopbackSocket(LoopbackSocket &&other) noexcept;
    LoopbackSocket &operator=(LoopbackSocket &&other) noexcept;
    LoopbackSocket(const LoopbackSocket &) = delete;
    LoopbackSocket &operator=(const LoopbackSocket &) = delete;
    ~LoopbackSocket();

    // Listens on 127.0.0.1 at a port that the system picks.
    static LoopbackSocket listenAnyPort();
    // Tries again every retryEvery while the port refuses (a relay that does not listen yet).
    static LoopbackSocket connectTo(std::uint16_t port, const Deadline &deadline,
                                    std::chrono::microseconds retryEvery = std::chrono::microseconds(2000));
    // A port on 127.0.0.1 that was free a moment ago, for a relay that must bind it itself.
    static std::uint16_t freePort();

    LoopbackSocket accept(const Deadline &deadline) const;
    std::uint16_t localPort() const;
    void setNoDelay();
    void sendAll(const char *data, std::size_t length);
    // Returns at least 1 byte; throws on end of stream, error or deadline.
    std::size_t receiveSome(char *out, std::size_t capacity);
    void receiveExactly(char *out, std::size_t length);
    // Returns 0 at the end of the stream; throws on error or deadline.
    std::size_t receiveSomeOrEnd(char *out, std::size_t capacity);
    // Ends our sending (a FIN) and keeps receiving.
    void shutdownWrite();
    void close();
    bool isOpen() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }

private:
    void waitFor(short events, const Deadline &deadline) const;
    void armTimeouts(const Deadline &deadline);

    int m_fd = -1;
};

struct LoadError
{
    std::string message;
};
