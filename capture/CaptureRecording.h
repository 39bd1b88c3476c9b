#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// What a capture is made from: the connections of a relayed session and, in time order, what
// happened on them. Kept apart from the recording library so that the encoder can be driven
// and tested on its own; an adapter fills these from a recording.

// Which end of a TCP connection did something: the one that dialled or the one that accepted.
enum class CaptureOrigin { Initiator, Acceptor };

// An address as text, IPv4 dotted ("127.0.0.1") or IPv6 ("::1", "::ffff:127.0.0.1"); an empty or
// unreadable text stands for the unspecified address of the other end's family.
struct CaptureEndpoint
{
    QString address;
    quint16 port = 0;
};

struct CaptureConnection
{
    int id = 0; // unique within one capture
    CaptureEndpoint initiator;
    CaptureEndpoint acceptor;
};

struct CaptureRecord
{
    enum class Kind {
        Opened,   // the connection stands: the three-way handshake
        Data,     // bytes sent by origin
        Finished, // origin ended its sending: a FIN
        Reset,    // origin reset the connection: an RST
        Note,     // an event without packets (refused, unresolvable, listening ...)
    };

    Kind kind = Kind::Note;
    qint64 timeUs = 0; // microseconds since 1970-01-01 UTC
    int connection = -1; // CaptureConnection::id; -1 for a Note about no connection
    CaptureOrigin origin = CaptureOrigin::Initiator;
    QByteArray bytes;  // Data only
    QString comment;   // shown in Wireshark on the block that carries the record
};

struct CaptureRecording
{
    std::vector<CaptureConnection> connections;
    std::vector<CaptureRecord> records; // in the order they happened
};

// Microseconds since 1970-01-01 UTC now, the time base of CaptureRecord::timeUs.
qint64 captureTimeNow();
