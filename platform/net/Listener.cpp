#include "net/Listener.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// At most this many accepts per wake-up, so that a burst of clients does not hold up the
// event loop.
constexpr int kAcceptsPerWake = 64;
// The listen queue QTcpServer keeps by default.
constexpr int kBacklog = 50;

bool outOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

Listener::Listener(QObject *parent)
    : QObject(parent)
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &Listener::acceptWaiting);
}

Listener::~Listener()
{
    close();
    for (const int descriptor : m_accepted)
        ::close(descriptor);
}

void Listener::close()
{
    m_retry.stop();
    if (m_readable) {
        // It may be the notifier whose signal is being delivered now.
        m_readable->setEnabled(false);
        m_readable->deleteLater();
        m_readable = nullptr;
    }
    if (m_descriptor != -1)
        ::close(std::exchange(m_descriptor, -1));
}

void Listener::setAccepting(bool accepting)
{
    if (!accepting)
        m_retry.stop();
    if (m_readable)
        m_readable->setEnabled(accepting);
    if (accepting && !m_accepted.empty())
        QMetaObject::invokeMethod(this, [this] {
            if (!m_accepted.empty() && m_readable && m_readable->isEnabled())
                emit newConnection();
        }, Qt::QueuedConnection);
}

int Listener::takeOneAccepted()
{
    if (m_accepted.empty())
        return -1;
    const int descriptor = m_accepted.front();
    m_accepted.pop_front();
    return descriptor;
}

QString Listener::errorText() const
{
    return QString::fromLocal8Bit(::strerror(m_error));
}

bool Listener::listen(quint16 port)
{
    const int on = 1;
    const int off = 0;
    // Dual stack where the system has IPv6, IPv4 alone otherwise.
    int descriptor = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (descriptor != -1) {
        ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else if (errno == EAFNOSUPPORT) {
        descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        auto *in = reinterpret_cast<sockaddr_in *>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        in->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    if (descriptor == -1) {
        m_error = errno;
        return false;
    }
    // As QTcpServer does: a port whose last connections are in TIME_WAIT can be listened on.
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(descriptor, reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::listen(descriptor, kBacklog) != 0
        || ::getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        m_error = errno;
        ::close(descriptor);
        return false;
    }
    m_descriptor = descriptor;
    m_port = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    m_readable = new QSocketNotifier(m_descriptor, QSocketNotifier::Read, this);
    connect(m_readable, &QSocketNotifier::activated, this, &Listener::acceptWaiting);
    return true;
}

void Listener::acceptWaiting()
{
    if (m_descriptor == -1)
        return;
    bool any = false;
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        const int accepted = ::accept4(m_descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted != -1) {
            m_accepted.push_back(accepted);
            any = true;
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            break;
        if (outOfResources(error)) {
            // The client stays in the listen queue; readable stays true, so stop watching
            // and look again a little later.
            m_error = error;
            if (m_readable)
                m_readable->setEnabled(false);
            m_retry.start(kAcceptRetryMs);
            const bool first = !std::exchange(m_failing, true);
            if (any)
                emit newConnection();
            if (first)
                emit acceptFailed(error);
            return;
        }
        // A connection that went away before it was accepted (ECONNABORTED, EPROTO ...) or
        // an interrupted call: the next one.
    }
    if (m_readable)
        m_readable->setEnabled(true);
    if (std::exchange(m_failing, false))
        emit acceptResumed();
    if (any)
        emit newConnection();
}
