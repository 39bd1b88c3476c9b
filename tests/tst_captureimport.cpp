// Capture files read back as recordings: this program's own captures byte for byte with their
// events, a live capture of real traffic by dumpcap, segments out of order, retransmitted,
// overlapping and lost, and files that are cut short or damaged.
#include "replay/CaptureImport.h"
#include "capture/PcapngFile.h"
#include "support/CraftedCapture.h"
#include "support/HttpPeers.h"
#include "support/LoopbackCapture.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using session::Direction;
using session::EventKind;

namespace {

// Microseconds, as in CaptureRecord::timeUs. The last three digits are not zero, so a time rounded
// to milliseconds on its way through a file would fail the comparison with kStart + 10.
constexpr qint64 kStart = 1700000000123456;

QByteArray streamOf(const session::Recording &recording, quint32 connection, Direction direction)
{
    // Joins the chunks of one direction in recorded order and ignores their offsets. Lost bytes
    // therefore leave no mark in the result: AAAA, a gap and FFFF come out as AAAAFFFF, which is
    // why gaps are checked through eventsOf.
    QByteArray bytes;
    for (size_t i = 0; i < recording.chunks().size(); ++i) {
        const session::ChunkRecord &chunk = recording.chunks()[i];
        if (chunk.connection == connection && chunk.dir() == direction)
            bytes += recording.bytesOf(chunk);
    }
    return bytes;
}

std::vector<const session::EventRecord *> eventsOf(const session::Recording &recording, quint32 connection, EventKind kind)
{
    // The pointers refer to the recording's own events, so the recording must outlive the result
    // and stay unchanged while it is used.
    std::vector<const session::EventRecord *> found;
    for (const session::EventRecord &event : recording.events()) {
        if (event.connection == connection && event.kind == kind)
            found.push_back(&event);
    }
    return found;
}

// The two defaults serve the two sorts of record: data passes bytes and no comment, while an event
// passes empty bytes and its text as the comment.
CaptureRecord record(CaptureRecord::Kind kind, qint64 time, int connection, CaptureOrigin origin,
                     const QByteArray &bytes = {}, const QString &comment = {})
{
    CaptureRecord r;
    r.kind = kind;
    r.timeUs = time;
    r.connection = connection;
    r.origin = origin;
    r.bytes = bytes;
    r.comment = comment;
    return r;
}

// One connection of this program's kind, as its capture code writes it.
CaptureRecording ownConversation(int id, const QString &dialler, const QString &acceptor, const QString &openText,
                                 const std::vector<std::pair<bool, QByteArray>> &chunks)
{
    using K = CaptureRecord::Kind;
    CaptureRecording capture;
    // The ports are fixed for both ends. ownCaptureReadsBackByteExact compares against the same
    // 40001 and 8080, so they have to change together.
    capture.connections.push_back({id, {dialler, 40001}, {acceptor, 8080}});
    // The note belongs to no connection, hence -1 in place of an id.
    capture.records.push_back(record(K::Note, kStart, -1, CaptureOrigin::Initiator, {}, QStringLiteral("Listening on port 8080")));
    capture.records.push_back(record(K::Opened, kStart + 10, id, CaptureOrigin::Initiator, {}, openText));
    // The first chunk is stamped kStart + 1100 and the sixth kStart + 6100. The two endings follow
    // at 6110 and 6120, so the times rise strictly in the order of the records.
    qint64 time = kStart + 100;
    for (const auto &[fromDialler, bytes] : chunks)
        capture.records.push_back(record(K::Data, time += 1000, id, fromDialler ? CaptureOrigin::Initiator : CaptureOrigin::Acceptor, bytes));
    // Both ends finish, the dialler first. The reader needs both to regard the connection as
    // closed, which the test checks with isOpen.
    capture.records.push_back(record(K::Finished, time += 10, id, CaptureOrigin::Initiator, {}, QStringLiteral("Client finished sending")));
    capture.records.push_back(record(K::Finished, time += 10, id, CaptureOrigin::Acceptor, {}, QStringLiteral("Client side closed")));
    return capture;
}

} // namespace

