// Capture files of rebuilt TCP/IP traffic, read back by tshark: each side's bytes exactly,
// clean TCP analysis, right checksums, IPv6 as IPv6, times, events as comments.
#include "capture/CaptureFileWriter.h"
#include "capture/PcapngFile.h"
#include "support/TsharkReader.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#include <csignal>
#include <mutex>

#include <sys/resource.h>

namespace {

using Kind = CaptureRecord::Kind;
// These two aliases name the sides by who opened the connection. In the checks below the initiator
// sends the first SYN, so its bytes come first in what followStream returns.
constexpr auto kInitiator = CaptureOrigin::Initiator;
constexpr auto kAcceptor = CaptureOrigin::Acceptor;
// The last digits, 456, are single microseconds, so a time that was cut to milliseconds on its way
// into the file shows up in timesAreTheRecordedTimes.
constexpr qint64 kStart = 1700000000123456; // 2023-11-14 22:13:20.123456 UTC

// Gives 256 bytes counting 0 to 255, or 255 down to 0 when reversed. The two orders differ at each
// position, so a mix-up of the two directions cannot pass as equal.
QByteArray everyByteValue(bool reversed = false)
{
    QByteArray bytes(256, '\0');
    for (int i = 0; i < 256; ++i)
        bytes[i] = char(reversed ? 255 - i : i);
    return bytes;
}

// The same seed gives the same bytes on each run, so a failing row can be repeated, while
// different seeds keep chunks apart where a lost or swapped one must be noticed. The upper bound
// of bounded() is exclusive, hence 256 for a full byte.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, '\0');
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

// Builds one record; the defaults leave bytes and comment empty, which suits events such as Opened
// that carry no data. A connection of -1 marks a note that belongs to no connection.
CaptureRecord record(Kind kind, qint64 time, int connection, CaptureOrigin origin = kInitiator,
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

// Filled by position: the id, then the initiator's address and port, then the acceptor's. Swapping
// the two ends would still compile and would turn the direction of the whole stream round.
CaptureConnection connection(int id, const QString &from, quint16 fromPort, const QString &to, quint16 toPort)
{
    return {id, {from, fromPort}, {to, toPort}};
}

// A connection that opens, trades the chunks turn by turn and ends as told.
CaptureRecording dialogue(const CaptureConnection &link, const QList<QByteArray> &fromInitiator,
                          const QList<QByteArray> &fromAcceptor, const QString &ending)
{
    // Times start at kStart with the Opened record and grow by 1000 microseconds per further
    // record, so one chunk each way gives Opened at +0, data at +1000 and the answer at +2000. The
    // order of the records is therefore also their order in time.
    CaptureRecording recording;
    recording.connections.push_back(link);
    qint64 time = kStart;
    recording.records.push_back(record(Kind::Opened, time, link.id));
    // Counts to the longer list; the side with fewer chunks just falls silent. With 0 chunks
    // against 3, the loop still makes 3 turns and adds acceptor data only.
    const qsizetype turns = std::max(fromInitiator.size(), fromAcceptor.size());
    for (qsizetype i = 0; i < turns; ++i) {
        if (i < fromInitiator.size())
            recording.records.push_back(record(Kind::Data, time += 1000, link.id, kInitiator, fromInitiator[i]));
        // The initiator ends right after its first chunk and before the acceptor's first answer,
        // so the answers travel on a half-closed connection. Give at most one initiator chunk with
        // this ending, since a second would be recorded after that side had finished.
        if (ending == QLatin1String("half-close") && i == 0)
            recording.records.push_back(record(Kind::Finished, time += 1000, link.id, kInitiator));
        if (i < fromAcceptor.size())
            recording.records.push_back(record(Kind::Data, time += 1000, link.id, kAcceptor, fromAcceptor[i]));
    }
    // Only the closing records differ between the endings. The half-close branch adds just the
    // acceptor's end because the initiator's was recorded in the loop, and a word that matches no
    // branch, such as "open", leaves the connection without an end.
    if (ending == QLatin1String("fin")) {
        recording.records.push_back(record(Kind::Finished, time += 1000, link.id, kInitiator));
        recording.records.push_back(record(Kind::Finished, time += 1000, link.id, kAcceptor));
    } else if (ending == QLatin1String("half-close")) {
        recording.records.push_back(record(Kind::Finished, time += 1000, link.id, kAcceptor));
    } else if (ending == QLatin1String("rst")) {
        recording.records.push_back(record(Kind::Reset, time += 1000, link.id, kAcceptor));
    }
    return recording;
}

} // namespace

// Most tests build a CaptureRecording by hand, have it written to a pcapng file and compare what
// tshark decodes with what was put in, so the writer is judged by an independent reader. The live
// tests feed the same kind of records one by one to a CaptureFileWriter and look at the file while
// it grows, after a failure and after closing. The tests share only the temporary folder and the
// file counter, and do not depend on each other's results.
class tst_Capture final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void followGivesEachSidesBytes_data();
    void followGivesEachSidesBytes();
    void handshakeSequenceAndEnd();
    void ipv6DecodesAsIPv6();
    void timesAreTheRecordedTimes();
    void eventsShowAsComments();
    void eventsShowAsTextInThePacketList();
    void selectedConnectionsOnly();
    void writeFailureIsReported_data();
    void writeFailureIsReported();
    void liveWriterWritesAsItGoes();
    void liveWriterStopsAtAWriteFailure();
    void liveWriterDoesNotFollowALink();

private:
    QString write(const CaptureRecording &recording, const QList<int> &only = {});
    // Lives as long as the test object, so a capture stays readable through its test; the folder
    // and its files are removed when the object is destroyed.
    QTemporaryDir m_dir;
    // Raised before use, so the files are capture1.pcapng, capture2.pcapng and so on, and no call
    // of write() overwrites the file of an earlier one.
    int m_files = 0;
};

