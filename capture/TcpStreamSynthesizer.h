#pragma once

#include "CaptureRecording.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Turns what happened on one connection into the IPv4 or IPv6 + TCP packets that would have
// carried it: the three-way handshake, data segments at the largest size an IP packet can hold,
// each answered by an acknowledgement, FIN and RST. Sequence and acknowledgement numbers advance
// exactly with the bytes; IP and TCP checksums are right. Packets are appended to out as pcapng
// Enhanced Packet Blocks of the given interface (raw IP).
class TcpStreamSynthesizer
{
public:
    TcpStreamSynthesizer(const CaptureConnection &connection, quint32 interfaceId);

    // Each returns false when it wrote nothing (the connection has ended, a second FIN ...),
    // so that the caller can keep the comment elsewhere. Data, FIN and RST before the handshake
    // bring the handshake first, at their own time.
    bool opened(QByteArray &out, qint64 timeUs, const QString &comment);
    bool data(QByteArray &out, qint64 timeUs, CaptureOrigin origin, const QByteArray &bytes, const QString &comment);
    bool finished(QByteArray &out, qint64 timeUs, CaptureOrigin origin, const QString &comment);
    bool reset(QByteArray &out, qint64 timeUs, CaptureOrigin origin, const QString &comment);

    // The most payload one segment carries: an IP packet of 65535 bytes.
    qsizetype maxSegmentPayload() const;

private:
    struct Side
    {
        char address[16] = {};
        quint16 port = 0;
        quint32 next = 0; // next sequence number to send
        quint16 ipId = 0;
        bool finished = false;
    };

    void segment(QByteArray &out, qint64 timeUs, int from, quint8 flags, const char *payload, qsizetype size,
                 const QStringList &comments);
    void ensureOpened(QByteArray &out, qint64 timeUs);
    static int index(CaptureOrigin origin) { return origin == CaptureOrigin::Initiator ? 0 : 1; }

    quint32 m_interface;
    bool m_ipv6 = false;
    bool m_opened = false;
    bool m_reset = false;
    Side m_sides[2];
};