// Two kinds of input meet the same importer: files on disk, through importCapture, and bytes built
// in memory, through importCaptureBytes. The tests then look at the resulting recording by
// direction with streamOf and by kind of event with eventsOf. The crafted packets carry chosen
// sequence numbers, so a loss, an overlap or a damaged record sits at a place known in advance.
class tst_CaptureImport final : public QObject
{
    Q_OBJECT

private slots:
    void ownCaptureReadsBackByteExact_data();
    void ownCaptureReadsBackByteExact();
    void liveCaptureOfHttpMatchesWhatWasSent();
    void segmentsAreReassembledOnce_data();
    void segmentsAreReassembledOnce();
    void reusedEndsMakeANewConnection();
    void damagedFileKeepsWhatCameBefore_data();
    void damagedFileKeepsWhatCameBefore();
};

void tst_CaptureImport::ownCaptureReadsBackByteExact_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("dialler");
    QTest::addColumn<QString>("acceptor");
    QTest::addColumn<QString>("openText");
    // The enum travels as an int, so that the column needs no metatype of its own.
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("chunkSize");

    QTest::newRow("client connection, IPv4") << 1 << "127.0.0.1" << "127.0.0.1" << "Client 127.0.0.1 40001 connected"
                                             << int(session::Side::Client) << 300;
    QTest::newRow("server connection, IPv6") << 7 << "::1" << "::1" << "Connected to ::1 8080 from local port 40001"
                                             << int(session::Side::Server) << 1000;
    // Larger than one IP packet: the writer splits it into several segments.
    QTest::newRow("chunks over 64 KiB") << 250 << "127.0.0.1" << "127.0.0.2" << "Client 127.0.0.1 40001 connected"
                                        << int(session::Side::Client) << 200000;
}

// Writes a made-up conversation with the program's own writer, imports the file and compares both
// directions, the connection's number, its ports and its events with what went in.
void tst_CaptureImport::ownCaptureReadsBackByteExact()
{
    QFETCH(int, id);
    QFETCH(QString, dialler);
    QFETCH(QString, acceptor);
    QFETCH(QString, openText);
    QFETCH(int, side);
    QFETCH(int, chunkSize);

    std::vector<std::pair<bool, QByteArray>> chunks;
    QByteArray fromDialler;
    QByteArray fromAcceptor;
    for (int i = 0; i < 6; ++i) {
        // Size and seed both change with i, so a swapped, lost or doubled chunk cannot go
        // unnoticed. With a chunk size of 300 the six chunks are 300 to 305 bytes long.
        const QByteArray bytes = randomBytes(chunkSize + i, quint32(100 + i));
        // Chunks 2 and 5 come from the acceptor and the other four from the dialler, so there are
        // both runs in one direction and changes of direction. At 300 that is 1208 bytes one way
        // and 607 the other.
        chunks.emplace_back(i % 3 != 2, bytes);
        (i % 3 != 2 ? fromDialler : fromAcceptor) += bytes;
    }
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("own.pcapng"));
    QVERIFY(writePcapngFile(ownConversation(id, dialler, acceptor, openText, chunks), {}, path).ok());

    const replay::CaptureImport import = replay::importCapture(path);
    QVERIFY2(import.outcome.ok(), qPrintable(import.outcome.error));
    QVERIFY(import.writtenByThisProgram);
    // The recording is reached through import, so import has to stay in scope for as long as this
    // reference is used.
    const session::Recording &recording = *import.recording;
    QCOMPARE(recording.connections().size(), size_t(1));
    const session::ConnectionRecord *connection = recording.connection(quint32(id));
    QVERIFY2(connection, "the connection keeps the number it had when it was captured");
    QCOMPARE(int(connection->side), side);
    // The peer is the end that is not the relay. A client dials the relay, so its peer port is the
    // dialler's 40001; towards a server the relay dials, so the peer port is the acceptor's 8080.
    QCOMPARE(connection->peerPort, side == int(session::Side::Client) ? quint16(40001) : quint16(8080));
    QVERIFY(!connection->isOpen());
    const bool client = side == int(session::Side::Client);
    // The dialler's bytes travel towards the relay on a client connection and away from it on a
    // server connection, so the side picks the direction for the same expected bytes.
    QCOMPARE(streamOf(recording, quint32(id), client ? Direction::ClientToRelay : Direction::RelayToServer), fromDialler);
    QCOMPARE(streamOf(recording, quint32(id), client ? Direction::RelayToClient : Direction::ServerToRelay), fromAcceptor);
    // The segments of the program's own files must join without holes, also where one chunk was
    // split over several of them.
    QVERIFY(eventsOf(recording, quint32(id), EventKind::CaptureGap).empty());

    QStringList texts;
    for (const session::EventRecord &event : recording.events())
        texts << event.text;
    // Comparing the whole list checks order and number at once: no event may be lost, doubled or
    // added by the import.
    QCOMPARE(texts, (QStringList{QStringLiteral("Listening on port 8080"), openText, QStringLiteral("Client finished sending"),
                                 QStringLiteral("Client side closed")}));
    // Index 1 is the opening event, since the note comes first in the file.
    QCOMPARE(recording.events()[1].time, kStart + 10);
    QCOMPARE(recording.events()[1].kind, client ? EventKind::Accepted : EventKind::Connected);
}

