#pragma once

#include <QByteArrayView>

#include <array>
#include <optional>

namespace replay {

// An end of a TCP connection: its address (IPv4 as the IPv4-mapped IPv6 form) and port.
struct TcpEnd
{
    std::array<quint8, 16> address{};
    quint16 port = 0;
    bool ipv4 = false;

    friend bool operator==(const TcpEnd &, const TcpEnd &) = default;
    friend auto operator<=>(const TcpEnd &, const TcpEnd &) = default;
};

inline constexpr quint8 kTcpFin = 0x01;
inline constexpr quint8 kTcpSyn = 0x02;
inline constexpr quint8 kTcpRst = 0x04;
inline constexpr quint8 kTcpAck = 0x10;

struct TcpSegment
{
    TcpEnd from;
    TcpEnd to;
    quint32 sequence = 0;
    quint32 acknowledgement = 0;
    quint8 flags = 0;
    QByteArrayView payload; // the payload bytes the capture holds
    // Payload bytes the packet carried beyond those (a capture with a snapshot length).
    qint64 payloadNotCaptured = 0;
};

// The link types read: the values of the pcap LINKTYPE registry.
namespace LinkType {
inline constexpr quint16 Null = 0;       // BSD loopback: the address family in host order
inline constexpr quint16 Ethernet = 1;
inline constexpr quint16 Raw = 101;      // the IP header first
inline constexpr quint16 LinuxSll = 113;  // Linux cooked v1
inline constexpr quint16 Loop = 108;     // OpenBSD loopback: the family in network order
inline constexpr quint16 Ipv4 = 228;
inline constexpr quint16 Ipv6 = 229;
inline constexpr quint16 LinuxSll2 = 276; // Linux cooked v2
} // namespace LinkType

// The TCP segment a captured frame carries, if it carries one: other protocols, IP fragments
// and frames too short for their headers give none.
// A frame cut short by a snapshot length still gives the payload it holds; the IP length tells
// how much more there was.
std::optional<TcpSegment> decodeTcp(quint16 linkType, QByteArrayView frame);

} // namespace replay
