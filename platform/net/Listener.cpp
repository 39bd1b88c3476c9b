#include "net/Listener.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <utility>

#include <net/if.h>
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

bool Listener::listen(quint16 port, const QHostAddress &address)
{
    const int on = 1;
    const int off = 0;
    sockaddr_storage bound{};
    socklen_t length = 0;
    int descriptor = -1;
    const auto inet4 = [&](quint32 host) {
        bound = {};
        descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        auto *in = reinterpret_cast<sockaddr_in *>(&bound);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(host);
        in->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    };
    const auto inet6 = [&](const Q_IPV6ADDR &host, bool v6Only, quint32 scope) {
        bound = {};
        descriptor = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (descriptor != -1)
            ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, v6Only ? &on : &off, sizeof on);
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&bound);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, &host, sizeof host);
        in6->sin6_port = htons(port);
        in6->sin6_scope_id = scope;
        length = sizeof(sockaddr_in6);
    };
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (address == QHostAddress(QHostAddress::Any)) {
        // Dual stack where the system has IPv6, IPv4 alone otherwise.
        inet6(QHostAddress(QHostAddress::AnyIPv6).toIPv6Address(), false, 0);
        if (descriptor == -1 && errno == EAFNOSUPPORT)
            inet4(INADDR_ANY);
    } else if (isV4) {
        inet4(v4);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const quint32 scope = address.scopeId().isEmpty() ? 0 : ::if_nametoindex(address.scopeId().toLocal8Bit().constData());
        inet6(address.toIPv6Address(), true, scope);
    } else {
        m_error = EAFNOSUPPORT;
        return false;
    }
    if (descriptor == -1) {
        m_error = errno;
        return false;
    }
    // As QTcpServer does: a port whose last connections are in TIME_WAIT can be listened on.
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(descriptor, reinterpret_cast<sockaddr *>(&bound), length) != 0
        || ::listen(descriptor, kBacklog) != 0
        || ::getsockname(descriptor, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        m_error = errno;
        ::close(descriptor);
        return false;
    }
    m_descriptor = descriptor;
    m_address = address;
    m_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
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