// Fetches a file over a real loopback connection while dumpcap records it, then expects the import
// to give the same request and answer that the socket saw.
void tst_CaptureImport::liveCaptureOfHttpMatchesWhatWasSent()
{
    const QString dumpcap = QStandardPaths::findExecutable(QStringLiteral("dumpcap"));
    if (dumpcap.isEmpty())
        QFAIL("dumpcap is needed to capture live traffic (scripts/setup.sh installs tshark, which brings it)");
    QTemporaryDir folder;
    // 300000 bytes do not fit in one IP packet, so the answer has to be put together from several
    // segments.
    QVERIFY(writeFile(folder.filePath(QStringLiteral("page.bin")), randomBytes(300000, 28)));
    HttpServerProcess server;
    QVERIFY(server.start(folder.path()));
    const QString path = folder.filePath(QStringLiteral("live.pcapng"));

    LoopbackCapture capture;
    // This is a capture filter, applied while recording. The one given to finish below is in
    // display filter syntax, so the two strings cannot be swapped.
    QVERIFY(capture.start(QStringLiteral("tcp port %1").arg(server.portText())));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.portText().toUShort());
    QVERIFY(client.waitForConnected(5000));
    const quint16 clientPort = client.localPort();
    // Bytes 0x01 and 0xff are not plain text, so a conversion to text on the way would show. The
    // space after \xff matters: a b directly behind it would be read as one more hex digit.
    const QByteArray request = "GET /page.bin HTTP/1.0\r\nHost: localhost\r\nX-Note: \x01\xff bytes as they are\r\n\r\n";
    client.write(request);
    QByteArray answer;
    // The comma expression collects what has arrived and then tests the state. The macro may
    // evaluate it many times, which does no harm because readAll hands out each byte once. An
    // HTTP/1.0 answer ends with the server closing, so the unconnected state marks its end.
    QTRY_VERIFY_WITH_TIMEOUT((answer += client.readAll(), client.state() == QAbstractSocket::UnconnectedState), 10000);
    // Takes bytes that may have arrived together with the close, after the last readAll in the
    // loop.
    answer += client.readAll();
    QVERIFY(answer.startsWith("HTTP/1.0 200"));
    client.close();

    QVERIFY(capture.finish(path, QStringLiteral("tcp.port==%1").arg(server.portText())));
    const replay::CaptureImport import = replay::importCapture(path);
    QVERIFY2(import.outcome.ok(), qPrintable(import.outcome.error));
    // This capture comes from dumpcap, so the importer must not take it for one of the program's
    // own.
    QVERIFY(!import.writtenByThisProgram);
    const session::Recording &recording = *import.recording;
    QCOMPARE(recording.connections().size(), size_t(1));
    const session::ConnectionRecord &connection = recording.connections().front();
    // The dialling socket is the client and the HTTP server stands in the relay's place, so the
    // peer is the client's ephemeral port and the local port is the server's.
    QCOMPARE(connection.peerPort, clientPort);
    QCOMPARE(connection.localPort, server.portText().toUShort());
    QCOMPARE(streamOf(recording, connection.id, Direction::ClientToRelay), request);
    QCOMPARE(streamOf(recording, connection.id, Direction::RelayToClient), answer);
    QVERIFY(eventsOf(recording, connection.id, EventKind::CaptureGap).empty());
    QCOMPARE(eventsOf(recording, connection.id, EventKind::Accepted).size(), size_t(1));
}

