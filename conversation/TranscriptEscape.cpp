#include "conversation/TranscriptEscape.h"

#include "text/ByteDisplay.h"

namespace conversation::TranscriptEscape {

namespace {

void appendByte(QString &out, uchar byte)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    switch (byte) {
    case '\r': out += QLatin1String("\\r"); return;
    case '\n': out += QLatin1String("\\n"); return;
    case '\t': out += QLatin1String("\\t"); return;
    default: break;
    }
    out += QLatin1String("\\x");
    out += QLatin1Char(kDigits[byte >> 4]);
    out += QLatin1Char(kDigits[byte & 0x0F]);
}

int hexValue(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

} // namespace

QString escaped(const QByteArray &bytes)
{
    QString out;
    out.reserve(bytes.size());
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    qsizetype pos = 0;
    if (bytes.startsWith(">> ") || bytes.startsWith("** ")) {
        appendByte(out, p[0]);
        pos = 1;
    }
    // The screen's cells decide what prints as itself: what is faint there is escaped here.
    for (const ByteDisplay::Cell &cell : ByteDisplay::cells(bytes.mid(pos), pos)) {
        if (cell.lineBreak || cell.faint) {
            for (int i = 0; i < cell.length; ++i)
                appendByte(out, p[cell.offset + i]);
        } else if (cell.text == QLatin1String("\\")) {
            out += QLatin1String("\\\\");
        } else {
            out += cell.text;
        }
    }
    return out;
}

QByteArray unescaped(const QString &line)
{
    QByteArray out;
    out.reserve(line.size());
    QString plain;
    const auto flush = [&] {
        out += plain.toUtf8();
        plain.clear();
    };
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i] != u'\\' || i + 1 >= line.size()) {
            plain += line[i];
            continue;
        }
        const QChar kind = line[i + 1];
        char byte = 0;
        qsizetype length = 2;
        if (kind == u'\\')
            byte = '\\';
        else if (kind == u'r')
            byte = '\r';
        else if (kind == u'n')
            byte = '\n';
        else if (kind == u't')
            byte = '\t';
        else if (kind == u'x' && i + 3 < line.size() && hexValue(line[i + 2]) >= 0 && hexValue(line[i + 3]) >= 0) {
            byte = char(hexValue(line[i + 2]) * 16 + hexValue(line[i + 3]));
            length = 4;
        } else {
            plain += line[i];
            continue;
        }
        flush();
        out += byte;
        i += length - 1;
    }
    flush();
    return out;
}

} // namespace conversation::TranscriptEscape
