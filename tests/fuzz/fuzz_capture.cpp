// Fuzz target: capture files read back as recordings. No input may crash the reader or the
// reassembly, reading stops inside the input, and every connection read can be cut into turns
// whose bytes are the ones its chunks hold.
#include "replay/CaptureImport.h"
#include "replay/Turns.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const replay::CaptureImport import = replay::importCaptureBytes(bytes, QStringLiteral("fuzz"));
    if (import.outcome.ok() != (import.outcome.stoppedAt < 0))
        abort();
    if (import.outcome.stoppedAt > qint64(size))
        abort();
    const session::Recording &recording = *import.recording;
    qint64 chunkBytes = 0;
    for (size_t i = 0; i < recording.chunks().size(); ++i)
        chunkBytes += recording.bytesOf(recording.chunks()[i]).size();
    qint64 turnBytes = 0;
    for (const session::ConnectionRecord &connection : recording.connections()) {
        const replay::Conversation conversation = replay::conversationOf(recording, connection.id);
        turnBytes += conversation.bytesOf(replay::End::Dialler) + conversation.bytesOf(replay::End::Answerer);
    }
    if (turnBytes != chunkBytes || chunkBytes > qint64(size))
        abort();
    return 0;
}
