#include "PcapngEncoder.h"

#include "PcapngBlocks.h"

void PcapngEncoder::appendHeader(QByteArray &out) const
{
    PcapngBlocks::appendSectionHeader(out, QStringLiteral("TCP-IP Passthrough"));
    PcapngBlocks::appendInterfaceDescription(out, PcapngBlocks::kLinkTypeRaw, QStringLiteral("relay"),
                                             QStringLiteral("Relayed connections, rebuilt as TCP/IP packets"));
    PcapngBlocks::appendInterfaceDescription(out, PcapngBlocks::kLinkTypeUpperPdu, QStringLiteral("events"),
                                             QStringLiteral("Relay events without packets, as syslog messages"));
}

void PcapngEncoder::addConnection(const CaptureConnection &connection)
{
    m_streams.insert_or_assign(connection.id, TcpStreamSynthesizer(connection, kTrafficInterface));
}

// A syslog message (user facility, severity info: "<14>") handed straight to Wireshark's syslog
// dissector, which shows its text in the packet list; no made-up addresses or ports.
void PcapngEncoder::appendNote(QByteArray &out, qint64 timeUs, const QString &text) const
{
    static const QByteArray head = PcapngBlocks::upperPduHeader("syslog") + "<14>";
    const QByteArray bytes = text.toUtf8();
    PcapngBlocks::appendEnhancedPacket(out, kEventInterface, timeUs, head.constData(), head.size(), bytes.constData(),
                                       bytes.size(), QStringList{text});
}

void PcapngEncoder::append(QByteArray &out, const CaptureRecord &record)
{
    const auto stream = m_streams.find(record.connection);
    bool written = false;
    if (stream != m_streams.end()) {
        TcpStreamSynthesizer &tcp = stream->second;
        switch (record.kind) {
        case CaptureRecord::Kind::Opened:
            written = tcp.opened(out, record.timeUs, record.comment);
            break;
        case CaptureRecord::Kind::Data:
            written = tcp.data(out, record.timeUs, record.origin, record.bytes, record.comment);
            break;
        case CaptureRecord::Kind::Finished:
            written = tcp.finished(out, record.timeUs, record.origin, record.comment);
            break;
        case CaptureRecord::Kind::Reset:
            written = tcp.reset(out, record.timeUs, record.origin, record.comment);
            break;
        case CaptureRecord::Kind::Note:
            break;
        }
    }
    // What no packet carries is still shown, as an event of its own.
    if (!written && !record.comment.isEmpty())
        appendNote(out, record.timeUs, record.comment);
}
