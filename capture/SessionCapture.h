#pragma once

#include "CaptureError.h"
#include "CaptureRecording.h"
#include "session/Recording.h"

#include <QList>
#include <QString>

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

// Reads a session recording as capture input. The client connection is dialled by the client
// and accepted by the relay; the server connection is dialled by the relay. Chunks a peer sent
// come from its end, chunks the relay sent from the relay's end. Accepted and Connected bring
// the handshake, a peer's FIN and close and a user's close bring FINs, a reset or a failure an
// RST; every other event, and each one of a connection that never stood, stays a comment.
class SessionCaptureReader
{
public:
    // Converts what was recorded since the last call: connections first seen now, then the
    // records in the order they happened.
    void readNew(const session::Recording &recording, std::vector<CaptureConnection> &connections,
                 std::vector<CaptureRecord> &records);
    // The same, a part at a time, for a pass over a large recording on another thread: reads
    // until about maxRecords records were added or the recording's first chunkEnd chunks and
    // eventEnd events are read; true when they are. A Data record's bytes stay empty, and the
    // place of its chunk's bytes goes into sources at the record's index (other records get
    // none there), to be read on any thread.
    bool readSome(const session::Recording &recording, qint64 chunkEnd, size_t eventEnd, qint64 maxRecords,
                  std::vector<CaptureConnection> &connections, std::vector<CaptureRecord> &records,
                  std::vector<std::optional<session::ChunkBytes>> &sources);
    // How many chunks and events were read.
    qint64 position() const { return m_nextChunk + qint64(m_nextEvent); }
    // The recording was cleared: start again at its (new) beginning; open connections go on.
    void recordingCleared();

private:
    struct Ends
    {
        bool peerFinished = false;
        bool relayFinished = false;
        bool reset = false;
    };

    void announce(const session::Recording &recording, quint32 id, std::vector<CaptureConnection> &connections);
    // Reads the next chunk or event; sources, when given, takes the Data bytes' place instead.
    void skipDropped(const session::Recording &recording);
    void readNext(const session::Recording &recording, qint64 chunkEnd, size_t eventEnd,
                  std::vector<CaptureConnection> &connections, std::vector<CaptureRecord> &records,
                  std::vector<std::optional<session::ChunkBytes>> *sources);

    qint64 m_nextChunk = 0;
    size_t m_nextEvent = 0;
    std::set<quint32> m_announced;
    std::map<quint32, Ends> m_ends;
};

// Writes the whole recording (connections empty) or the connections named (with the events
// about them) to a pcapng file.
CaptureError exportPcapng(const session::Recording &recording, const QList<quint32> &connections, const QString &path);
