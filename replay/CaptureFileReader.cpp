/*
 * Walks the bytes of a capture file record by record and hands each packet to a callback. `read`
 * obtains the bytes from a file and passes them to `readBytes`, which picks the pcap or the pcapng
 * walker from the first four bytes. Both walkers check a record's lengths against what is left of
 * the file before they touch its contents, and turn its time stamp into microseconds. A failed
 * check ends the walk through `stopped`, which adds the reason and place to the outcome gathered
 * so far. In pcapng the byte order and the list of interfaces are state that later blocks depend
 * on, and each section header sets them anew.
 */
#include "replay/CaptureFileReader.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <limits>
#include <vector>

namespace replay {

namespace {

// The magic tells two things at once: the unit of the stamps' fractions by its value, and the
// file's byte order by the order in which it reads correctly.
constexpr quint32 kPcapMicro = 0xA1B2C3D4;
constexpr quint32 kPcapNano = 0xA1B23C4D;
constexpr quint32 kSectionHeader = 0x0A0D0D0A;
constexpr quint32 kByteOrderMagic = 0x1A2B3C4D;
constexpr quint32 kInterfaceDescription = 1;
constexpr quint32 kObsoletePacket = 2;
constexpr quint32 kSimplePacket = 3;
constexpr quint32 kEnhancedPacket = 6;
constexpr quint16 kOptEnd = 0;
constexpr quint16 kOptComment = 1;
// Codes from here on mean something only within their own kind of block, so readOptions passes
// them to the caller's handler; the two above hold in every block and are dealt with in
// readOptions itself.
constexpr quint16 kShbUserAppl = 4;
constexpr quint16 kIfTsResol = 9;
constexpr quint16 kIfTsOffset = 14;

// Reads integers in one byte order, chosen per file or per section.
struct Endian
{
    bool big = false;
    quint16 u16(const char *p) const { return big ? qFromBigEndian<quint16>(p) : qFromLittleEndian<quint16>(p); }
    quint32 u32(const char *p) const { return big ? qFromBigEndian<quint32>(p) : qFromLittleEndian<quint32>(p); }
    quint64 u64(const char *p) const { return big ? qFromBigEndian<quint64>(p) : qFromLittleEndian<quint64>(p); }
};

// Time stamp units per second as if_tsresol gives them, applied to a raw stamp.
struct TimeUnit
{
    // Chooses the base of the exponent: a unit is 2^-exponent seconds when set, 10^-exponent
    // seconds otherwise. The defaults, base ten and 6, mean microseconds and stay in force for an
    // interface that gives no resolution.
    bool powerOfTwo = false;
    int exponent = 6;