// Qt Test runs this slot before the others and skips them all if it fails, so a machine without
// tshark gives one clear message instead of a failure in each test.
void tst_Capture::initTestCase()
{
    if (!tsharkAvailable())
        QFAIL("tshark is needed to read the captures back (scripts/setup.sh installs it)");
    QVERIFY(m_dir.isValid());
}

// Returns the path of the new file, or an empty string after logging the reason, so callers must
// check for an empty result before they hand it to tshark. An empty list in only stands for the
// whole recording, not for no connections.
QString tst_Capture::write(const CaptureRecording &recording, const QList<int> &only)
{
    const QString path = m_dir.filePath(QStringLiteral("capture%1.pcapng").arg(++m_files));
    const CaptureError error = writePcapngFile(recording, only, path);
    if (error.failed())
        qWarning("%s", qPrintable(error.message));
    return error.ok() ? path : QString();
}

void tst_Capture::followGivesEachSidesBytes_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QList<QByteArray>>("fromInitiator");
    QTest::addColumn<QList<QByteArray>>("fromAcceptor");
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("ipv6");

    const QByteArray all = everyByteValue();
    const QByteArray down = everyByteValue(true);
    // Chunks of 1, 255, 512 and 1 bytes, 769 in all. The first and the last are a lone zero byte,
    // which would vanish if the data were treated as a zero-terminated string anywhere on the way.
    const QList<QByteArray> binaryUp{all.left(1), all.mid(1), all + all, QByteArray(1, '\0')};
    // Chunks of 256, 7 and 505 bytes. The split after 7 bytes shows that chunk borders leave no
    // trace in the joined stream.
    const QList<QByteArray> binaryDown{down, down.left(7), down.mid(7) + down};
    QTest::newRow("IPv4, every byte value both ways") << "127.0.0.1" << "127.0.0.1" << binaryUp << binaryDown << "fin" << false;
    QTest::newRow("IPv6, every byte value both ways") << "::1" << "::1" << binaryUp << binaryDown << "fin" << true;
    // An IPv4-mapped address is expected to come out as plain IPv4, while the next row, with one
    // end of each family, must become IPv6 as a whole, since one packet cannot carry both.
    QTest::newRow("IPv4 through a dual-stack socket") << "::ffff:127.0.0.1" << "127.0.0.1" << binaryUp << binaryDown << "fin" << false;
    QTest::newRow("IPv4 next to IPv6 end") << "127.0.0.1" << "::1" << binaryUp << binaryDown << "fin" << true;
    // Chunks larger than one segment are split at 65495 (IPv4) and 65515 bytes (IPv6).
    const QList<QByteArray> bigUp{randomBytes(200000, 1), randomBytes(65495, 2), randomBytes(65496, 3)};
    // The sizes sit on and one past the limits: 65515 bytes fill one IPv6 segment and 65516 need a
    // second with a single byte, as 65495 and 65496 do for IPv4 in bigUp. The 1048576 byte chunk
    // takes 17 segments in either family.
    const QList<QByteArray> bigDown{randomBytes(65515, 4), randomBytes(1 << 20, 5), randomBytes(65516, 6)};
    QTest::newRow("IPv4, chunks beyond a segment") << "127.0.0.1" << "127.0.0.2" << bigUp << bigDown << "fin" << false;
    QTest::newRow("IPv6, chunks beyond a segment") << "::1" << "::1" << bigUp << bigDown << "fin" << true;
    QTest::newRow("half-close, the other side answers") << "127.0.0.1" << "127.0.0.1"
        << QList<QByteArray>{"GET / HTTP/1.0\r\n\r\n"} << QList<QByteArray>{"HTTP/1.0 200 OK\r\n\r\n", all}
        << "half-close" << false;
    QTest::newRow("reset") << "127.0.0.1" << "127.0.0.1" << binaryUp << binaryDown << "rst" << false;
    // No branch in dialogue() matches "open", so the capture stops after the last data without FIN
    // or RST and must still follow and analyse without complaint.
    QTest::newRow("still open") << "::1" << "::1" << binaryUp << binaryDown << "open" << true;
    QTest::newRow("one side only") << "127.0.0.1" << "127.0.0.1" << QList<QByteArray>{} << binaryDown << "fin" << false;
}

