#include "replay/PacketDecoder.h"

#include <QtEndian>

#include <cstring>

namespace replay {

namespace {

constexpr quint16 kEtherIPv4 = 0x0800;
constexpr quint16 kEtherIPv6 = 0x86DD;
constexpr quint16 kEtherVlan = 0x8100;
constexpr quint16 kEtherQinQ = 0x88A8;
constexpr quint8 kProtocolTcp = 6;

quint16 be16(const char *p) { return qFromBigEndian<quint16>(p); }
quint32 be32(const char *p) { return qFromBigEndian<quint32>(p); }

// The IP packet inside a link-layer frame: where it starts, or -1.
qsizetype ipStart(quint16 linkType, QByteArrayView frame)
{
    const char *p = frame.data();
    const qsizetype size = frame.size();
    switch (linkType) {
    case LinkType::Raw:
    case LinkType::Ipv4:
    case LinkType::Ipv6:
        return 0;
    case LinkType::Null:
    case LinkType::Loop:
        return size >= 4 ? 4 : -1; // the version nibble tells the family apart anyway
    case LinkType::Ethernet: {
        qsizetype at = 12;
        while (size >= at + 2) {
            const quint16 type = be16(p + at);
            if (type == kEtherVlan || type == kEtherQinQ) {
                at += 4;
                continue;
            }
            return type == kEtherIPv4 || type == kEtherIPv6 ? at + 2 : -1;
        }
        return -1;
    }
    case LinkType::LinuxSll:
        if (size < 16)
            return -1;
        return be16(p + 14) == kEtherIPv4 || be16(p + 14) == kEtherIPv6 ? 16 : -1;
    case LinkType::LinuxSll2:
        if (size < 20)
            return -1;
        return be16(p) == kEtherIPv4 || be16(p) == kEtherIPv6 ? 20 : -1;
    default:
        return -1;
    }
}

} // namespace

std::optional<TcpSegment> decodeTcp(quint16 linkType, QByteArrayView frame)
{
    const qsizetype start = ipStart(linkType, frame);
    if (start < 0 || frame.size() - start < 20)
        return std::nullopt;
    const char *ip = frame.data() + start;
    const qsizetype captured = frame.size() - start;

    TcpSegment segment;
    qsizetype tcpAt = 0;
    qint64 ipEnd = 0; // where the IP packet ends, from its own length field
    const int version = quint8(ip[0]) >> 4;
    if (version == 4) {
        const int headerLength = (quint8(ip[0]) & 0x0F) * 4;
        if (headerLength < 20 || captured < headerLength || quint8(ip[9]) != kProtocolTcp)
            return std::nullopt;
        const quint16 fragment = be16(ip + 6);
        if ((fragment & 0x3FFF) != 0) // more fragments, or not the first
            return std::nullopt;
        ipEnd = be16(ip + 2);
        segment.from.ipv4 = segment.to.ipv4 = true;
        segment.from.address[10] = segment.from.address[11] = 0xFF;
        segment.to.address[10] = segment.to.address[11] = 0xFF;
        std::memcpy(segment.from.address.data() + 12, ip + 12, 4);
        std::memcpy(segment.to.address.data() + 12, ip + 16, 4);
        tcpAt = headerLength;
    } else if (version == 6) {
        if (captured < 40)
            return std::nullopt;
        ipEnd = 40 + qint64(be16(ip + 4));
        std::memcpy(segment.from.address.data(), ip + 8, 16);
        std::memcpy(segment.to.address.data(), ip + 24, 16);
        quint8 next = quint8(ip[6]);
        tcpAt = 40;
        // Hop-by-hop, routing and destination options may stand before TCP; a fragment is left out.
        while (next == 0 || next == 43 || next == 60) {
            if (captured < tcpAt + 8)
                return std::nullopt;
            next = quint8(ip[tcpAt]);
            tcpAt += (qsizetype(quint8(ip[tcpAt + 1])) + 1) * 8;
        }
        if (next != kProtocolTcp)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (captured < tcpAt + 20 || ipEnd < tcpAt + 20)
        return std::nullopt;
    const char *tcp = ip + tcpAt;
    const int tcpHeader = (quint8(tcp[12]) >> 4) * 4;
    if (tcpHeader < 20 || ipEnd < tcpAt + tcpHeader)
        return std::nullopt;
    segment.from.port = be16(tcp);
    segment.to.port = be16(tcp + 2);
    segment.sequence = be32(tcp + 4);
    segment.acknowledgement = be32(tcp + 8);
    segment.flags = quint8(tcp[13]);
    const qint64 payloadOnWire = ipEnd - tcpAt - tcpHeader;
    // Ethernet pads short frames, so the payload ends where the IP length says, not the frame.
    const qint64 payloadStart = tcpAt + tcpHeader;
    const qint64 payloadHere = qBound<qint64>(0, qMin<qint64>(captured, ipEnd) - payloadStart, payloadOnWire);
    segment.payload = QByteArrayView(ip + payloadStart, payloadHere);
    segment.payloadNotCaptured = payloadOnWire - payloadHere;
    return segment;
}

} // namespace replay