void tst_CaptureImport::segmentsAreReassembledOnce_data()
{
    QTest::addColumn<bool>("pcapng");
    QTest::addColumn<int>("linkType");
    QTest::addColumn<bool>("ipv6");
    // The client's initial sequence number. It differs from row to row, so that nothing depends on
    // streams starting at a particular number.
    QTest::addColumn<quint32>("clientStart");
    // Used for pcap files alone; the call that builds a pcapng file does not take it.
    QTest::addColumn<bool>("bigEndian");

    QTest::newRow("pcap, Ethernet, IPv4") << false << 1 << false << quint32(1000) << false;
    QTest::newRow("pcap big-endian, raw IP, IPv4") << false << 101 << false << quint32(77) << true;
    QTest::newRow("pcap, Linux cooked v1, IPv6") << false << 113 << true << quint32(5) << false;
    QTest::newRow("pcapng, Linux cooked v2, IPv4") << true << 276 << false << quint32(123456) << false;
    QTest::newRow("pcapng, BSD loopback, IPv6") << true << 0 << true << quint32(99) << false;
    // With the SYN at 0xFFFFFFF6, offset 9 is 0xFFFFFFFF and offset 10 is 0. The segment CCCC
    // starts at offset 9, so the wrap falls after its first byte, and comparing sequence numbers
    // as plain integers would put the rest before the start of the stream.
    QTest::newRow("pcapng, Ethernet, IPv6, sequence wraps") << true << 1 << true << quint32(0xFFFFFFF6) << false;
}