// Runs once per row. Beyond the bytes of both sides it asks that tshark finds nothing to remark in
// the TCP sequence, no malformed packet, the expected IP version, good checksums and no oversized
// frame.
void tst_Capture::followGivesEachSidesBytes()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QList<QByteArray>, fromInitiator);
    QFETCH(QList<QByteArray>, fromAcceptor);
    QFETCH(QString, ending);
    QFETCH(bool, ipv6);

    // The id 7 is the recording's own number; tshark numbers streams from 0 in order of
    // appearance, which is why the stream to follow is 0.
    const QString file = write(dialogue(connection(7, from, 40001, to, 40999), fromInitiator, fromAcceptor, ending));
    QVERIFY(!file.isEmpty());

    const auto [first, second] = followStream(file, 0);
    QCOMPARE(first, fromInitiator.join());
    QCOMPARE(second, fromAcceptor.join());

    // The filter matches packets that tshark flags as retransmitted, out of order, following a gap
    // and the like. Empty output means that the made-up sequence and acknowledgement numbers fit
    // together over the whole stream.
    QCOMPARE(runTshark(file, {QStringLiteral("-Y"), QStringLiteral("tcp.analysis.flags")}).out, QByteArray());
    QCOMPARE(runTshark(file, {QStringLiteral("-Y"), QStringLiteral("_ws.malformed")}).out, QByteArray());

    const QList<QByteArray> frames = tsharkFields(file, {QStringLiteral("ip.version"), QStringLiteral("tcp.checksum.status"),
                                                         QStringLiteral("frame.len")}, QStringLiteral("tcp"));
    // Three is the handshake alone. Without this check an empty list would let the loop below pass
    // without having looked at one frame.
    QVERIFY(frames.size() >= 3);
    // The 16-bit length of IPv4 counts its own header, so a packet ends at 65535 bytes: 65495 of
    // data plus 20 and 20 of headers. The IPv6 length leaves out the 40-byte header, so 65515 of
    // data plus 20 of TCP header plus 40 gives 65575. Neither limit leaves room for a link-layer
    // header on a full segment.
    const qsizetype largest = ipv6 ? 65535 + 40 : 65535;
    for (const QByteArray &frame : frames) {
        const QList<QByteArray> fields = frame.split('\t');
        QCOMPARE(fields.size(), 3);
        QCOMPARE(fields[0], ipv6 ? QByteArray("6") : QByteArray("4"));
        QCOMPARE(fields[1], QByteArray("1")); // good
        QVERIFY2(fields[2].toLongLong() <= largest, frame.constData());
    }
    // Only IPv4 has a checksum in its header; IPv6 leaves that protection to the TCP checksum
    // tested above.
    if (!ipv6) {
        for (const QByteArray &status : tsharkFields(file, {QStringLiteral("ip.checksum.status")}, QStringLiteral("ip")))
            QCOMPARE(status, QByteArray("1"));
    }
}

