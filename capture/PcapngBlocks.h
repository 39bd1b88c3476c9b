#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The pcapng blocks that a capture is made of, written little-endian (the byte-order magic of
// the section header tells readers so). Each function appends one whole block to out.
namespace PcapngBlocks {

inline constexpr quint32 kSectionHeaderType = 0x0A0D0D0A;
inline constexpr quint32 kInterfaceDescriptionType = 0x00000001;
inline constexpr quint32 kEnhancedPacketType = 0x00000006;
inline constexpr quint32 kByteOrderMagic = 0x1A2B3C4D;

inline constexpr quint16 kOptEndOfOpt = 0;
inline constexpr quint16 kOptComment = 1;
inline constexpr quint16 kShbUserAppl = 4;
inline constexpr quint16 kIfName = 2;
inline constexpr quint16 kIfDescription = 3;
inline constexpr quint16 kIfTsResol = 9;

// Raw IP: each packet starts with its IPv4 or IPv6 header, told apart by the version nibble.
inline constexpr quint16 kLinkTypeRaw = 101;
// A link type of private use; Wireshark shows such packets as plain data with their comment.
inline constexpr quint16 kLinkTypeUser0 = 147;
// Wireshark's exported PDUs: tags (big-endian) name the dissector for the payload that follows.
inline constexpr quint16 kLinkTypeUpperPdu = 252;
inline constexpr quint16 kExpPduEndOfOpt = 0;
inline constexpr quint16 kExpPduDissectorName = 12;

// Section header of unknown section length, naming the application that wrote the file.
void appendSectionHeader(QByteArray &out, const QString &application);
// Interface with microsecond time stamps (if_tsresol 6) and no snapshot limit.
void appendInterfaceDescription(QByteArray &out, quint16 linkType, const QString &name, const QString &description);
// One packet of interface, time in microseconds, with one opt_comment per comment. The data
// is given in up to two pieces (headers, payload) so that a payload need not be copied first.
void appendEnhancedPacket(QByteArray &out, quint32 interfaceId, qint64 timeUs,
                          const char *head, qsizetype headSize, const char *payload, qsizetype payloadSize,
                          const QStringList &comments);

// The tags of an exported PDU that Wireshark hands to the dissector named, ending the tags.
QByteArray upperPduHeader(const QByteArray &dissector);

} // namespace PcapngBlocks
