/*
 * Builds the IP and TCP headers of a conversation that is replayed from records. The public steps
 * first check whether the connection's state allows them, bring the handshake if it is missing,
 * and then go through one segment builder that fills the headers, computes the checksums and
 * appends the packet. The two ends sit in an array, the initiator at 0 and the acceptor at 1. A
 * packet takes its acknowledgement number from the other end's next sequence number, so segments
 * have to be built in the order in which they are sent.
 */
#include "TcpStreamSynthesizer.h"

#include "PcapngBlocks.h"

#include <QtEndian>

#include <cstring>

#include <arpa/inet.h>

namespace {

constexpr quint8 kFin = 0x01;
constexpr quint8 kSyn = 0x02;
constexpr quint8 kRst = 0x04;
constexpr quint8 kPsh = 0x08;
constexpr quint8 kAck = 0x10;

// Sizes without IP options, extension headers or TCP options; the length fields written in
// segment() rely on them.
constexpr int kIPv4Header = 20;
constexpr int kIPv6Header = 40;
constexpr int kTcpHeader = 20;
constexpr int kMaxIpPacket = 65535;
constexpr quint16 kWindow = 65535;

// The one's complement sum of RFC 1071 over native 16-bit words: the sum does not depend on
// byte order, so storing the folded result natively puts it in network order.
quint64 addToSum(quint64 sum, const char *data, qsizetype size)
{
    // Adding 32-bit words gives the same folded result as adding their 16-bit halves, since 65536
    // leaves the remainder 1 when divided by 65535. memcpy avoids unaligned reads.
    while (size >= 4) {
        quint32 word;
        std::memcpy(&word, data, 4);
        sum += word;
        data += 4;
        size -= 4;
    }
    if (size >= 2) {
        quint16 half;
        std::memcpy(&half, data, 2);
        sum += half;
        data += 2;
        size -= 2;
    }
    // An odd last byte is padded with a zero after it. When sums are chained, only the last piece
    // may therefore have an odd size.
    if (size == 1) {
        const char last[2] = {data[0], 0};
        quint16 half;
        std::memcpy(&half, last, 2);
        sum += half;
    }
    return sum;
}

// One fold can carry again, hence the loop: 0x2FFFE becomes 0x10000, then 1, and the complement
// 0xFFFE is returned.
quint16 foldSum(quint64 sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return quint16(~sum);
}

// An end's address in both forms that the packets may need.
struct ParsedAddress
{
    // At most one flag is set. With neither, the text was no address, and the constructor uses
    // IPv4 unless the other end is IPv6.
    bool ipv4 = false;
    bool ipv6 = false;
    unsigned char v4[4] = {};
    unsigned char v6[16] = {};
};

ParsedAddress parse(const QString &text)
{
    ParsedAddress parsed;
    // A zone ("fe80::1%eth0") names a local interface; the packets carry the address alone.
    const QByteArray latin = text.trimmed().section(QLatin1Char('%'), 0, 0).toLatin1();
    if (::inet_pton(AF_INET, latin.constData(), parsed.v4) == 1) {
        parsed.ipv4 = true;
        // The IPv4-mapped IPv6 form: ten zero bytes, two of 0xFF, then the four address bytes.
        parsed.v6[10] = parsed.v6[11] = 0xFF;
        std::memcpy(parsed.v6 + 12, parsed.v4, 4);
    } else if (::inet_pton(AF_INET6, latin.constData(), parsed.v6) == 1) {
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        // IPv4 reached through a dual-stack socket travels as IPv4.
        if (std::memcmp(parsed.v6, mapped, 12) == 0) {
            parsed.ipv4 = true;
            std::memcpy(parsed.v4, parsed.v6 + 12, 4);
        } else {
            parsed.ipv6 = true;
        }
    }
    return parsed;
}

} // namespace