// Pins down the full packet sequence for a short dialogue. Each data segment and each FIN is
// answered at once by a bare ACK from the other side, so a change in how records become packets
// shows up here line by line.
void tst_Capture::handshakeSequenceAndEnd()
{
    const QString file = write(dialogue(connection(1, QStringLiteral("127.0.0.1"), 40002, QStringLiteral("127.0.0.1"), 80),
                                        {"hello", QByteArray(70000, 'x')}, {"ok"}, QStringLiteral("fin")));
    QVERIFY(!file.isEmpty());
    const QList<QByteArray> frames = tsharkFields(file, {QStringLiteral("tcp.srcport"), QStringLiteral("tcp.flags"),
                                                         QStringLiteral("tcp.seq"), QStringLiteral("tcp.ack"),
                                                         QStringLiteral("tcp.len")});
    // Sequence numbers are relative to each side's start. SYN and FIN take up one number each,
    // data one per byte: "hello" moves the initiator from 1 to 6, the segment of 65495 to 65501,
    // the rest of 4505 to 70006, and its FIN to 70007. The acceptor goes from 1 to 3 with "ok" and
    // to 4 with its FIN.
    const QList<QByteArray> expected{
        "40002\t0x0002\t0\t0\t0",     // SYN
        "80\t0x0012\t0\t1\t0",        // SYN, ACK
        "40002\t0x0010\t1\t1\t0",     // ACK
        "40002\t0x0018\t1\t1\t5",     // hello
        "80\t0x0010\t1\t6\t0",
        "80\t0x0018\t1\t6\t2",        // ok
        "40002\t0x0010\t6\t3\t0",
        "40002\t0x0010\t6\t3\t65495", // 70000 bytes in two segments, PSH on the last
        "80\t0x0010\t3\t65501\t0",
        "40002\t0x0018\t65501\t3\t4505",
        "80\t0x0010\t3\t70006\t0",
        "40002\t0x0011\t70006\t3\t0", // FIN
        "80\t0x0010\t3\t70007\t0",
        "80\t0x0011\t3\t70007\t0",    // FIN
        "40002\t0x0010\t70007\t4\t0",
    };
    QCOMPARE(frames, expected);
}

void tst_Capture::ipv6DecodesAsIPv6()
{
    // The address carries a zone, "%lo", which has meaning only on the local machine and has no
    // place in a packet header. The expected address below is therefore fe80::1 without it.
    const QString file = write(dialogue(connection(3, QStringLiteral("::1"), 40003, QStringLiteral("fe80::1%lo"), 443),
                                        {"a"}, {"b"}, QStringLiteral("fin")));
    QVERIFY(!file.isEmpty());
    const QList<QByteArray> frames = tsharkFields(file, {QStringLiteral("ipv6.src"), QStringLiteral("ipv6.dst"),
                                                         QStringLiteral("tcp.srcport"), QStringLiteral("tcp.dstport")});
    QVERIFY(!frames.isEmpty());
    QCOMPARE(frames.first(), QByteArray("::1\tfe80::1\t40003\t443"));
    QCOMPARE(frames.at(1), QByteArray("fe80::1\t::1\t443\t40003"));
    // In tshark the filter "ip" matches IPv4 only, so zero frames means that nothing fell back to
    // IPv4.
    QCOMPARE(tsharkFields(file, {QStringLiteral("frame.number")}, QStringLiteral("ip")).size(), 0);
}

