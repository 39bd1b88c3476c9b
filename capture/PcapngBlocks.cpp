#include "PcapngBlocks.h"

#include <QtEndian>

namespace PcapngBlocks {

namespace {

constexpr qsizetype padded(qsizetype size) { return (size + 3) & ~qsizetype(3); }

void put16(QByteArray &out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

void put32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void padTo4(QByteArray &out, qsizetype size)
{
    out.append(padded(size) - size, '\0');
}

qsizetype optionSize(qsizetype valueSize) { return 4 + padded(valueSize); }

void putOption(QByteArray &out, quint16 code, const QByteArray &value)
{
    put16(out, code);
    put16(out, quint16(value.size()));
    out.append(value);
    padTo4(out, value.size());
}

// An option value is at most 65535 bytes; a longer comment is cut at a character boundary.
QByteArray optionText(const QString &text)
{
    QByteArray utf8 = text.toUtf8();
    if (utf8.size() > 0xFFFF) {
        qsizetype cut = 0xFFFF;
        while (cut > 0 && (quint8(utf8[cut]) & 0xC0) == 0x80)
            --cut;
        utf8.truncate(cut);
    }
    return utf8;
}

// Writes the block's total length in the two places that carry it, once the size is known.
void finishBlock(QByteArray &out, qsizetype start)
{
    const quint32 total = quint32(out.size() - start + 4);
    put32(out, total);
    qToLittleEndian(total, out.data() + start + 4);
}

} // namespace

void appendSectionHeader(QByteArray &out, const QString &application)
{
    const qsizetype start = out.size();
    put32(out, kSectionHeaderType);
    put32(out, 0);
    put32(out, kByteOrderMagic);
    put16(out, 1); // version 1.0
    put16(out, 0);
    put32(out, 0xFFFFFFFF); // section length not given
    put32(out, 0xFFFFFFFF);
    putOption(out, kShbUserAppl, optionText(application));
    putOption(out, kOptEndOfOpt, {});
    finishBlock(out, start);
}

void appendInterfaceDescription(QByteArray &out, quint16 linkType, const QString &name, const QString &description)
{
    const qsizetype start = out.size();
    put32(out, kInterfaceDescriptionType);
    put32(out, 0);
    put16(out, linkType);
    put16(out, 0);
    put32(out, 0); // no snapshot limit
    putOption(out, kIfName, optionText(name));
    putOption(out, kIfDescription, optionText(description));
    putOption(out, kIfTsResol, QByteArray(1, char(6)));
    putOption(out, kOptEndOfOpt, {});
    finishBlock(out, start);
}

void appendEnhancedPacket(QByteArray &out, quint32 interfaceId, qint64 timeUs,
                          const char *head, qsizetype headSize, const char *payload, qsizetype payloadSize,
                          const QStringList &comments)
{
    const qsizetype dataSize = headSize + payloadSize;
    std::vector<QByteArray> texts;
    qsizetype optionsSize = 0;
    for (const QString &comment : comments) {
        texts.push_back(optionText(comment));
        optionsSize += optionSize(texts.back().size());
    }
    if (optionsSize > 0)
        optionsSize += 4;
    const qsizetype start = out.size();
    out.reserve(start + 28 + padded(dataSize) + optionsSize + 4);
    put32(out, kEnhancedPacketType);
    put32(out, 0);
    put32(out, interfaceId);
    const quint64 stamp = quint64(timeUs);
    put32(out, quint32(stamp >> 32));
    put32(out, quint32(stamp));
    put32(out, quint32(dataSize)); // captured
    put32(out, quint32(dataSize)); // on the wire
    out.append(head, headSize);
    if (payloadSize > 0)
        out.append(payload, payloadSize);
    padTo4(out, dataSize);
    for (const QByteArray &text : texts)
        putOption(out, kOptComment, text);
    if (!texts.empty())
        putOption(out, kOptEndOfOpt, {});
    finishBlock(out, start);
}

QByteArray upperPduHeader(const QByteArray &dissector)
{
    const auto appendTag = [](QByteArray &out, quint16 tag, QByteArray value) {
        // The value is padded with NULs to whole words, and the length counts the padding.
        value.append((4 - value.size() % 4) % 4, '\0');
        const uchar head[4] = {uchar(tag >> 8), uchar(tag), uchar(value.size() >> 8), uchar(value.size())};
        out.append(reinterpret_cast<const char *>(head), 4);
        out += value;
    };
    QByteArray out;
    appendTag(out, kExpPduDissectorName, dissector);
    appendTag(out, kExpPduEndOfOpt, {});
    return out;
}

} // namespace PcapngBlocks
