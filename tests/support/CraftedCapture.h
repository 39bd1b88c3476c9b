#pragma once

// Capture files written by hand, packet by packet, for readers to be tried on what real
// captures hold: several link layers, IPv4 and IPv6, pcap and pcapng, segments in any order.
#include "capture/PcapngBlocks.h"

#include <QByteArray>
#include <QHostAddress>
#include <QtEndian>

#include <cstring>
#include <vector>

namespace Crafted {

inline constexpr quint8 kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

struct Frame
{
    qint64 timeUs = 0;
    QByteArray bytes;
    QStringList comments;
};

inline void put16(QByteArray &out, int at, quint16 value) { qToBigEndian(value, out.data() + at); }
inline void put32(QByteArray &out, int at, quint32 value) { qToBigEndian(value, out.data() + at); }

// An IP packet carrying one TCP segment (checksums left zero: readers of reassembly need none).
inline QByteArray tcpPacket(bool ipv6, const QHostAddress &from, quint16 fromPort, const QHostAddress &to,
                            quint16 toPort, quint32 sequence, quint32 acknowledgement, quint8 flags,
                            const QByteArray &payload)
{
    QByteArray tcp(20, '\0');
    put16(tcp, 0, fromPort);
    put16(tcp, 2, toPort);
    put32(tcp, 4, sequence);
    put32(tcp, 8, acknowledgement);
    tcp[12] = char(5 << 4);
    tcp[13] = char(flags);
    put16(tcp, 14, 65535);
    tcp += payload;
    QByteArray ip;
    if (ipv6) {
        ip = QByteArray(40, '\0');
        ip[0] = 0x60;
        put16(ip, 4, quint16(tcp.size()));
        ip[6] = 6;
        ip[7] = 64;
        const Q_IPV6ADDR a = from.toIPv6Address();
        const Q_IPV6ADDR b = to.toIPv6Address();
        std::memcpy(ip.data() + 8, a.c, 16);
        std::memcpy(ip.data() + 24, b.c, 16);
    } else {
        ip = QByteArray(20, '\0');
        ip[0] = 0x45;
        put16(ip, 2, quint16(20 + tcp.size()));
        ip[8] = 64;
        ip[9] = 6;
        put32(ip, 12, from.toIPv4Address());
        put32(ip, 16, to.toIPv4Address());
    }
    return ip + tcp;
}

// The frame of link type linkType around an IP packet.
inline QByteArray onLink(quint16 linkType, const QByteArray &ip)
{
    const bool v6 = (quint8(ip[0]) >> 4) == 6;
    const quint16 etherType = v6 ? 0x86DD : 0x0800;
    QByteArray head;
    switch (linkType) {
    case 1: // Ethernet, padded to its 60-byte minimum as on the wire
        head = QByteArray(14, '\0');
        put16(head, 12, etherType);
        return (head + ip).leftJustified(60, '\0');
    case 0: { // BSD loopback: the family in host order
        head = QByteArray(4, '\0');
        const quint32 family = v6 ? 30 : 2;
        std::memcpy(head.data(), &family, 4);
        return head + ip;
    }
    case 113: // Linux cooked v1
        head = QByteArray(16, '\0');
        put16(head, 14, etherType);
        return head + ip;
    case 276: // Linux cooked v2
        head = QByteArray(20, '\0');
        put16(head, 0, etherType);
        return head + ip;
    default: // raw IP
        return ip;
    }
}

inline QByteArray pcapFile(quint16 linkType, const std::vector<Frame> &frames, bool bigEndian = false, bool nano = false)
{
    QByteArray out;
    const auto u32 = [&](quint32 v) {
        char b[4];
        bigEndian ? qToBigEndian(v, b) : qToLittleEndian(v, b);
        out.append(b, 4);
    };
    const auto u16 = [&](quint16 v) {
        char b[2];
        bigEndian ? qToBigEndian(v, b) : qToLittleEndian(v, b);
        out.append(b, 2);
    };
    u32(nano ? 0xA1B23C4D : 0xA1B2C3D4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(262144);
    u32(linkType);
    for (const Frame &frame : frames) {
        u32(quint32(frame.timeUs / 1000000));
        u32(quint32(frame.timeUs % 1000000) * (nano ? 1000 : 1));
        u32(quint32(frame.bytes.size()));
        u32(quint32(frame.bytes.size()));
        out += frame.bytes;
    }
    return out;
}

inline QByteArray pcapngFile(quint16 linkType, const std::vector<Frame> &frames)
{
    QByteArray out;
    PcapngBlocks::appendSectionHeader(out, QStringLiteral("crafted"));
    PcapngBlocks::appendInterfaceDescription(out, linkType, QStringLiteral("lo"), QStringLiteral("crafted"));
    for (const Frame &frame : frames)
        PcapngBlocks::appendEnhancedPacket(out, 0, frame.timeUs, frame.bytes.constData(), frame.bytes.size(), nullptr, 0,
                                           frame.comments);
    return out;
}

// Where each block of a pcapng file, or each record of a pcap file, starts.
inline std::vector<qint64> recordOffsets(const QByteArray &file, bool pcapng)
{
    std::vector<qint64> offsets;
    qint64 at = pcapng ? 0 : 24;
    while (at < file.size()) {
        offsets.push_back(at);
        const qint64 length = pcapng ? qFromLittleEndian<quint32>(file.constData() + at + 4)
                                     : 16 + qint64(qFromLittleEndian<quint32>(file.constData() + at + 8));
        at += length;
    }
    return offsets;
}

} // namespace Crafted