void tst_Capture::timesAreTheRecordedTimes()
{
    CaptureRecording recording;
    recording.connections.push_back(connection(1, QStringLiteral("127.0.0.1"), 40004, QStringLiteral("127.0.0.1"), 80));
    recording.records.push_back(record(Kind::Opened, kStart, 1));
    recording.records.push_back(record(Kind::Data, kStart + 1, 1, kInitiator, QByteArray(100000, 'y')));
    recording.records.push_back(record(Kind::Data, kStart + 2500001, 1, kAcceptor, "z"));
    const QString file = write(recording);
    QVERIFY(!file.isEmpty());
    const QList<QByteArray> times = tsharkFields(file, {QStringLiteral("frame.time_epoch"), QStringLiteral("tcp.len")});
    // Packets made from one record all bear that record's time: three for the handshake, then two
    // segments with their ACKs for the 100000 bytes (65495 + 34505). The last record lies 2500001
    // microseconds after the start, and .123456 plus 2.500001 gives 2.623457.
    const QList<QByteArray> expected{
        "1700000000.123456000\t0", "1700000000.123456000\t0", "1700000000.123456000\t0",
        "1700000000.123457000\t65495", "1700000000.123457000\t0",
        "1700000000.123457000\t34505", "1700000000.123457000\t0",
        "1700000002.623457000\t1", "1700000002.623457000\t0",
    };
    QCOMPARE(times, expected);
}

void tst_Capture::eventsShowAsComments()
{
    CaptureRecording recording;
    recording.connections.push_back(connection(1, QStringLiteral("127.0.0.1"), 40005, QStringLiteral("127.0.0.1"), 81));
    // This connection gets a note but never an Opened record, so it must appear as an event
    // without creating a TCP stream.
    recording.connections.push_back(connection(2, QStringLiteral("127.0.0.1"), 0, QStringLiteral("127.0.0.1"), 9));
    recording.records.push_back(record(Kind::Note, kStart, -1, kInitiator, {}, QStringLiteral("Listening on port 81")));
    recording.records.push_back(record(Kind::Opened, kStart + 10, 1, kInitiator, {}, QStringLiteral("Client 127.0.0.1:40005 accepted")));
    recording.records.push_back(record(Kind::Note, kStart + 20, 2, kInitiator, {}, QStringLiteral("Connection to 127.0.0.1:9 refused")));
    recording.records.push_back(record(Kind::Note, kStart + 30, -1, kInitiator, {}, QStringLiteral("Host nowhere.invalid not found – «ü»")));
    recording.records.push_back(record(Kind::Data, kStart + 40, 1, kInitiator, "x"));
    recording.records.push_back(record(Kind::Reset, kStart + 50, 1, kAcceptor, {}, QStringLiteral("Reset by the client")));
    // The first reset has already ended the connection, so there is no packet left for this record
    // to become. Its text must not be lost and moves to a frame of its own.
    recording.records.push_back(record(Kind::Reset, kStart + 60, 1, kAcceptor, {}, QStringLiteral("A second reset has no packet")));
    const QString file = write(recording);
    QVERIFY(!file.isEmpty());

    const QList<QByteArray> comments = tsharkFields(file, {QStringLiteral("frame.interface_id"), QStringLiteral("tcp.flags"),
                                                           QStringLiteral("frame.comment")}, QStringLiteral("frame.comment"));
    // A comment rides on the packet its record produces, here the SYN and the RST, ACK on
    // interface 0. Records that produce no packet get a separate frame on interface 1, where the
    // TCP flags column stays empty. The data record has no comment and so is not listed.
    const QList<QByteArray> expected{
        "1\t\tListening on port 81",
        "0\t0x0002\tClient 127.0.0.1:40005 accepted",
        "1\t\tConnection to 127.0.0.1:9 refused",
        QStringLiteral("1\t\tHost nowhere.invalid not found – «ü»").toUtf8(),
        "0\t0x0014\tReset by the client",
        "1\t\tA second reset has no packet",
    };
    QCOMPARE(comments, expected);
    QCOMPARE(runTshark(file, {QStringLiteral("-Y"), QStringLiteral("tcp.analysis.flags")}).out, QByteArray());
    // The connection that was refused has no packets: one TCP stream only.
    QCOMPARE(tsharkFields(file, {QStringLiteral("tcp.stream")}, QStringLiteral("tcp.stream > 0")).size(), 0);
}

