#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <functional>

namespace replay {

// One packet as a capture file holds it: the bytes that were captured (perhaps fewer than were
// on the wire), when, on which kind of link, and the comments written with it.
struct CapturedPacket
{
    qint64 fileOffset = 0; // where its record starts in the file
    qint64 timeUs = 0;     // microseconds since 1970-01-01 UTC
    quint32 interfaceId = 0;
    quint16 linkType = 0;
    QByteArrayView data;
    quint32 originalLength = 0;
    QStringList comments;
};

// How reading went. A file that is damaged or cut short still gave every packet before the
// place where reading stopped; stoppedAt says where that is.
struct CaptureReadOutcome
{
    QString error;        // empty when the whole file was read
    qint64 stoppedAt = -1; // the byte offset where reading stopped, -1 when it did not
    QString application;  // the pcapng section's shb_userappl, if any
    qint64 packets = 0;

    bool ok() const { return error.isEmpty(); }
};

// Reads pcap (microsecond and nanosecond, either byte order) and pcapng (every section, any
// byte order, enhanced, simple and obsolete packet blocks, per-interface time resolution and
// offset, packet comments). The file is mapped, not read into memory; each packet's data view
// is valid during the call to onPacket only.
//
// libpcap reads both formats too, but it gives neither the pcapng packet comments (which carry
// this program's connection events) nor the place where a damaged file stopped making sense.
class CaptureFileReader
{
public:
    using PacketHandler = std::function<void(const CapturedPacket &)>;

    static CaptureReadOutcome read(const QString &path, const PacketHandler &onPacket);
    // The same over bytes in memory; for a file's contents, and for tests.
    static CaptureReadOutcome readBytes(QByteArrayView bytes, const PacketHandler &onPacket);
};

} // namespace replay
