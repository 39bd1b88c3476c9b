#include "replay/CaptureImport.h"

#include "replay/PacketDecoder.h"
#include "replay/StreamReassembler.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>

#include <functional>
#include <map>

#include <sys/mman.h>
#include <unistd.h>

namespace replay {

namespace {

using session::Direction;
using session::EventKind;
using session::Side;

// The interface of this program's captures that carries events without packets.
constexpr quint16 kEventLinkType = 147;
const QString kOwnApplication = QStringLiteral("TCP-IP Passthrough");

// This program's captures number connections through their initial sequence numbers: the
// dialling end starts at (id * 2654435761) ^ 0x1000. Inverting the product gives the id back,
// so that a connection keeps the number it had in the window.
constexpr quint32 inverseOfOdd(quint32 odd)
{
    quint32 inverse = odd; // Newton's iteration doubles the correct low bits each round
    for (int i = 0; i < 5; ++i)
        inverse *= 2u - odd * inverse;
    return inverse;
}
constexpr quint32 kIdFactor = 2654435761u;
static_assert(quint32(kIdFactor * inverseOfOdd(kIdFactor)) == 1u);
constexpr quint32 kMostPlausibleId = 1u << 24;

QHostAddress addressOf(const TcpEnd &end)
{
    if (end.ipv4) {
        const quint32 v4 = (quint32(end.address[12]) << 24) | (quint32(end.address[13]) << 16)
            | (quint32(end.address[14]) << 8) | end.address[15];
        return QHostAddress(v4);
    }
    return QHostAddress(end.address.data());
}

QString endText(const TcpEnd &end) { return addressOf(end).toString() + u' ' + QString::number(end.port); }

EventKind noteKind(const QString &text)
{
    // The kind matters to a capture written again from this recording, where it decides which
    // events bring packets; those are told by the packets' flags. Notes carry no packets.
    if (text.startsWith(QLatin1String("Listening")))
        return EventKind::Listening;
    if (text.contains(QLatin1String("turned away")))
        return EventKind::ClientTurnedAway;
    if (text.contains(QLatin1String("asks to connect")) || text.contains(QLatin1String("arrived")))
        return EventKind::ClientArrived;
    if (text.startsWith(QLatin1String("Connecting")))
        return EventKind::Connecting;
    if (text.contains(QLatin1String("paused")))
        return EventKind::SendPaused;
    if (text.contains(QLatin1String("resumed")))
        return EventKind::SendResumed;
    if (text.startsWith(QLatin1String("Greeting")))
        return EventKind::GreetingForwarded;
    return EventKind::ConnectFailed;
}

struct Connection
{
    quint32 id = 0;
    TcpEnd ends[2]; // 0: the dialling end, 1: the other
    Side side = Side::Client;
    StreamReassembler streams[2];
    bool finSent[2] = {};
    bool reset = false;
    std::optional<quint32> initiatorSyn;
    qint64 lastTime = 0;

    Direction directionFrom(int end) const
    {
        if (side == Side::Client)
            return end == 0 ? Direction::ClientToRelay : Direction::RelayToClient;
        return end == 0 ? Direction::RelayToServer : Direction::ServerToRelay;
    }
    bool over() const { return reset || (finSent[0] && finSent[1]); }
};

class Importer
{
public:
    Importer(AssembledRecording &recording, QString origin) : m_recording(recording), m_origin(std::move(origin)) {}

    void setOwn(bool own) { m_own = own; }
    void packet(const CapturedPacket &packet);
    void finishAll(qint64 timeUs);

private:
    Connection &connectionFor(const TcpSegment &segment, const QStringList &comments, qint64 timeUs);
    Connection &start(const TcpSegment &segment, const QStringList &comments, qint64 timeUs);
    void place(Connection &connection, int end, std::vector<StreamPiece> &pieces);
    void event(Connection &connection, qint64 timeUs, EventKind kind, Side side, const QString &text);
    void close(Connection &connection, qint64 timeUs, const QString &how);