// The packet list (tshark -r, Wireshark's list) shows each event's text, not a blank row.
void tst_Capture::eventsShowAsTextInThePacketList()
{
    CaptureRecording recording;
    recording.connections.push_back(connection(1, QStringLiteral("127.0.0.1"), 40008, QStringLiteral("127.0.0.1"), 81));
    const QStringList events{QStringLiteral("Listening on port 81"), QStringLiteral("Host nowhere.invalid not found – «ü»"),
                             QStringLiteral("Connection to 127.0.0.1:9 refused")};
    recording.records.push_back(record(Kind::Note, kStart, -1, kInitiator, {}, events[0]));
    // This text belongs to the SYN packet and must not become an event row, which is why the count
    // below is three and not four.
    recording.records.push_back(record(Kind::Opened, kStart + 10, 1, kInitiator, {}, QStringLiteral("accepted")));
    recording.records.push_back(record(Kind::Note, kStart + 20, -1, kInitiator, {}, events[1]));
    recording.records.push_back(record(Kind::Data, kStart + 30, 1, kInitiator, "x"));
    // Unlike the other two notes, this one names an open connection. It is still expected as a row
    // on the events interface, not attached to a TCP packet.
    recording.records.push_back(record(Kind::Note, kStart + 40, 1, kInitiator, {}, events[2]));
    const QString file = write(recording);
    QVERIFY(!file.isEmpty());
    const TsharkRun list = runTshark(file, {});
    QCOMPARE(list.exitCode, 0);
    const QList<QByteArray> rows = list.out.split('\n');
    // The three events, each a row that names it, in order among the TCP packets.
    QCOMPARE(std::count_if(rows.begin(), rows.end(), [](const QByteArray &row) { return row.contains(" Syslog "); }), 3);
    // Each search starts where the previous text was found, so the texts must turn up in the order
    // they were recorded and not merely somewhere in the list.
    qsizetype at = 0;
    for (const QString &event : events) {
        const qsizetype found = list.out.indexOf(event.toUtf8(), at);
        QVERIFY2(found >= 0, qPrintable(QString::fromUtf8(list.out)));
        at = found;
    }
    // On the events interface alone, its text in the info column, as the data of the frame.
    const QList<QByteArray> info = tsharkFields(file, {QStringLiteral("frame.interface_id"), QStringLiteral("syslog.msg")},
                                                QStringLiteral("syslog"));
    // The extra parentheses keep the commas of the list from being taken as separate macro
    // arguments.
    QCOMPARE(info, (QList<QByteArray>{"1\t" + events[0].toUtf8(), "1\t" + events[1].toUtf8(), "1\t" + events[2].toUtf8()}));
    QCOMPARE(runTshark(file, {QStringLiteral("-Y"), QStringLiteral("_ws.malformed || _ws.expert.severity >= \"warning\"")}).out,
             QByteArray());
}

// The records of two connections are interleaved, as in a relay that passes traffic on, to show
// that they are kept apart in a whole capture and that one of them can be written alone.
void tst_Capture::selectedConnectionsOnly()
{
    CaptureRecording recording;
    recording.connections.push_back(connection(1, QStringLiteral("127.0.0.1"), 40006, QStringLiteral("127.0.0.1"), 81));
    recording.connections.push_back(connection(2, QStringLiteral("127.0.0.1"), 40007, QStringLiteral("127.0.0.1"), 80));
    recording.records.push_back(record(Kind::Note, kStart, -1, kInitiator, {}, QStringLiteral("Listening on port 81")));
    recording.records.push_back(record(Kind::Opened, kStart + 1, 1, kInitiator, {}, QStringLiteral("client")));
    recording.records.push_back(record(Kind::Opened, kStart + 2, 2, kInitiator, {}, QStringLiteral("server")));
    recording.records.push_back(record(Kind::Data, kStart + 3, 1, kInitiator, "to the relay"));
    recording.records.push_back(record(Kind::Data, kStart + 4, 2, kInitiator, "to the server"));
    recording.records.push_back(record(Kind::Data, kStart + 5, 2, kAcceptor, "from the server"));
    recording.records.push_back(record(Kind::Data, kStart + 6, 1, kAcceptor, "to the client"));

    const QString whole = write(recording);
    QVERIFY(!whole.isEmpty());
    QCOMPARE(followStream(whole, 0), std::make_pair(QByteArray("to the relay"), QByteArray("to the client")));
    QCOMPARE(followStream(whole, 1), std::make_pair(QByteArray("to the server"), QByteArray("from the server")));
    QCOMPARE(tsharkFields(whole, {QStringLiteral("frame.comment")}, QStringLiteral("frame.comment")),
             (QList<QByteArray>{"Listening on port 81", "client", "server"}));

    // Choosing connection 2 leaves out connection 1 and also the note with connection -1, which
    // belongs to no chosen connection. The one stream left is numbered 0 by tshark, although it
    // was stream 1 in the whole file.
    const QString part = write(recording, {2});
    QVERIFY(!part.isEmpty());
    QCOMPARE(followStream(part, 0), std::make_pair(QByteArray("to the server"), QByteArray("from the server")));
    QCOMPARE(tsharkFields(part, {QStringLiteral("tcp.stream")}, QStringLiteral("tcp.stream > 0")).size(), 0);
    QCOMPARE(tsharkFields(part, {QStringLiteral("frame.comment")}, QStringLiteral("frame.comment")),
             (QList<QByteArray>{"server"}));
    QCOMPARE(tsharkFields(part, {QStringLiteral("tcp.srcport")}).first(), QByteArray("40007"));
}

