/*
 * Dials a host's addresses one after another with non-blocking system sockets and reports a single
 * result. start fills m_addresses, and dialNext takes the first one and waits for the socket to
 * become writable or for the timer. A failure is noted and leads back to dialNext, until an
 * address connects or giveUp reports the last failure. m_done marks the end: once it is set, late
 * events and lookups start nothing more.
 */
#include "net/Dialer.h"

#include <QHostInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <utility>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Fills the zeroed peer and returns the length that connect needs for its family. An IPv4 address
// mapped into IPv6 is dialled as plain IPv4.
socklen_t fillAddress(const QHostAddress &address, quint16 port, sockaddr_storage &peer)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&peer);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(v4);
        return sizeof(sockaddr_in);
    }
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&peer);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
    bool numericScope = false;
    // A scope may be a number or an interface name: "2" is used as it is, "eth0" is looked up, and
    // an empty one leaves 0.
    in6->sin6_scope_id = address.scopeId().toUInt(&numericScope);
    if (!numericScope && !address.scopeId().isEmpty())
        in6->sin6_scope_id = ::if_nametoindex(address.scopeId().toLatin1().constData());
    return sizeof(sockaddr_in6);
}

} // namespace

DialResult::Outcome dialOutcomeOf(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return DialResult::Outcome::Refused;
    case ETIMEDOUT:
        return DialResult::Outcome::TimedOut;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
        return DialResult::Outcome::Unreachable;
    default:
        return DialResult::Outcome::Failed;
    }
}

Dialer::Dialer(const QString &host, quint16 port, int timeoutMs, QObject *parent)
    : QObject(parent)
    , m_host(host)
    , m_port(port)
    , m_timeoutMs(timeoutMs)
{
    m_timeout.setSingleShot(true);
    // The limit holds for each address, not for the whole dial: three silent addresses at 30000 ms
    // take about 90 seconds.
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        noteFailure(ETIMEDOUT);
        dialNext();
    });
}

Dialer::~Dialer()
{
    endAttempt();
}

void Dialer::start()
{
    QHostAddress literal;
    // A literal address needs no lookup, so dialling begins before start returns.
    if (literal.setAddress(m_host)) {
        m_addresses = {literal};
        dialNext();
        return;
    }
    // The lookup is abandoned when the dialer goes first.
    QHostInfo::lookupHost(m_host, this, [this](const QHostInfo &info) {
        if (info.error() == QHostInfo::NoError && !info.addresses().isEmpty()) {
            m_addresses = info.addresses();
        } else {
            m_lastOutcome = DialResult::Outcome::Unresolvable;
            m_lastError = 0;
            m_lastReason = info.error() == QHostInfo::NoError ? QStringLiteral("Host has no address")
                                                               : info.errorString();
        }
        // After a failed lookup the list is empty, so this goes straight to giveUp with the reason
        // just stored.
        dialNext();
    });
}

void Dialer::noteFailure(int error)
{
    m_lastOutcome = dialOutcomeOf(error);
    m_lastError = error;
    m_lastReason = QString::fromLocal8Bit(::strerror(error));
}

void Dialer::cancel()
{
    m_done = true;
    endAttempt();
}

void Dialer::dialNext()
{
    if (m_done)
        return;
    // Closes the previous address's descriptor, so at most one attempt is open at a time.
    endAttempt();
    if (m_addresses.isEmpty()) {
        giveUp();
        return;
    }
    m_current = m_addresses.takeFirst();
    emit attempting(m_current, m_port);
    // A handler of attempting may have called cancel; without this check a socket would be opened
    // after it.
    if (m_done)
        return;
    sockaddr_storage peer{};
    const socklen_t peerLength = fillAddress(m_current, m_port, peer);
    m_descriptor = ::socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // EINPROGRESS is the normal answer of a non-blocking connect. An immediate success takes the
    // same path, as the socket is then writable.
    if (m_descriptor != -1
        && (::connect(m_descriptor, reinterpret_cast<sockaddr *>(&peer), peerLength) == 0 || errno == EINPROGRESS)) {
        m_writable = new QSocketNotifier(m_descriptor, QSocketNotifier::Write, this);
        connect(m_writable, &QSocketNotifier::activated, this, &Dialer::attemptEnded);
        m_timeout.start(m_timeoutMs);
        return;
    }
    noteFailure(errno);
    // Failed at once: the next address, or the failure, comes as an event like any other.
    QMetaObject::invokeMethod(this, &Dialer::dialNext, Qt::QueuedConnection);
}

// Writable only means that the connect is over; SO_ERROR tells how, with 0 for success.
void Dialer::attemptEnded()
{
    if (m_descriptor == -1)
        return;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        noteFailure(error);
        dialNext();
        return;
    }
    DialResult result;
    result.outcome = DialResult::Outcome::Connected;
    // Taken out of the member before endAttempt, which would otherwise close the connection being
    // handed over.
    result.descriptor = std::exchange(m_descriptor, -1);
    result.address = m_current;
    result.port = m_port;
    endAttempt();
    m_done = true;
    emit finished(result);
}

void Dialer::giveUp()
{
    if (m_done)
        return;
    // Set before finished is emitted, so that nothing a handler triggers can report a second end.
    m_done = true;
    DialResult result;
    result.outcome = m_lastOutcome;
    result.reason = m_lastReason;
    result.error = m_lastError;
    result.address = m_current;
    result.port = m_port;
    emit finished(result);
}

// Can be called repeatedly, also with no attempt open: each part is released only if present. The
// notifier is switched off before its descriptor is closed, since the system may reuse that
// number.
void Dialer::endAttempt()
{
    m_timeout.stop();
    if (m_writable) {
        // It may be the notifier whose signal is being delivered now.
        m_writable->setEnabled(false);
        m_writable->deleteLater();
        m_writable = nullptr;
    }
    if (m_descriptor != -1)
        ::close(std::exchange(m_descriptor, -1));
}