TcpStreamSynthesizer::TcpStreamSynthesizer(const CaptureConnection &connection, quint32 interfaceId)
    : m_interface(interfaceId)
{
    const ParsedAddress initiator = parse(connection.initiator.address);
    const ParsedAddress acceptor = parse(connection.acceptor.address);
    // IPv6 when either end is; an IPv4 end of such a connection is written in its mapped form.
    m_ipv6 = initiator.ipv6 || acceptor.ipv6;
    std::memcpy(m_sides[0].address, m_ipv6 ? initiator.v6 : initiator.v4, m_ipv6 ? 16 : 4);
    std::memcpy(m_sides[1].address, m_ipv6 ? acceptor.v6 : acceptor.v4, m_ipv6 ? 16 : 4);
    m_sides[0].port = connection.initiator.port;
    m_sides[1].port = connection.acceptor.port;
    // Fixed initial sequence numbers per connection keep a capture reproducible; Wireshark
    // shows them relative anyway.
    const quint32 seed = quint32(connection.id) * 2654435761u;
    // The two constants keep the ends' numbers apart: connection 0 has seed 0 and starts at 0x1000
    // and 0x80001000.
    m_sides[0].next = seed ^ 0x1000u;
    m_sides[1].next = seed ^ 0x80001000u;
    m_sides[0].ipId = quint16(seed);
    m_sides[1].ipId = quint16(seed >> 16);
}

// This gives 65515 bytes for IPv6 and 65495 for IPv4.
qsizetype TcpStreamSynthesizer::maxSegmentPayload() const
{
    // An IPv6 payload length excludes the fixed header; an IPv4 total length includes it.
    return m_ipv6 ? kMaxIpPacket - kTcpHeader : kMaxIpPacket - kIPv4Header - kTcpHeader;
}

// size must not exceed maxSegmentPayload(), or the 16-bit lengths would wrap. payload may be null
// when size is 0.
void TcpStreamSynthesizer::segment(QByteArray &out, qint64 timeUs, int from, quint8 flags, const char *payload,
                                   qsizetype size, const QStringList &comments)
{
    Side &sender = m_sides[from];
    const Side &receiver = m_sides[1 - from];
    const int ipHeader = m_ipv6 ? kIPv6Header : kIPv4Header;
    const int addressSize = m_ipv6 ? 16 : 4;
    const quint16 tcpLength = quint16(kTcpHeader + size);

    // Sized for the larger header and zeroed, so that fields not set below, and the checksum
    // fields while they are being summed, count as zero.
    char head[kIPv6Header + kTcpHeader] = {};
    char *ip = head;
    char *tcp = head + ipHeader;
    if (m_ipv6) {
        ip[0] = 0x60;
        qToBigEndian(tcpLength, ip + 4);
        ip[6] = 6; // next header: TCP
        ip[7] = 64;
        std::memcpy(ip + 8, sender.address, 16);
        std::memcpy(ip + 24, receiver.address, 16);
    } else {
        // Version 4 and a header of five 4-byte words, which is 20 bytes.
        ip[0] = 0x45;
        qToBigEndian(quint16(kIPv4Header + tcpLength), ip + 2);
        qToBigEndian(sender.ipId++, ip + 4);
        qToBigEndian(quint16(0x4000), ip + 6); // don't fragment
        ip[8] = 64;
        ip[9] = 6;
        std::memcpy(ip + 12, sender.address, 4);
        std::memcpy(ip + 16, receiver.address, 4);
        // Summed while bytes 10 and 11 are still zero. IPv6 has no header checksum.
        const quint16 check = foldSum(addToSum(0, ip, kIPv4Header));
        std::memcpy(ip + 10, &check, 2);
    }

    qToBigEndian(sender.port, tcp);
    qToBigEndian(receiver.port, tcp + 2);
    qToBigEndian(sender.next, tcp + 4);
    // The next byte expected from the other end; the opening SYN has no ACK flag and carries zero.
    qToBigEndian((flags & kAck) ? receiver.next : quint32(0), tcp + 8);
    tcp[12] = char(5 << 4);
    tcp[13] = char(flags);
    qToBigEndian(kWindow, tcp + 14);

    // Pseudo-header: both addresses, the protocol and the TCP length.
    char pseudo[40] = {};
    std::memcpy(pseudo, sender.address, addressSize);
    std::memcpy(pseudo + addressSize, receiver.address, addressSize);
    // The IPv6 form adds a 32-bit length, three zero bytes and the protocol, 40 bytes in all; the
    // IPv4 form adds a zero byte, the protocol and a 16-bit length, 12 in all.
    qsizetype pseudoSize = 2 * addressSize;
    if (m_ipv6) {
        qToBigEndian(quint32(tcpLength), pseudo + pseudoSize);
        pseudo[pseudoSize + 7] = 6;
        pseudoSize += 8;
    } else {
        pseudo[pseudoSize + 1] = 6;
        qToBigEndian(tcpLength, pseudo + pseudoSize + 2);
        pseudoSize += 4;
    }
    quint64 sum = addToSum(0, pseudo, pseudoSize);
    sum = addToSum(sum, tcp, kTcpHeader);
    sum = addToSum(sum, payload, size);
    const quint16 check = foldSum(sum);
    std::memcpy(tcp + 16, &check, 2);

    PcapngBlocks::appendEnhancedPacket(out, m_interface, timeUs, head, ipHeader + kTcpHeader, payload, size, comments);

    // SYN and FIN take one sequence number each, so 100 data bytes advance it by 100, a FIN by 1,
    // and a bare ACK or an RST by nothing. This comes last because the header carries the number
    // before the advance.
    sender.next += quint32(size) + ((flags & (kSyn | kFin)) ? 1u : 0u);
}