// Two ways for the target to be impossible: its parent folders do not exist, or the path is itself
// a folder.
void tst_Capture::writeFailureIsReported_data()
{
    QTest::addColumn<QString>("relative");
    QTest::newRow("missing folder") << "no/such/folder/x.pcapng";
    QTest::newRow("a folder") << "folder";
}

void tst_Capture::writeFailureIsReported()
{
    QFETCH(QString, relative);
    // A folder of its own instead of m_dir, because the listing below must contain nothing but
    // what this test put there.
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const QString path = dir.filePath(relative);
    const CaptureError error = writePcapngFile(dialogue(connection(1, QStringLiteral("127.0.0.1"), 1, QStringLiteral("127.0.0.1"), 2),
                                                        {"a"}, {"b"}, QStringLiteral("fin")), {}, path);
    QVERIFY(error.failed());
    QVERIFY2(error.message.contains(path), qPrintable(error.message));
    // A failed write must not leave a partial file beside the target, create the missing folders
    // or replace the folder that stands at the path.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("folder")});
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("folder"))).isDir());
}

// Checks that the file is a readable capture at three moments: right after opening, while records
// are still being added, and after closing.
void tst_Capture::liveWriterWritesAsItGoes()
{
    const QString path = m_dir.filePath(QStringLiteral("live.pcapng"));
    CaptureFileWriter writer;
    QVERIFY(writer.open(path).ok());
    // The header is there at once: an empty capture already opens.
    QCOMPARE(tsharkFields(path, {QStringLiteral("frame.number")}).size(), 0);
    QCOMPARE(runTshark(path, {}).exitCode, 0);

    const CaptureRecording recording = dialogue(connection(1, QStringLiteral("::1"), 40010, QStringLiteral("::1"), 40011),
                                                {everyByteValue(), QByteArray(100000, 'u')}, {everyByteValue(true)},
                                                QStringLiteral("open"));
    // The connection is announced before its records, which refer to it by id alone and carry no
    // addresses.
    writer.addConnection(recording.connections.front());
    for (const CaptureRecord &record : recording.records)
        writer.add(record);
    // Records may still be on their way to the file when add() returns, so the count and the file
    // are only looked at after this wait.
    writer.waitUntilWritten();
    QCOMPARE(writer.recordsWritten(), qint64(recording.records.size()));
    // Readable while the writer is still open.
    QCOMPARE(followStream(path, 0), std::make_pair(everyByteValue() + QByteArray(100000, 'u'), everyByteValue(true)));
    writer.add(record(Kind::Finished, kStart + 99000, 1, kAcceptor, {}, QStringLiteral("done")));
    writer.close();
    // Only the acceptor finishes here, so exactly one frame has the FIN flag, and it must carry
    // the comment that was added last before close().
    QCOMPARE(tsharkFields(path, {QStringLiteral("frame.comment")}, QStringLiteral("tcp.flags.fin == 1")),
             QList<QByteArray>{"done"});
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The whole blocks must reach to the very end of the file; a block cut short or stray bytes
    // after the last one would make wholeEnd smaller than the size.
    QCOMPARE(walkPcapngBlocks(bytes).wholeEnd, bytes.size());
}

