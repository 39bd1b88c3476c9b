/*
 * Wraps a TCP socket on the loopback address whose operations either succeed or throw LoadError. A
 * listener comes from listenAnyPort(), and connected sockets come from accept() or connectTo(),
 * which give them send and receive timeouts taken from the deadline. Each object owns its
 * descriptor, -1 meaning none, and closes it on destruction. System calls interrupted by a signal
 * are repeated when waiting, sending and receiving.
 */
#include "LoopbackSocket.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Call it right after the system call that failed, since a later call may overwrite errno.
[[noreturn]] void fail(const char *what)
{
    throw LoadError{std::string(what) + ": " + std::strerror(errno)};
}

// Address and port go in network byte order. Port 0 lets bind() pick a free one.
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

} // namespace

std::chrono::milliseconds Deadline::left() const
{
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - BenchClock::now());
    // Never less than 1 ms, because the callers hand this to the system: a negative poll() timeout
    // waits forever, and a zero socket timeout means no limit. With 0.4 ms left the cast gives 0
    // and the result is 1.
    return std::max(rest, std::chrono::milliseconds(1));
}

LoopbackSocket::LoopbackSocket(LoopbackSocket &&other) noexcept
    : m_fd(other.m_fd)
{
    // Leaves the source without a descriptor, so that its destructor does not close the one taken
    // over.
    other.m_fd = -1;
}

LoopbackSocket &LoopbackSocket::operator=(LoopbackSocket &&other) noexcept
{
    // Without this test, moving a socket to itself would close it.
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

LoopbackSocket::~LoopbackSocket()
{
    close();
}

void LoopbackSocket::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

LoopbackSocket LoopbackSocket::listenAnyPort()
{
    // The object owns the descriptor from here on, so a throw below closes it.
    LoopbackSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isOpen())
        fail("socket");
    sockaddr_in address = loopback(0);
    if (::bind(socket.m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fail("bind");
    if (::listen(socket.m_fd, 16) != 0)
        fail("listen");
    return socket;
}

// The listener is closed on return, so the port is not reserved: it was free a moment ago, no
// more.
std::uint16_t LoopbackSocket::freePort()
{
    return listenAnyPort().localPort();
}

LoopbackSocket LoopbackSocket::connectTo(std::uint16_t port, const Deadline &deadline,
                                         std::chrono::microseconds retryEvery)
{
    for (;;) {
        // Each try gets a new socket, because the state of one whose connect() failed is
        // unspecified.
        LoopbackSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket.isOpen())
            fail("socket");
        sockaddr_in address = loopback(port);
        if (::connect(socket.m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            socket.armTimeouts(deadline);
            return socket;
        }
        // A relay that was started a moment ago may not listen yet.
        if (errno != ECONNREFUSED || deadline.passed())
            fail("connect");
        ::usleep(useconds_t(retryEvery.count()));
    }
}

LoopbackSocket LoopbackSocket::accept(const Deadline &deadline) const
{
    // The listener has no timeouts of its own, so poll() bounds the wait. On a listener that was
    // shut down, poll() returns and accept4() fails, which is how another thread ends this call.
    waitFor(POLLIN, deadline);
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        fail("accept");
    LoopbackSocket accepted(fd);
    accepted.armTimeouts(deadline);
    return accepted;
}

std::uint16_t LoopbackSocket::localPort() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        fail("getsockname");
    return ntohs(address.sin_port);
}

void LoopbackSocket::setNoDelay()
{
    const int on = 1;
    if (::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        fail("TCP_NODELAY");
}

void LoopbackSocket::waitFor(short events, const Deadline &deadline) const
{
    for (;;) {
        pollfd entry{m_fd, events, 0};
        // The time left is worked out anew on each pass, so signals cannot stretch the wait. A
        // positive result can also mean an error or a hang-up, which the caller's next system call
        // reports.
        const int ready = ::poll(&entry, 1, int(deadline.left().count()));
        if (ready > 0)
            return;
        if (ready == 0)
            throw LoadError{"timed out"};
        if (errno != EINTR)
            fail("poll");
    }
}

void LoopbackSocket::armTimeouts(const Deadline &deadline)
{
    const long ms = long(deadline.left().count());
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The limit
    // applies to each blocking call, not to a whole transfer.
    const timeval limit{ms / 1000, (ms % 1000) * 1000};
    if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0
        || ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        fail("socket timeouts");
}

void LoopbackSocket::sendAll(const char *data, std::size_t length)
{
    while (length > 0) {
        // The system may take only part of the data, hence the loop. MSG_NOSIGNAL turns a broken
        // connection into an error instead of a SIGPIPE that would end the process.
        const ssize_t sent = ::send(m_fd, data, length, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            length -= std::size_t(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            throw LoadError{"timed out sending"};
        } else if (!(sent < 0 && errno == EINTR)) {
            fail("send");
        }
    }
}

// For callers that still expect bytes: the end of the stream is an error here, while
// receiveSomeOrEnd() returns it as 0.
std::size_t LoopbackSocket::receiveSome(char *out, std::size_t capacity)
{
    const std::size_t got = receiveSomeOrEnd(out, capacity);
    if (got == 0)
        throw LoadError{"the peer closed the connection early"};
    return got;
}

// Pass a capacity above 0, or the result 0 no longer means the end of the stream.
std::size_t LoopbackSocket::receiveSomeOrEnd(char *out, std::size_t capacity)
{
    for (;;) {
        const ssize_t got = ::recv(m_fd, out, capacity, 0);
        if (got >= 0)
            return std::size_t(got);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            throw LoadError{"timed out receiving"};
        if (errno != EINTR)
            fail("recv");
    }
}

// Sends the peer an end of stream while this side can still receive.
void LoopbackSocket::shutdownWrite()
{
    if (::shutdown(m_fd, SHUT_WR) != 0)
        fail("shutdown");
}

void LoopbackSocket::receiveExactly(char *out, std::size_t length)
{
    while (length > 0) {
        const std::size_t got = receiveSome(out, length);
        out += got;
        length -= got;
    }
}