// Sends one conversation through different link types, address families and file formats. The
// client's segments arrive in disorder, and the result must be the same stream with one gap in
// each row.
void tst_CaptureImport::segmentsAreReassembledOnce()
{
    QFETCH(bool, pcapng);
    QFETCH(int, linkType);
    QFETCH(bool, ipv6);
    QFETCH(quint32, clientStart);
    QFETCH(bool, bigEndian);

    using namespace Crafted;
    const QHostAddress client(ipv6 ? QStringLiteral("fd00::1") : QStringLiteral("10.0.0.1"));
    const QHostAddress server(ipv6 ? QStringLiteral("fd00::2") : QStringLiteral("10.0.0.2"));
    const quint32 c = clientStart; // the client's SYN; its first byte is c + 1
    const quint32 s = 500000;
    std::vector<Frame> frames;
    qint64 time = kStart;
    // Offsets count from the sender's SYN, so offset 1 is the first byte of data. The additions
    // are on quint32 and wrap modulo 2^32 as TCP sequence numbers do. The default acknowledgement
    // of 1 covers just the server's SYN.
    const auto fromClient = [&](quint32 offset, quint8 flags, const QByteArray &payload, quint32 ack = 1) {
        frames.push_back({time += 100, onLink(quint16(linkType), tcpPacket(ipv6, client, 50000, server, 80, c + offset, s + ack, flags, payload)), {}});
    };
    const auto fromServer = [&](quint32 offset, quint8 flags, const QByteArray &payload, quint32 ack) {
        frames.push_back({time += 100, onLink(quint16(linkType), tcpPacket(ipv6, server, 80, client, 50000, s + offset, c + ack, flags, payload)), {}});
    };
    // The acknowledgement number has no meaning here, because the ACK flag is not set.
    fromClient(0, kSyn, {}, 0);
    fromServer(0, kSyn | kAck, {}, 1);
    fromClient(1, kAck, {});
    fromClient(1, kAck | kPsh, "AAAA");
    fromClient(1, kAck | kPsh, "AAAA");   // retransmitted
    fromClient(9, kAck | kPsh, "CCCC");   // out of order: before BBBB
    // Fills offsets 5 to 8, after which the waiting CCCC at 9 to 12 can follow on.
    fromClient(5, kAck | kPsh, "BBBB");
    fromClient(11, kAck | kPsh, "CCDDDD"); // overlaps CCCC
    fromServer(1, kAck | kPsh, "hello", 17);
    // EEEE at 17 is never seen.
    fromClient(21, kAck | kPsh, "FFFF");
    // Acknowledges offset 17, that is the sixteen bytes from AAAA to DDDD and no more.
    fromServer(6, kAck | kPsh, " world", 17);
    fromClient(25, kFin | kAck, {}, 12);
    // Acknowledges 26, past the client's FIN at 25. The server therefore did receive the four
    // bytes at 17 to 20; they are missing from the capture alone, and no retransmission will bring
    // them.
    fromServer(12, kFin | kAck, {}, 26);
    fromClient(26, kAck, {}, 13);

    const QByteArray file = pcapng ? pcapngFile(quint16(linkType), frames) : pcapFile(quint16(linkType), frames, bigEndian);
    const replay::CaptureImport import = replay::importCaptureBytes(file, QStringLiteral("crafted"));
    QVERIFY2(import.outcome.ok(), qPrintable(import.outcome.error));
    // All fourteen packets count, the retransmitted one and those without data included.
    QCOMPARE(import.outcome.packets, qint64(frames.size()));
    const session::Recording &recording = *import.recording;
    QCOMPARE(recording.connections().size(), size_t(1));
    const session::ConnectionRecord &connection = recording.connections().front();
    QCOMPARE(connection.peerAddress, client);
    QCOMPARE(connection.peerPort, quint16(50000));
    QCOMPARE(connection.localPort, quint16(80));
    // CC of the overlapping segment appears once: it covers offsets 11 to 16, and 11 and 12 were
    // already there.
    QCOMPARE(streamOf(recording, connection.id, Direction::ClientToRelay), QByteArray("AAAABBBBCCCCDDDDFFFF"));
    QCOMPARE(streamOf(recording, connection.id, Direction::RelayToClient), QByteArray("hello world"));

    // The lost segment is a gap of its own length, where it was, and the bytes after it keep
    // their place in the stream.
    const auto gaps = eventsOf(recording, connection.id, EventKind::CaptureGap);
    QCOMPARE(gaps.size(), size_t(1));
    QVERIFY2(gaps.front()->text.contains(QLatin1String("4 bytes")), qPrintable(gaps.front()->text));
    QVERIFY2(gaps.front()->text.contains(QLatin1String("offset 16")), qPrintable(gaps.front()->text));
    // Finds the last chunk from the client, because the server's chunks lie in the same list.
    qint64 lastClientChunk = -1;
    for (size_t i = 0; i < recording.chunks().size(); ++i) {
        if (recording.chunks()[i].dir() == Direction::ClientToRelay)
            lastClientChunk = qint64(i);
    }
    const session::ChunkRecord &last = recording.chunks()[size_t(lastClientChunk)];
    QCOMPARE(recording.bytesOf(last), QByteArray("FFFF"));
    // Stream offsets start at 0 for the byte after the SYN, so FFFF at sequence offset 21 is at
    // 20, and the gap fills 16 to 19. Had the gap been closed up, this would be 16.
    QCOMPARE(last.offset, qint64(20));
    // The event says how many chunks precede it. For it to stand before FFFF, that number may be
    // at most the index of the FFFF chunk.
    QVERIFY(gaps.front()->chunksBefore <= lastClientChunk);
}

