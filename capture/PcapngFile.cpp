/*
 * Encodes the chosen connections and records into a memory buffer and passes it to a QSaveFile
 * block by block. The header and the connections go to the encoder before the first record, and
 * commit() runs only after the last write succeeded. Each early return destroys the file
 * uncommitted, which leaves what was at the path as it was.
 */
#include "PcapngFile.h"

#include "PcapngEncoder.h"

#include <QSaveFile>

#include <set>

namespace {

constexpr qsizetype kWriteAt = 4 * 1024 * 1024;

CaptureError fileError(const QString &path, const QString &reason)
{
    return {QStringLiteral("Cannot write the capture file %1: %2").arg(path, reason)};
}

} // namespace

CaptureError writePcapngFile(const CaptureRecording &recording, const QList<int> &connectionIds, const QString &path)
{
    const bool everything = connectionIds.isEmpty();
    const std::set<int> chosen(connectionIds.begin(), connectionIds.end());
    const auto wanted = [&](int connection) { return everything || chosen.count(connection) > 0; };

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fileError(path, file.errorString());

    PcapngEncoder encoder;
    QByteArray out;
    encoder.appendHeader(out);
    for (const CaptureConnection &connection : recording.connections) {
        if (wanted(connection.id))
            encoder.addConnection(connection);
    }
    for (const CaptureRecord &record : recording.records) {
        // Events about no connection belong to the whole session only.
        if (record.connection < 0 ? !everything : !wanted(record.connection))
            continue;
        encoder.append(out, record);
        // Tested after a whole record, so a block can pass 4 MiB by what that record added. What
        // stays below the limit is written after the loop.
        if (out.size() >= kWriteAt) {
            if (file.write(out) != out.size())
                return fileError(path, file.errorString());
            out.clear();
        }
    }
    if (file.write(out) != out.size() || !file.commit())
        return fileError(path, file.errorString());
    return {};
}
