#pragma once

#include "replay/AssembledRecording.h"
#include "replay/CaptureFileReader.h"

#include <QString>

#include <memory>

namespace replay {

// A capture file read as a recording: each TCP connection in it, reassembled per direction,
// with the connection events this program writes as packet comments (or, for a foreign
// capture, the handshakes, FINs and RSTs seen). A connection's dialling end is its client:
// what it sent is client→relay, what the other end sent relay→client; a server connection of
// this program's own captures (one it dialled) keeps relay→server and server→relay.
struct CaptureImport
{
    std::shared_ptr<AssembledRecording> recording;
    CaptureReadOutcome outcome; // an error keeps everything read before it
    bool writtenByThisProgram = false;
};

// The file is mapped, and the chunks refer to its bytes where they lie rather than copying
// them, so that a large capture costs memory for its chunks' places only. The mapping lives as
// long as the recording. (A file cut short by another program while it is open faults on the
// lost pages, as any mapped file does.)
CaptureImport importCapture(const QString &path);
// The same over a file's bytes, which the recording keeps; name is what the connections are
// marked as coming from.
CaptureImport importCaptureBytes(const QByteArray &bytes, const QString &name);

} // namespace replay