    AssembledRecording &m_recording;
    QString m_origin;
    bool m_own = false;
    std::map<std::pair<TcpEnd, TcpEnd>, std::unique_ptr<Connection>> m_open;
    std::vector<StreamPiece> m_pieces;
};

void Importer::event(Connection &connection, qint64 timeUs, EventKind kind, Side side, const QString &text)
{
    session::EventRecord record;
    record.time = timeUs;
    record.kind = kind;
    record.side = side;
    record.connection = connection.id;
    record.text = text;
    m_recording.addEvent(std::move(record));
}

Connection &Importer::start(const TcpSegment &segment, const QStringList &comments, qint64 timeUs)
{
    auto connection = std::make_unique<Connection>();
    const bool fromAcceptor = (segment.flags & (kTcpSyn | kTcpAck)) == (kTcpSyn | kTcpAck);
    connection->ends[0] = fromAcceptor ? segment.to : segment.from;
    connection->ends[1] = fromAcceptor ? segment.from : segment.to;
    const bool dialledByRelay = m_own && !comments.isEmpty() && comments.front().startsWith(QLatin1String("Connected to"));
    connection->side = dialledByRelay ? Side::Server : Side::Client;

    session::ConnectionRecord record;
    if (m_own && (segment.flags & (kTcpSyn | kTcpAck)) == kTcpSyn) {
        const quint32 id = (segment.sequence ^ 0x1000u) * inverseOfOdd(kIdFactor);
        if (id > 0 && id < kMostPlausibleId)
            record.id = id;
    }
    record.side = connection->side;
    const TcpEnd &dialler = connection->ends[0];
    const TcpEnd &acceptor = connection->ends[1];
    const TcpEnd &relayEnd = connection->side == Side::Client ? acceptor : dialler;
    const TcpEnd &peerEnd = connection->side == Side::Client ? dialler : acceptor;
    record.localAddress = addressOf(relayEnd);
    record.localPort = relayEnd.port;
    record.peerAddress = addressOf(peerEnd);
    record.peerPort = peerEnd.port;
    record.host = addressOf(acceptor).toString();
    record.hostPort = acceptor.port;
    record.established = true;
    record.start = timeUs;
    connection->id = m_recording.addConnection(record);
    m_recording.setOrigin(connection->id, m_origin);

    const std::pair key = std::minmax(segment.from, segment.to);
    auto &slot = m_open[key];
    if (slot) {
        close(*slot, timeUs, QStringLiteral("The same ends connected again"));
    }
    slot = std::move(connection);
    return *slot;
}

Connection &Importer::connectionFor(const TcpSegment &segment, const QStringList &comments, qint64 timeUs)
{
    const auto found = m_open.find(std::minmax(segment.from, segment.to));
    if (found == m_open.end())
        return start(segment, comments, timeUs);
    Connection &known = *found->second;
    // A new SYN on the same ends after the last connection ended, or with another start, is a
    // new connection.
    const bool freshSyn = (segment.flags & (kTcpSyn | kTcpAck)) == kTcpSyn
        && (known.over() || (known.initiatorSyn && *known.initiatorSyn != segment.sequence));
    return freshSyn ? start(segment, comments, timeUs) : known;
}

void Importer::place(Connection &connection, int end, std::vector<StreamPiece> &pieces)
{
    const Direction direction = connection.directionFrom(end);
    for (StreamPiece &piece : pieces) {
        if (piece.isGap())
            m_recording.addGap(connection.id, direction, piece.timeUs, piece.gapLength);
        else
            m_recording.addChunk(connection.id, direction, piece.timeUs, piece.bytes);
    }
    pieces.clear();
}

void Importer::close(Connection &connection, qint64 timeUs, const QString &how)
{
    for (int end = 0; end < 2; ++end) {
        connection.streams[end].finish(timeUs, m_pieces);
        place(connection, end, m_pieces);
    }
    m_recording.endConnection(connection.id, timeUs, how);
}

void Importer::packet(const CapturedPacket &packet)
{
    const std::optional<TcpSegment> decoded =
        packet.linkType == kEventLinkType && m_own ? std::nullopt : decodeTcp(packet.linkType, packet.data);
    if (!decoded) {
        for (const QString &comment : packet.comments) {
            session::EventRecord record;
            record.time = packet.timeUs;
            record.kind = noteKind(comment);
            record.text = comment;
            m_recording.addEvent(std::move(record));
        }
        return;
    }
    const TcpSegment &segment = *decoded;
    Connection &connection = connectionFor(segment, packet.comments, packet.timeUs);
    connection.lastTime = packet.timeUs;
    const int from = segment.from == connection.ends[0] && segment.to == connection.ends[1] ? 0 : 1;
    const int to = 1 - from;
    const Side fromPeerSide = from == 0 ? Side::Client : Side::Server;
    QStringList comments = packet.comments;
    const auto textOr = [&](const QString &fallback) { return comments.isEmpty() ? fallback : comments.takeFirst(); };

    if (segment.flags & kTcpSyn) {
        connection.streams[from].synchronize(segment.sequence);
        if (from == 0 && !(segment.flags & kTcpAck) && !connection.initiatorSyn) {
            connection.initiatorSyn = segment.sequence;
            const bool client = connection.side == Side::Client;
            event(connection, packet.timeUs, client ? EventKind::Accepted : EventKind::Connected, connection.side,
                  textOr(QStringLiteral("%1 connected to %2").arg(endText(connection.ends[0]), endText(connection.ends[1]))));
        }
    }
    if ((segment.flags & kTcpAck) && !(segment.flags & kTcpRst)) {
        connection.streams[to].acknowledged(segment.acknowledgement, packet.timeUs, m_pieces);
        place(connection, to, m_pieces);
    }
    const quint32 dataSequence = segment.sequence + ((segment.flags & kTcpSyn) ? 1u : 0u);
    connection.streams[from].add(dataSequence, segment.payload, segment.payloadNotCaptured, packet.timeUs, m_pieces);
    place(connection, from, m_pieces);

    const QString who = from == 0 ? QStringLiteral("Client") : QStringLiteral("Server");
    if ((segment.flags & kTcpFin) && !connection.finSent[from]) {
        connection.streams[from].finSeen(dataSequence + quint32(segment.payload.size() + segment.payloadNotCaptured));
        connection.streams[from].finish(packet.timeUs, m_pieces);
        place(connection, from, m_pieces);
        // A capture written again from this recording brings a FIN from the same end: the
        // first through the peer's side, the second through the relay's.
        const bool first = !connection.finSent[to];
        connection.finSent[from] = true;
        const Side side = first ? fromPeerSide : (from == 1 ? Side::Client : Side::Server);
        event(connection, packet.timeUs, first ? EventKind::PeerFinished : EventKind::ClosedByUser, side,
              textOr(who + QStringLiteral(" finished sending")));
        if (connection.over())
            close(connection, packet.timeUs, QStringLiteral("Closed"));
    }
    if ((segment.flags & kTcpRst) && !connection.reset) {
        connection.reset = true;
        event(connection, packet.timeUs, EventKind::PeerReset, fromPeerSide, textOr(who + QStringLiteral(" reset the connection")));
        close(connection, packet.timeUs, QStringLiteral("Reset by the %1").arg(from == 0 ? QStringLiteral("client") : QStringLiteral("server")));
    }
    for (const QString &rest : comments)
        event(connection, packet.timeUs, noteKind(rest), connection.side, rest);
}

void Importer::finishAll(qint64 timeUs)
{
    for (auto &[key, connection] : m_open) {
        if (!connection->over())
            close(*connection, std::max(timeUs, connection->lastTime), QStringLiteral("Still open where the capture ends"));
    }
}

} // namespace

namespace {

// Reads the bytes into a recording; dropBehind, when given, is told how far reading has come.
CaptureImport importView(QByteArrayView bytes, const QString &name, const std::function<void(qint64)> &dropBehind)
{
    CaptureImport import;
    import.recording = std::make_shared<AssembledRecording>();
    Importer importer(*import.recording, QStringLiteral("from %1").arg(name));
    qint64 lastTime = 0;
    // The section header comes before every packet, so the application is known in time.
    const CaptureReadOutcome peek = CaptureFileReader::readBytes(bytes.first(qMin<qsizetype>(bytes.size(), 4096)),
                                                                  [](const CapturedPacket &) {});
    importer.setOwn(peek.application == kOwnApplication);
    import.writtenByThisProgram = peek.application == kOwnApplication;
    import.outcome = CaptureFileReader::readBytes(bytes, [&](const CapturedPacket &packet) {
        lastTime = std::max(lastTime, packet.timeUs);
        importer.packet(packet);
        if (dropBehind)
            dropBehind(packet.fileOffset);
    });
    importer.finishAll(lastTime);
    return import;
}

// A capture file mapped into memory for as long as a recording refers to its bytes.
struct MappedCapture
{
    QFile file;
    uchar *bytes = nullptr;
    qint64 size = 0;
};

} // namespace

CaptureImport importCaptureBytes(const QByteArray &bytes, const QString &name)
{
    CaptureImport import = importView(QByteArrayView(bytes), name, {});
    import.recording->keepAlive(std::make_shared<QByteArray>(bytes));
    return import;
}

CaptureImport importCapture(const QString &path)
{
    auto mapped = std::make_shared<MappedCapture>();
    mapped->file.setFileName(path);
    if (!mapped->file.open(QIODevice::ReadOnly)) {
        CaptureImport import;
        import.recording = std::make_shared<AssembledRecording>();
        import.outcome.error = QStringLiteral("Cannot open %1: %2").arg(path, mapped->file.errorString());
        import.outcome.stoppedAt = 0;
        return import;
    }
    mapped->size = mapped->file.size();
    mapped->bytes = mapped->size > 0 ? mapped->file.map(0, mapped->size) : nullptr;
    if (!mapped->bytes) // an empty file, or one that cannot be mapped (a pipe): read it whole
        return importCaptureBytes(mapped->file.readAll(), QFileInfo(path).fileName());

    // Pages already read are given back as reading goes on: they are the file's, read again
    // from it when a view needs them, so a large file never sits in this process's memory.
    constexpr qint64 kDropEvery = qint64(64) << 20;
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    qint64 dropped = 0;
    const auto dropBehind = [&](qint64 readUpTo) {
        const qint64 upTo = (readUpTo / page) * page;
        if (upTo - dropped < kDropEvery)
            return;
        ::madvise(mapped->bytes + dropped, size_t(upTo - dropped), MADV_DONTNEED);
        dropped = upTo;
    };
    // Read front to back once: a cold file comes from the disk in long reads ahead, even where
    // only the blocks' headers are looked at and the payloads between them are skipped.
    ::madvise(mapped->bytes, size_t(mapped->size), MADV_SEQUENTIAL);
    CaptureImport import = importView(QByteArrayView(reinterpret_cast<const char *>(mapped->bytes), mapped->size),
                                      QFileInfo(path).fileName(), dropBehind);
    ::madvise(mapped->bytes, size_t(mapped->size), MADV_DONTNEED);
    // The views read here and there from now on.
    ::madvise(mapped->bytes, size_t(mapped->size), MADV_NORMAL);
    import.recording->keepAlive(std::move(mapped));
    return import;
}

} // namespace replay