// The handshake is written without a comment, so the caller's comment stays with the packet it is
// about.
void TcpStreamSynthesizer::ensureOpened(QByteArray &out, qint64 timeUs)
{
    if (m_opened)
        return;
    m_opened = true;
    segment(out, timeUs, 0, kSyn, nullptr, 0, {});
    segment(out, timeUs, 1, kSyn | kAck, nullptr, 0, {});
    segment(out, timeUs, 0, kAck, nullptr, 0, {});
}

bool TcpStreamSynthesizer::opened(QByteArray &out, qint64 timeUs, const QString &comment)
{
    if (m_opened)
        return false;
    m_opened = true;
    segment(out, timeUs, 0, kSyn, nullptr, 0, comment.isEmpty() ? QStringList() : QStringList{comment});
    segment(out, timeUs, 1, kSyn | kAck, nullptr, 0, {});
    segment(out, timeUs, 0, kAck, nullptr, 0, {});
    return true;
}

// Only the sending end's FIN stops its data; the other end may go on sending after it.
bool TcpStreamSynthesizer::data(QByteArray &out, qint64 timeUs, CaptureOrigin origin, const QByteArray &bytes,
                                const QString &comment)
{
    const int from = index(origin);
    if (bytes.isEmpty() || m_reset || m_sides[from].finished)
        return false;
    // Placed after the checks, so that a refused record does not leave a handshake behind.
    ensureOpened(out, timeUs);
    const qsizetype most = maxSegmentPayload();
    QStringList comments = comment.isEmpty() ? QStringList() : QStringList{comment};
    // With IPv6, 100000 bytes become segments of 65515 and 34485 bytes; only the last one has PSH.
    for (qsizetype offset = 0; offset < bytes.size(); offset += most) {
        const qsizetype size = std::min(most, bytes.size() - offset);
        const bool last = offset + size == bytes.size();
        segment(out, timeUs, from, last ? (kAck | kPsh) : kAck, bytes.constData() + offset, size, comments);
        comments.clear();
        // Each segment is acknowledged at once, so nothing is ever in flight beyond one segment
        // and the receiver's window never fills.
        segment(out, timeUs, 1 - from, kAck, nullptr, 0, {});
    }
    return true;
}

bool TcpStreamSynthesizer::finished(QByteArray &out, qint64 timeUs, CaptureOrigin origin, const QString &comment)
{
    const int from = index(origin);
    if (m_reset || m_sides[from].finished)
        return false;
    ensureOpened(out, timeUs);
    m_sides[from].finished = true;
    segment(out, timeUs, from, kFin | kAck, nullptr, 0, comment.isEmpty() ? QStringList() : QStringList{comment});
    // The FIN has already advanced its sender's number, so this packet acknowledges it.
    segment(out, timeUs, 1 - from, kAck, nullptr, 0, {});
    return true;
}

// A reset after one FIN is still written; after both it is refused. Nothing answers an RST, and
// every later step returns false.
bool TcpStreamSynthesizer::reset(QByteArray &out, qint64 timeUs, CaptureOrigin origin, const QString &comment)
{
    const int from = index(origin);
    if (m_reset || (m_sides[0].finished && m_sides[1].finished))
        return false;
    ensureOpened(out, timeUs);
    m_reset = true;
    segment(out, timeUs, from, kRst | kAck, nullptr, 0, comment.isEmpty() ? QStringList() : QStringList{comment});
    return true;
}