    // A stamp that no clock could have given (a damaged file) ends up at the far end of the
    // range rather than wrapping around.
    __int128 toMicroseconds(quint64 stamp) const
    {
        if (powerOfTwo) {
            // Multiplying before shifting keeps the fraction of a second: with exponent 10, stamp
            // 1536 gives 1536000000 >> 10 = 1500000. The product stays below 2^84, so it fits in
            // 128 bits, and a shift of 100 or more could only give 0.
            const unsigned __int128 scaled = (unsigned __int128)stamp * 1000000u;
            return exponent >= 100 ? 0 : __int128(scaled >> exponent);
        }
        __int128 value = stamp;
        // Only one of the two loops runs. Exponent 9 divides three times, so stamp 1234567 becomes
        // 1234, rounded down; exponent 3 multiplies three times, so stamp 5 becomes 5000.
        for (int e = exponent; e > 6; --e)
            value /= 10;
        for (int e = exponent; e < 6; ++e)
            value *= 10;
        return value;
    }
};

// What packets need from their interface's description. A snapLength of 0 means no limit.
struct Interface
{
    quint16 linkType = 0;
    quint32 snapLength = 0;
    TimeUnit unit;
    qint64 offsetSeconds = 0;
};

QString at(qint64 offset) { return QStringLiteral("byte %1").arg(offset); }

// Takes the outcome by value and returns it completed, so the packet count and application found
// before the stop reach the caller along with the error.
CaptureReadOutcome stopped(CaptureReadOutcome outcome, qint64 offset, const QString &why)
{
    outcome.error = why;
    outcome.stoppedAt = offset;
    return outcome;
}

// Expects bytes that begin with one of the two pcap magics in either byte order, as readBytes has
// checked; a magic that does not read as little-endian is taken for big-endian without another
// test.
CaptureReadOutcome readPcap(QByteArrayView file, const CaptureFileReader::PacketHandler &onPacket)
{
    CaptureReadOutcome outcome;
    const char *base = file.data();
    const qint64 size = file.size();
    if (size < 24)
        return stopped(outcome, 0, QStringLiteral("The pcap file header is cut short (%1 of 24 bytes).").arg(size));
    Endian endian;
    quint32 magic = qFromLittleEndian<quint32>(base);
    if (magic != kPcapMicro && magic != kPcapNano) {
        endian.big = true;
        magic = qFromBigEndian<quint32>(base);
    }
    const bool nano = magic == kPcapNano;
    // Only the low 16 bits of the field are the link type; the upper bits are dropped.
    const quint16 linkType = quint16(endian.u32(base + 20) & 0xFFFF);
    qint64 offset = 24;
    while (offset < size) {
        if (size - offset < 16)
            return stopped(outcome, offset,
                           QStringLiteral("The capture is cut short at %1: a packet header is incomplete.").arg(at(offset)));
        const char *record = base + offset;
        const quint32 seconds = endian.u32(record);
        const quint32 fraction = endian.u32(record + 4);
        const quint32 captured = endian.u32(record + 8);
        const quint32 original = endian.u32(record + 12);
        // A pcap record has no marker to find the next one by, so implausible values are the only
        // sign that the walk has lost its place. The limit of 0x4000000 bytes (64 MiB) also keeps
        // the 32-bit sum 16 + captured, used to advance, from overflowing. The fraction must be
        // less than one second in the file's unit.
        if (captured > 0x4000000 || fraction >= (nano ? 1000000000u : 1000000u))
            return stopped(outcome, offset,
                           QStringLiteral("The capture is damaged at %1: the packet header makes no sense.").arg(at(offset)));
        if (size - offset - 16 < qint64(captured))
            return stopped(outcome, offset,
                           QStringLiteral("The capture is cut short at %1: the packet's %2 bytes run past the end of the file.")
                               .arg(at(offset))
                               .arg(captured));
        CapturedPacket packet;
        packet.fileOffset = offset;
        // Widened before multiplying, as the product does not fit in 32 bits. In a nanosecond
        // file, 10 seconds and a fraction of 500000999 give 10500000; the remainder is cut off.
        packet.timeUs = qint64(seconds) * 1000000 + (nano ? fraction / 1000 : fraction);
        packet.linkType = linkType;
        packet.data = QByteArrayView(record + 16, captured);
        packet.originalLength = original;
        onPacket(packet);
        ++outcome.packets;
        offset += 16 + captured;
    }
    return outcome;
}

// Walks a block's option list, returns the comments in file order and gives every other option to
// onOption, which may be empty. The list ends at the end marker, or where fewer than four bytes
// are left for an option's header.
QStringList readOptions(const Endian &endian, const char *p, qint64 length,
                        const std::function<void(quint16, QByteArrayView)> &onOption)
{
    QStringList comments;
    qint64 at = 0;
    while (at + 4 <= length) {
        const quint16 code = endian.u16(p + at);
        const quint16 valueLength = endian.u16(p + at + 2);
        if (code == kOptEnd)
            break;
        if (at + 4 + valueLength > length)
            break; // an option that runs past its block is left out, the block is kept
        const QByteArrayView value(p + at + 4, valueLength);
        if (code == kOptComment)
            comments << QString::fromUtf8(value);
        else if (onOption)
            onOption(code, value);
        // Values are padded to a multiple of four, but the length field leaves the padding out: a
        // value of 5 bytes takes 8, so the next option starts 12 bytes on.
        at += 4 + ((valueLength + 3) & ~3);
    }
    return comments;
}

// Goes from block to block by their length fields. A section header must come first, since nothing
// else can be read before the byte order is known.
CaptureReadOutcome readPcapng(QByteArrayView file, const CaptureFileReader::PacketHandler &onPacket)
{
    CaptureReadOutcome outcome;
    const char *base = file.data();
    const qint64 size = file.size();
    Endian endian;
    std::vector<Interface> interfaces;
    bool inSection = false;
    qint64 offset = 0;
    while (offset < size) {
        // Twelve bytes are the smallest block: type, length and the length repeated at the end.
        // The check also makes the byte-order mark at block + 8 readable below.
        if (size - offset < 12)
            return stopped(outcome, offset, QStringLiteral("The capture is cut short at %1: a block header is incomplete.").arg(at(offset)));
        const char *block = base + offset;
        const quint32 rawType = qFromLittleEndian<quint32>(block);
        // This type reads the same in both byte orders, so it can be recognised before the order
        // is known. The order has to be settled here, ahead of the length field, which is read
        // with it.
        if (rawType == kSectionHeader) {
            const quint32 order = qFromLittleEndian<quint32>(block + 8);
            if (order == kByteOrderMagic)
                endian.big = false;
            else if (qFromBigEndian<quint32>(block + 8) == kByteOrderMagic)
                endian.big = true;
            else
                return stopped(outcome, offset,
                               QStringLiteral("The capture is damaged at %1: a section header has no byte-order mark.").arg(at(offset)));
            inSection = true;
            // Interface numbers count from 0 again in each section, so descriptions from the
            // section before must not be found by its packets.
            interfaces.clear();
        } else if (!inSection) {
            return stopped(outcome, offset, QStringLiteral("The capture is damaged at %1: a block stands outside any section.").arg(at(offset)));
        }
        const quint32 type = endian.u32(block);
        const quint32 length = endian.u32(block + 4);
        // The lower bound guarantees that the walk moves forward and that bodyLength is not
        // negative.
        if (length < 12 || length % 4 != 0)
            return stopped(outcome, offset,
                           QStringLiteral("The capture is damaged at %1: a block gives its length as %2 bytes.").arg(at(offset)).arg(length));
        if (qint64(length) > size - offset)
            return stopped(outcome, offset,
                           QStringLiteral("The capture is cut short at %1: a block of %2 bytes runs past the end of the file.")
                               .arg(at(offset))
                               .arg(length));
        // Read only after the block is known to lie within the file, since the second length is
        // found through the first.
        if (endian.u32(block + length - 4) != length)
            return stopped(outcome, offset,
                           QStringLiteral("The capture is damaged at %1: the block's two length fields differ.").arg(at(offset)));
        const char *body = block + 8;
        const qint64 bodyLength = qint64(length) - 12;
        const auto damaged = [&](const QString &what) {
            return stopped(outcome, offset, QStringLiteral("The capture is damaged at %1: %2").arg(at(offset), what));
        };

        if (type == kSectionHeader) {
            if (bodyLength < 16)
                return damaged(QStringLiteral("a section header is too short."));
            // Options follow 16 fixed bytes. The first application named is kept, so a later
            // section does not replace it.
            readOptions(endian, body + 16, bodyLength - 16, [&](quint16 code, QByteArrayView value) {
                if (code == kShbUserAppl && outcome.application.isEmpty())
                    outcome.application = QString::fromUtf8(value);
            });
        } else if (type == kInterfaceDescription) {
            if (bodyLength < 8)
                return damaged(QStringLiteral("an interface description is too short."));
            Interface interface;
            interface.linkType = endian.u16(body);
            interface.snapLength = endian.u32(body + 4);
            readOptions(endian, body + 8, bodyLength - 8, [&](quint16 code, QByteArrayView value) {
                if (code == kIfTsResol && value.size() >= 1) {
                    // The top bit selects the base and the other seven are the exponent: 0x09
                    // means 10^-9 seconds, 0x8A means 2^-10.
                    const quint8 resolution = quint8(value[0]);
                    interface.unit.powerOfTwo = (resolution & 0x80) != 0;
                    interface.unit.exponent = resolution & 0x7F;
                } else if (code == kIfTsOffset && value.size() >= 8) {
                    interface.offsetSeconds = qint64(endian.u64(value.data()));
                }
            });
            // The position in the vector is the number packets refer to, so descriptions must be
            // stored in file order with none left out.
            interfaces.push_back(interface);
        } else if (type == kEnhancedPacket || type == kObsoletePacket || type == kSimplePacket) {
            CapturedPacket packet;
            packet.fileOffset = offset;
            quint64 stamp = 0;
            qint64 dataStart = 0;
            quint32 captured = 0;
            if (type == kSimplePacket) {
                if (bodyLength < 4)
                    return damaged(QStringLiteral("a simple packet block is too short."));
                // A simple packet block names no interface and carries no stamp: it belongs to
                // interface 0, and its time comes out as that interface's offset alone.
                packet.interfaceId = 0;
                packet.originalLength = endian.u32(body);
                // The block does not state how much was captured, so it is the smallest of the
                // original length, the room in the block and the snap length. An original of 1500
                // with 1000 bytes of room and a snap length of 96 gives 96. An original of 5 in 8
                // bytes of room gives 5, leaving out the padding.
                captured = quint32(qMin<qint64>(packet.originalLength, bodyLength - 4));
                if (!interfaces.empty() && interfaces[0].snapLength > 0)
                    captured = qMin(captured, interfaces[0].snapLength);
                dataStart = 4;
            } else {
                if (bodyLength < 20)
                    return damaged(QStringLiteral("a packet block is too short."));
                // The obsolete block has only a 16-bit interface number here; reading 32 bits
                // would mix in the field after it.
                packet.interfaceId = type == kEnhancedPacket ? endian.u32(body) : endian.u16(body);
                // The stamp is stored as two 32-bit halves, the high one first whichever the byte
                // order, so it cannot be read as one 64-bit integer.
                stamp = (quint64(endian.u32(body + 4)) << 32) | endian.u32(body + 8);
                captured = endian.u32(body + 12);
                packet.originalLength = endian.u32(body + 16);
                dataStart = 20;
                if (qint64(captured) > bodyLength - dataStart)
                    return damaged(QStringLiteral("a packet claims more bytes than its block holds."));
            }
            // Must come before the vector is indexed. It also catches a simple packet in a section
            // that has described no interface.
            if (packet.interfaceId >= interfaces.size())
                return damaged(QStringLiteral("a packet names interface %1, which was never described.").arg(packet.interfaceId));
            const Interface &interface = interfaces[packet.interfaceId];
            packet.linkType = interface.linkType;
            // Summed in 128 bits because a scaled stamp or offset may exceed 64; the result is
            // then clamped to what timeUs can hold.
            const __int128 time = interface.unit.toMicroseconds(stamp) + __int128(interface.offsetSeconds) * 1000000;
            packet.timeUs = qint64(std::clamp<__int128>(time, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()));
            packet.data = QByteArrayView(body + dataStart, captured);
            if (type != kSimplePacket) {
                // Options start after the data's padding: 61 captured bytes take 64, so they begin
                // at 20 + 64 = 84. A block that ends there has none.
                const qint64 optionsAt = dataStart + ((qint64(captured) + 3) & ~qint64(3));
                if (optionsAt < bodyLength)
                    packet.comments = readOptions(endian, body + optionsAt, bodyLength - optionsAt, {});
            }
            onPacket(packet);
            ++outcome.packets;
        }
        // Other blocks (name resolution, statistics, custom ...) carry nothing to reassemble.
        offset += length;
    }
    return outcome;
}

} // namespace

// Needs four bytes to tell the formats apart. The section header type is tested in one byte order
// only, as it is the same in both, while the pcap magics are tested in both.
CaptureReadOutcome CaptureFileReader::readBytes(QByteArrayView bytes, const PacketHandler &onPacket)
{
    if (bytes.size() < 4)
        return stopped({}, 0, QStringLiteral("This is not a capture file: it is only %1 bytes long.").arg(bytes.size()));
    const quint32 little = qFromLittleEndian<quint32>(bytes.data());
    const quint32 big = qFromBigEndian<quint32>(bytes.data());
    if (little == kSectionHeader)
        return readPcapng(bytes, onPacket);
    if (little == kPcapMicro || little == kPcapNano || big == kPcapMicro || big == kPcapNano)
        return readPcap(bytes, onPacket);
    return stopped({}, 0, QStringLiteral("This is not a pcap or pcapng capture file."));
}

CaptureReadOutcome CaptureFileReader::read(const QString &path, const PacketHandler &onPacket)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return stopped({}, 0, QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
    const qint64 size = file.size();
    if (size == 0)
        return stopped({}, 0, QStringLiteral("%1 is empty.").arg(path));
    // Mapped, the file's pages come and go as the kernel sees fit: a large capture costs no
    // memory of its own while it is read.
    uchar *mapped = file.map(0, size);
    // Without a mapping the file is read into memory instead; the array outlives the call, so the
    // packets' views hold while the handler runs.
    if (!mapped) {
        const QByteArray whole = file.readAll();
        return readBytes(QByteArrayView(whole), onPacket);
    }
    // The outcome holds its own strings and numbers, none of them views into the mapping, so it
    // can be returned after the file is unmapped.
    const CaptureReadOutcome outcome = readBytes(QByteArrayView(reinterpret_cast<const char *>(mapped), size), onPacket);
    file.unmap(mapped);
    return outcome;
}

} // namespace replay