// Both ends have the same address, so the ports alone tell the directions apart, and the server
// starts at 100 both times. A new connection has to be recognised from the SYN that follows the
// closing of the old one.
void tst_CaptureImport::reusedEndsMakeANewConnection()
{
    using namespace Crafted;
    const QHostAddress a(QStringLiteral("127.0.0.1"));
    const QHostAddress b(QStringLiteral("127.0.0.1"));
    std::vector<Frame> frames;
    qint64 time = kStart;
    // The same two ends twice: a client port used again after the first connection ended.
    for (const auto &[isn, text] : {std::pair{quint32(5000), QByteArray("first")}, std::pair{quint32(777777), QByteArray("second")}}) {
        // In the first round the SYN is 5000, the five bytes of "first" take 5001 to 5005, the FIN
        // is 5006 and the server acknowledges 5007.
        frames.push_back({time += 10, tcpPacket(false, a, 45000, b, 8080, isn, 0, kSyn, {}), {}});
        frames.push_back({time += 10, tcpPacket(false, b, 8080, a, 45000, 100, isn + 1, kSyn | kAck, {}), {}});
        frames.push_back({time += 10, tcpPacket(false, a, 45000, b, 8080, isn + 1, 101, kAck | kPsh, text), {}});
        frames.push_back({time += 10, tcpPacket(false, a, 45000, b, 8080, isn + 1 + quint32(text.size()), 101, kFin | kAck, {}), {}});
        frames.push_back({time += 10, tcpPacket(false, b, 8080, a, 45000, 101, isn + 2 + quint32(text.size()), kFin | kAck, {}), {}});
    }
    const replay::CaptureImport import = replay::importCaptureBytes(pcapFile(101, frames), QStringLiteral("reused"));
    QVERIFY(import.outcome.ok());
    const session::Recording &recording = *import.recording;
    QCOMPARE(recording.connections().size(), size_t(2));
    QCOMPARE(streamOf(recording, recording.connections()[0].id, Direction::ClientToRelay), QByteArray("first"));
    QCOMPARE(streamOf(recording, recording.connections()[1].id, Direction::ClientToRelay), QByteArray("second"));
    QVERIFY(!recording.connections()[0].isOpen());
    // The first connection's last packet is stamped kStart + 50 and the second SYN kStart + 60, so
    // the two must not overlap.
    QVERIFY(recording.connections()[1].start > recording.connections()[0].end);
}

void tst_CaptureImport::damagedFileKeepsWhatCameBefore_data()
{
    QTest::addColumn<bool>("pcapng");
    QTest::addColumn<QString>("damage");
    // A word that the error message must contain: it has to tell a file that merely ends early
    // from one whose contents contradict themselves.
    QTest::addColumn<QString>("said");

    QTest::newRow("pcapng cut inside a block") << true << "cut" << "cut short";
    QTest::newRow("pcapng block length garbled") << true << "length" << "damaged";
    QTest::newRow("pcapng trailing length differs") << true << "trailer" << "damaged";
    QTest::newRow("pcap cut inside a packet") << false << "cut" << "cut short";
    QTest::newRow("pcap packet header garbled") << false << "length" << "damaged";
}