void tst_Capture::liveWriterStopsAtAWriteFailure()
{
    // A file size limit makes the writes fail part way, as a full disk would.
    const QString path = m_dir.filePath(QStringLiteral("limited.pcapng"));
    constexpr rlim_t kLimit = 300000;
    CaptureFileWriter writer;
    std::mutex mutex;
    QStringList messages;
    // The handler only collects the texts, under the same lock that the check below takes, so it
    // may be called from another thread than the test's.
    writer.setFailureHandler([&](const QString &message) {
        std::lock_guard lock(mutex);
        messages << message;
    });
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write return an error instead, and that error is what the writer has to handle.
    const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous = {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards. The limit holds for the whole process, not just for this file.
    limited.rlim_cur = kLimit;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    QVERIFY(writer.open(path).ok());
    // Four chunks of 100000 bytes against a limit of 300000: the first two fit, and the third goes
    // over once headers are added. The recording has 7 records: the opening, four of data and two
    // ends.
    const CaptureRecording recording = dialogue(connection(1, QStringLiteral("127.0.0.1"), 40012, QStringLiteral("127.0.0.1"), 40013),
                                                {randomBytes(100000, 7), randomBytes(100000, 8), randomBytes(100000, 9),
                                                 randomBytes(100000, 10)}, {}, QStringLiteral("fin"));
    writer.addConnection(recording.connections.front());
    for (const CaptureRecord &record : recording.records)
        writer.add(record);
    // The wait has to come before the old limit is put back, or records still waiting could be
    // written without meeting the limit. It must return after a failure too.
    writer.waitUntilWritten();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousSignal);

    QVERIFY(writer.failed());
    {
        std::lock_guard lock(mutex);
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages.first().contains(path) && messages.first().contains(QLatin1String("too large")),
                 qPrintable(messages.first()));
    }
    const qint64 written = writer.recordsWritten();
    // At least the opening and the first chunk must have been counted, and fewer than all 7
    // records, which shows that the failure came part way and not at the start.
    QVERIFY(written >= 2 && written < qint64(recording.records.size()));
    // Later records are dropped, without another report.
    writer.add(record(Kind::Data, kStart + 1, 1, kInitiator, "late"));
    writer.waitUntilWritten();
    QCOMPARE(writer.recordsWritten(), written);
    writer.close();
    QCOMPARE(messages.size(), 1);

    // The file was cut back to its last whole block, and reads as a true beginning.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(bytes.size() <= qsizetype(kLimit));
    QCOMPARE(walkPcapngBlocks(bytes).wholeEnd, bytes.size());
    QCOMPARE(runTshark(path, {}).exitCode, 0);
    // Records 1 and 2 are the first two chunks, 200000 bytes, as record 0 is the opening. The
    // stream read back must be a non-empty beginning of these, so no byte of the third chunk may
    // appear in it.
    const QByteArray sent = recording.records[1].bytes + recording.records[2].bytes;
    const QByteArray captured = followStream(path, 0).first;
    QVERIFY(!captured.isEmpty());
    QVERIFY(sent.startsWith(captured));
}

// The path is a symbolic link to an existing file. Opening must fail and name the path, and the
// file behind the link must keep its content, so a capture cannot overwrite something through a
// link.
void tst_Capture::liveWriterDoesNotFollowALink()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("precious"));
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    const QString path = dir.filePath(QStringLiteral("capture.pcapng"));
    QVERIFY(QFile::link(target, path));
    CaptureFileWriter writer;
    const CaptureError error = writer.open(path);
    QVERIFY(error.failed());
    QVERIFY2(error.message.contains(path), qPrintable(error.message));
    QVERIFY(!writer.isOpen());
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("keep me"));

    // A device that takes nothing: the header cannot be written.
    const CaptureError full = writer.open(QStringLiteral("/dev/full"));
    // On Linux, writes to /dev/full fail with "No space left on device". As the header is written
    // during open(), the failure must be reported there and not only with the first record. The
    // same writer is used again after its earlier failed open.
    QVERIFY(full.failed());
    QVERIFY2(full.message.contains(QLatin1String("No space left")), qPrintable(full.message));
}

// Provides a main() with a QCoreApplication and no GUI, so the test runs without a display. The
// moc file is included below because the class with Q_OBJECT is declared in this source file and
// not in a header.
QTEST_GUILESS_MAIN(tst_Capture)
#include "tst_capture.moc"
