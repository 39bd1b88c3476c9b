#pragma once

#include "CaptureRecording.h"
#include "TcpStreamSynthesizer.h"

#include <QByteArray>

#include <map>

// Encodes a capture as pcapng: one section, two interfaces (0: the synthetic TCP/IP traffic as
// raw IP, 1: events that carry no packets, one small block each whose comment is the event's
// text and whose data is that text as a syslog message, shown by tshark and Wireshark), then the records one after the other. Events that do carry packets (a
// connection standing, a FIN, an RST) put their text on those packets as a comment.
class PcapngEncoder
{
public:
    static constexpr quint32 kTrafficInterface = 0;
    static constexpr quint32 kEventInterface = 1;

    void appendHeader(QByteArray &out) const;
    // A connection must be added before its first record. Adding an id again starts it anew.
    void addConnection(const CaptureConnection &connection);
    void append(QByteArray &out, const CaptureRecord &record);

private:
    void appendNote(QByteArray &out, qint64 timeUs, const QString &text) const;

    std::map<int, TcpStreamSynthesizer> m_streams;
};