// Builds a whole file of twelve packets, spoils the eighth and expects the import to report an
// error and still return a recording of the seven before it.
void tst_CaptureImport::damagedFileKeepsWhatCameBefore()
{
    QFETCH(bool, pcapng);
    QFETCH(QString, damage);
    QFETCH(QString, said);

    using namespace Crafted;
    const QHostAddress a(QStringLiteral("127.0.0.1"));
    const QHostAddress b(QStringLiteral("127.0.0.2"));
    std::vector<Frame> frames;
    frames.push_back({kStart, tcpPacket(false, a, 4000, b, 7, 100, 0, kSyn, {}), {}});
    frames.push_back({kStart + 1, tcpPacket(false, b, 7, a, 4000, 900, 101, kSyn | kAck, {}), {}});
    QByteArray sent;
    for (int i = 0; i < 10; ++i) {
        const QByteArray piece = QByteArray("piece ") + QByteArray::number(i) + '\n';
        // 101 is the first byte after the SYN at 100, and sent.size() is what went before. With
        // eight bytes to a piece, piece 0 is at 101 and piece 1 at 109.
        frames.push_back({kStart + 10 + i, tcpPacket(false, a, 4000, b, 7, quint32(101 + sent.size()), 901, kAck | kPsh, piece), {}});
        sent += piece;
    }
    QByteArray file = pcapng ? pcapngFile(101, frames) : pcapFile(101, frames);
    const std::vector<qint64> offsets = recordOffsets(file, pcapng);
    // The damage is in the eighth packet; the packets before it are whole.
    const int firstRecord = pcapng ? 2 : 0; // after the section and interface headers
    // Index 7 is the eighth packet, which carries piece 5, as the SYN and the SYN-ACK come first.
    // In a pcapng file two blocks precede the packets, so it is the block at index 9.
    const qint64 at = offsets[size_t(firstRecord + 7)];
    // Thirty bytes from the start of the record cannot hold it, since the IPv4 and TCP headers
    // alone take forty. For a length, pcapng keeps the block's total at byte 4, where 7 is less
    // than the smallest block of 12; pcap keeps the captured length at byte 8, where 0x7FFFFFFF
    // runs far past the end. A pcapng block repeats its length in its last four bytes, just before
    // the next block.
    if (damage == QLatin1String("cut"))
        file.truncate(at + 30);
    else if (damage == QLatin1String("length"))
        qToLittleEndian<quint32>(pcapng ? 7u : 0x7FFFFFFFu, file.data() + at + (pcapng ? 4 : 8));
    else
        qToLittleEndian<quint32>(12345u, file.data() + offsets[size_t(firstRecord + 8)] - 4);

    const replay::CaptureImport import = replay::importCaptureBytes(file, QStringLiteral("damaged"));
    QVERIFY(!import.outcome.ok());
    // The position is the start of the spoilt record, not the spoilt byte, also where the damage
    // is in the trailing length at its far end.
    QCOMPARE(import.outcome.stoppedAt, at);
    QVERIFY2(import.outcome.error.contains(said), qPrintable(import.outcome.error));
    QVERIFY2(import.outcome.error.contains(QStringLiteral("byte %1").arg(at)), qPrintable(import.outcome.error));
    QCOMPARE(import.outcome.packets, qint64(7));
    const session::Recording &recording = *import.recording;
    QCOMPARE(recording.connections().size(), size_t(1));
    // Seven whole packets: the handshake and the first five pieces.
    const QByteArray before = sent.left(sent.indexOf("piece 5\n"));
    QCOMPARE(streamOf(recording, recording.connections().front().id, Direction::ClientToRelay), before);

    // Text that is no capture at all stops at byte 0 and still yields a recording, an empty one,
    // so callers may look into it after an error.
    const replay::CaptureImport garbage = replay::importCaptureBytes(QByteArray("GET / HTTP/1.1\r\n\r\n"), QStringLiteral("x"));
    QCOMPARE(garbage.outcome.stoppedAt, qint64(0));
    QVERIFY(garbage.recording->connections().empty());
}

QTEST_GUILESS_MAIN(tst_CaptureImport)
#include "tst_captureimport.moc"
