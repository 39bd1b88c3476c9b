#include "conversation/StreamingSaves.h"

#include "capture/PcapngEncoder.h"
#include "capture/SessionCapture.h"

#include <set>

namespace conversation {

namespace {

struct CapturePiece final : SavePieceData
{
    std::optional<CaptureConnection> connection;
    std::optional<CaptureRecord> record;
};

// Reads the recording into capture records a part at a time on the window's thread, up to
// what was recorded when the export started.
class CaptureSource final : public SaveSource
{
public:
    explicit CaptureSource(const session::Recording &recording)
        : m_recording(recording)
        , m_chunkEnd(qint64(recording.chunks().size()))
        , m_eventEnd(recording.events().size())
    {
    }

    qint64 total() const override { return m_chunkEnd + qint64(m_eventEnd) + 1; }

    bool produce(std::vector<SavePiece> &into, qsizetype atMost, qint64 bytes) override
    {
        bool ended = false;
        qint64 taken = 0;
        for (qsizetype added = 0; !ended && added < atMost && taken < bytes;) {
            m_connections.clear();
            m_records.clear();
            m_sources.clear();
            ended = m_reader.readSome(m_recording, m_chunkEnd, m_eventEnd, 1, m_connections, m_records, m_sources);
            added += qsizetype(m_connections.size() + m_records.size());
            taken += take(into);
        }
        if (ended)
            into.push_back({std::nullopt, 0, total(), nullptr});
        return !ended;
    }

private:
    // Moves what the reader read into pieces; the bytes they refer to.
    qint64 take(std::vector<SavePiece> &into)
    {
        qint64 bytes = 0;
        const qint64 position = m_reader.position();
        // A connection goes before its records, as the reader found it.
        for (CaptureConnection &connection : m_connections) {
            auto data = std::make_unique<CapturePiece>();
            data->connection = std::move(connection);
            into.push_back({std::nullopt, 0, position, std::move(data)});
        }
        for (size_t i = 0; i < m_records.size(); ++i) {
            SavePiece piece;
            if (i < m_sources.size() && m_sources[i]) {
                piece.length = m_sources[i]->length();
                piece.source = std::move(m_sources[i]);
            }
            auto data = std::make_unique<CapturePiece>();
            data->record = std::move(m_records[i]);
            piece.data = std::move(data);
            piece.position = position;
            bytes += piece.length;
            into.push_back(std::move(piece));
        }
        return bytes;
    }

    const session::Recording &m_recording;
    const qint64 m_chunkEnd;
    const size_t m_eventEnd;
    SessionCaptureReader m_reader;
    std::vector<CaptureConnection> m_connections;
    std::vector<CaptureRecord> m_records;
    std::vector<std::optional<session::ChunkBytes>> m_sources;
};

// Encodes the records on the writer's thread, keeping the connections chosen.
class CaptureFormat final : public SaveFormat
{
public:
    explicit CaptureFormat(const QList<quint32> &connections)
        : m_everything(connections.isEmpty())
    {
        for (const quint32 id : connections)
            m_chosen.insert(int(id));
    }

    void begin(QByteArray &out) override { m_encoder.appendHeader(out); }

    void add(QByteArray &out, const SavePiece &piece, const QByteArray &bytes) override
    {
        const auto *data = static_cast<const CapturePiece *>(piece.data.get());
        if (!data)
            return;
        if (data->connection && wanted(data->connection->id))
            m_encoder.addConnection(*data->connection);
        if (!data->record)
            return;
        const CaptureRecord &record = *data->record;
        // Events about no connection belong to the whole session only.
        if (record.connection < 0 ? !m_everything : !wanted(record.connection))
            return;
        if (piece.source) {
            CaptureRecord withBytes = record;
            withBytes.bytes = bytes;
            m_encoder.append(out, withBytes);
        } else {
            m_encoder.append(out, record);
        }
    }

private:
    bool wanted(int connection) const { return m_everything || m_chosen.count(connection) > 0; }

    const bool m_everything;
    std::set<int> m_chosen;
    PcapngEncoder m_encoder;
};

// The chunks of one direction of one connection, in order.
class RawSource final : public SaveSource
{
public:
    RawSource(const session::Recording &recording, quint32 connection, session::Direction direction)
        : m_recording(recording)
        , m_connection(connection)
        , m_direction(direction)
        , m_end(qint64(recording.chunks().size()))
        , m_next(qint64(recording.droppedChunks()))
    {
    }

    qint64 total() const override { return m_end + 1; }

    bool produce(std::vector<SavePiece> &into, qsizetype atMost, qint64 bytes) override
    {
        const auto &chunks = m_recording.chunks();
        // A bounded look, so that a call stays short where few chunks are this stream's.
        const qint64 lookUntil = std::min(m_end, m_next + 64 * qint64(atMost));
        qsizetype taken = 0;
        qint64 takenBytes = 0;
        for (; m_next < lookUntil && taken < atMost && takenBytes < bytes; ++m_next) {
            const session::ChunkRecord &chunk = chunks[size_t(m_next)];
            if (chunk.connection != m_connection || chunk.dir() != m_direction)
                continue;
            into.push_back({m_recording.bytesSource(chunk), chunk.size(), m_next + 1, nullptr});
            ++taken;
            takenBytes += chunk.size();
        }
        if (m_next < m_end)
            return true;
        into.push_back({std::nullopt, 0, total(), nullptr});
        return false;
    }

private:
    const session::Recording &m_recording;
    const quint32 m_connection;
    const session::Direction m_direction;
    const qint64 m_end;
    // The chunks whose bytes were dropped for the disk budget are not there to save.
    qint64 m_next;
};

class RawFormat final : public SaveFormat
{
public:
    void add(QByteArray &out, const SavePiece &, const QByteArray &bytes) override { out += bytes; }
};

} // namespace

std::unique_ptr<BackgroundSave> startPcapngExport(const session::Recording &recording, const QList<quint32> &connections,
                                                  const QString &path)
{
    auto save = std::make_unique<BackgroundSave>(path, std::make_unique<CaptureSource>(recording),
                                                 std::make_unique<CaptureFormat>(connections));
    save->setFailurePrefix(QStringLiteral("Cannot write the capture file %1: ").arg(path));
    return save;
}

std::unique_ptr<BackgroundSave> startRawSave(const session::Recording &recording, quint32 connection,
                                             session::Direction direction, const QString &path)
{
    return std::make_unique<BackgroundSave>(path, std::make_unique<RawSource>(recording, connection, direction),
                                            std::make_unique<RawFormat>());
}

} // namespace conversation
