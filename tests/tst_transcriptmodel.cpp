// The transcript model and its search and export over a recording fed by hand, no window.
#include "conversation/TranscriptEscape.h"
#include "conversation/TranscriptModel.h"
#include "conversation/TranscriptSearch.h"
#include "conversation/TranscriptWriter.h"
#include "net/EndpointEvent.h"
#include "replay/Turns.h"
#include "session/SessionRecorder.h"
#include "text/ByteDisplay.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTimeZone>
#include <QtTest>

#include <algorithm>
#include <optional>

#include <time.h>

using namespace conversation;
using session::Direction;
using session::Side;

namespace {

// The client side's opening event. The peer stands both in the text and in the address fields, and
// entriesInTheOrderTheyHappened looks for this exact text in row 0, so the two must be changed
// together.
EndpointEvent accepted()
{
    EndpointEvent e;
    e.kind = EndpointEvent::Kind::Accepted;
    e.text = QStringLiteral("Client 127.0.0.1 51234 connected");
    e.peerAddress = QHostAddress::LocalHost;
    e.peerPort = 51234;
    return e;
}

// The server side's opening event. Conversation records it second, and serverId() relies on that
// order when it takes the second connection.
EndpointEvent connected()
{
    EndpointEvent e;
    e.kind = EndpointEvent::Kind::Connected;
    e.text = QStringLiteral("Connected to 127.0.0.1 80");
    e.peerAddress = QHostAddress::LocalHost;
    e.peerPort = 80;
    return e;
}

// A relay conversation: the client's request in two chunks, forwarded; the answer in three.
struct Conversation
{
    session::SessionRecorder recorder;
    // 18 bytes, stream offsets 0 to 17. The cut falls inside "Host:", with "Ho" at 16 and 17 and
    // the rest in the next chunk, which gives the searches a seam to cross.
    QByteArray request1 = "GET / HTTP/1.1\r\nHo";
    // 9 bytes at offsets 18 to 26; the header test expects both of these numbers.
    QByteArray request2 = "st: x\r\n\r\n";
    // 38 bytes in lines of 17, 19 and 2, so "Content-Length" starts at offset 17 and the next
    // chunk at 38. Many expected offsets below follow from these lengths.
    QByteArray answer1 = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
    // Offsets 38 and 39 of the answer, two bytes that are not valid UTF-8.
    QByteArray answer2 = QByteArray("\xde\xad", 2);
    // The length is given because the third byte is NUL, where a plain C string would end. The
    // chunk covers offsets 40 to 43, so the whole answer is 44 bytes long.
    QByteArray answer3 = QByteArray("\xbe\xef\x00\xff", 4);

    // The chunks have their values before this body runs, since default member initializers come
    // first. The order of the calls is the order of the entries: events at 0 and 1, the request at
    // 2 to 5, the answer at 6 to 11, the close at 12.
    Conversation()
    {
        recorder.recordEvent(Side::Client, accepted());
        recorder.recordEvent(Side::Server, connected());
        recorder.recordReceived(Side::Client, request1);
        recorder.recordSent(Side::Server, request1);
        recorder.recordReceived(Side::Client, request2);
        recorder.recordSent(Side::Server, request2);
        // Each piece is recorded as received and then at once as sent, so an answer chunk and its
        // forwarded copy are neighbouring entries.
        for (const QByteArray *chunk : {&answer1, &answer2, &answer3}) {
            recorder.recordReceived(Side::Server, *chunk);
            recorder.recordSent(Side::Client, *chunk);
        }
        EndpointEvent closed;
        closed.kind = EndpointEvent::Kind::PeerClosed;
        closed.text = QStringLiteral("Server closed the connection");
        recorder.recordEvent(Side::Server, closed);
    }
    // Valid while the client's event is the first thing recorded; recording the server first would
    // swap the two ids.
    quint32 clientId() const { return recorder.connections()[0].id; }
    quint32 serverId() const { return recorder.connections()[1].id; }
};

// The rows as the screen shows them, with marks such as U+240D for CR. allFileLines walks the same
// rows for the file's form, so the two lists can be compared line by line.
QStringList allRows(const TranscriptModel &model)
{
    QStringList rows;
    for (qint64 e = 0; e < model.entryCount(); ++e)
        for (qint64 r = 0; r < model.rowCount(e); ++r)
            rows << model.row(e, r).text;
    return rows;
}

// fileLine gives UTF-8 bytes, decoded here so that the lines can be joined and compared with a
// saved file.
QStringList allFileLines(const TranscriptModel &model)
{
    QStringList lines;
    for (qint64 e = 0; e < model.entryCount(); ++e)
        for (qint64 r = 0; r < model.rowCount(e); ++r)
            lines << QString::fromUtf8(model.fileLine(e, r));
    return lines;
}

// Runs a search to its end in small slices, as the window does.
TranscriptSearch::State runToEnd(TranscriptSearch &search)
{
    // The body is empty because step does the work itself. A search that never left Running would
    // hang here, as nothing else bounds the loop.
    while (search.step(1) == TranscriptSearch::State::Running) {
    }
    return search.state();
}

// The start of every match in the order Next (forwards) or Previous walks them, each search
// starting where the last match was. A match of the wrong length or one that no row shows
// stands as -1, so that the comparison fails.
// batchBytes 1 makes each chunk a batch of its own, so that neighbouring chunks are searched
// on different threads and their seams are joined between batches.
QList<qint64> walkMatches(const TranscriptModel &model, const SearchPattern &what, bool forwards,
                          qint64 batchBytes = TranscriptSearch::kBatchBytes)
{
    QList<qint64> starts;
    qint64 entry = forwards ? 0 : model.entryCount() - 1;
    // Backwards, the offset is a bound that matches must start before. The largest value leaves
    // the whole of the last entry open to the first search.
    qint64 offset = forwards ? 0 : std::numeric_limits<qint64>::max();
    // Stops a search that keeps finding the same match. Ten rounds are enough for the lists
    // expected here, which hold at most four starts; a test with ten or more matches needs a
    // higher limit.
    for (int guard = 0; guard < 10; ++guard) {
        TranscriptSearch search(model, what, forwards, entry, offset, batchBytes);
        if (runToEnd(search) != TranscriptSearch::State::Found)
            break;
        RowPos pos;
        // The end of a match is exclusive, so its length is to minus from. The length is checked
        // first, and rowOf fills pos only when that check has passed.
        if (search.match().to != search.match().from + what.bytes.size() || !model.rowOf(search.match(), pos)) {
            starts << -1;
            break;
        }
        starts << search.match().from;
        entry = pos.entry;
        // Forwards, one byte past the last start finds the next match without finding the same one
        // again, even if the two overlap. Backwards, the start itself is enough because the bound
        // is exclusive: from 9 the search goes on to 5.
        offset = forwards ? search.match().from + 1 : search.match().from;
    }
    return starts;
}

// The entries whose header lines Next (forwards) or Previous walks to, each search starting in
// the header line of the last match as the window starts it. A match that is not in a header
// line, or not at the start of what, stands as -1.
QList<qint64> walkHeaderMatches(const TranscriptModel &model, const SearchPattern &what, bool forwards,
                                qint64 batchBytes = TranscriptSearch::kBatchBytes)
{
    QList<qint64> entries;
    qint64 entry = forwards ? 0 : model.entryCount() - 1;
    qint64 offset = forwards ? 0 : std::numeric_limits<qint64>::max();
    // Empty for the first search, which has no earlier match to go on from; later it is a byte
    // position inside the header line of entry.
    std::optional<qint64> headerStart;
    for (int guard = 0; guard < 20; ++guard) {
        TranscriptSearch search(model, what, forwards, entry, offset, batchBytes);
        // Set before the first step, so that the search starts inside this header line and not at
        // its beginning.
        if (headerStart)
            search.setHeaderStart(*headerStart);
        if (runToEnd(search) != TranscriptSearch::State::Found)
            break;
        // Match positions in a header count bytes of its UTF-8 form, not characters: the arrow in
        // "client→relay" is one QChar but three bytes. Cutting the QString instead would compare
        // the wrong part of the line.
        const QByteArray line = model.headerText(search.matchEntry()).toUtf8();
        // The bytes are compared exactly, so a pattern made without case passes only if its bytes
        // are in the case the header line has.
        if (!search.matchIsHeader() || line.mid(search.match().from, what.bytes.size()) != what.bytes) {
            entries << -1;
            break;
        }
        entries << search.matchEntry();
        entry = search.matchEntry();
        // The header stands before the chunk's bytes, so the stream offset goes to the chunk's
        // start while headerStart says where in the line to go on.
        offset = model.chunkOf(entry).offset;
        // The same rule as in walkMatches, in bytes of the header line: one past the start
        // forwards, the start itself backwards.
        headerStart = forwards ? search.match().from + 1 : search.match().from;
    }
    return entries;
}

} // namespace

// QtTest runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the test of the same name. The tests share no members: each builds its own
// recorder and model, so one can be changed or run alone.
class tst_TranscriptModel : public QObject
{
    Q_OBJECT

private slots:
    void entriesInTheOrderTheyHappened();
    void headersTellTimeDirectionSizeOffset();
    void filtersByDirectionConnectionAndEvents();
    void hexRowsStartAgainAtEachChunk();
    void textRowsShowControlBytesAsTheBoxesDo();
    void longLinesContinueOnTheNextRow();
    void rawModeHasNoHeaders();
    void followsNewTrafficAndClear();
    void goToOffsetAndTime();
    void highlightRangesInTextAndHex();
    void hexPatterns_data();
    void hexPatterns();
    void findAcrossChunkBoundaries_data();
    void findAcrossChunkBoundaries();
    void findNextAndPreviousWalkEveryMatch();
    void findIsCaseInsensitiveOnRequest();
    void findWithoutCaseAtSeamsAndChunkEnds_data();
    void findWithoutCaseAtSeamsAndChunkEnds();
    void findInAManyChunkRecordingGoesInSlices();
    void findSearchesEachHeaderLineAsShown_data();
    void findSearchesEachHeaderLineAsShown();
    void findWalksHeaderLinesBothWays();
    void timesOfDayAreTheSystemsAcrossZoneChanges_data();
    void timesOfDayAreTheSystemsAcrossZoneChanges();
    void stepDoesNotWaitForASlowBatch();
    void saveRawStreamsByteExact();
    void saveTranscriptAndHexDump();
    void turnNumbersFollowTheConversation_data();
    void turnNumbersFollowTheConversation();
    void savedTranscriptHasTurnsWhenShown();
    void escapesTellBytesFromText_data();
    void escapesTellBytesFromText();
    void savedTranscriptReadsBackToEveryByte_data();
    void savedTranscriptReadsBackToEveryByte();
    void writerSlicesLikeTheModelWrites();
    void writerSaysWhyItFailed();
};

void tst_TranscriptModel::entriesInTheOrderTheyHappened()
{
    // The recording is complete before the model is made, and the constructor takes all of it in
    // without a call to sync().
    Conversation c;
    TranscriptModel model(c.recorder);
    // 2 events, 4 client chunks (2 in, 2 forwarded), 6 server chunks, 1 event.
    QCOMPARE(model.entryCount(), 13);
    QVERIFY(model.isEvent(0));
    QVERIFY(model.isEvent(1));
    QVERIFY(!model.isEvent(2));
    QVERIFY(model.isEvent(12));
    QCOMPARE(model.bytesOf(2), c.request1);
    // Entry 3 is the forwarded copy of entry 2: the same bytes, recorded on the server's
    // connection in the direction RelayToServer.
    QCOMPARE(model.chunkOf(3).dir(), Direction::RelayToServer);
    // Equal times are allowed, because two records may fall in the same microsecond.
    for (qint64 e = 1; e < model.entryCount(); ++e)
        QVERIFY(model.timeOf(e - 1) <= model.timeOf(e));
    QVERIFY(model.row(0, 0).text.contains(QStringLiteral("Client 127.0.0.1 51234 connected")));
    QCOMPARE(model.row(0, 0).kind, Row::Kind::Event);
}

void tst_TranscriptModel::headersTellTimeDirectionSizeOffset()
{
    Conversation c;
    TranscriptModel model(c.recorder);
    // Forwarded copies are entries too, so the client's second chunk is entry 4 and not 3. Row 0
    // of a chunk is its header.
    const Row header = model.row(4, 0); // the second client chunk
    QCOMPARE(header.kind, Row::Kind::Header);
    QCOMPARE(header.direction, Direction::ClientToRelay);
    const QString text = header.text;
    QVERIFY2(text.contains(TranscriptModel::timeText(model.chunkOf(4).time)), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("client→relay")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("9 bytes")), qPrintable(text));
    // The offset counts within the connection's stream in this direction: the 18 bytes of request1
    // come before this chunk.
    QVERIFY2(text.contains(QStringLiteral("offset 18")), qPrintable(text));
    // request2 was recorded as sent to the server right after it was received, which gives the
    // header a forwarding to tell of.
    QVERIFY2(text.contains(QStringLiteral("forwarded after")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral(" +")), qPrintable(text)); // time since the previous chunk
    QVERIFY(model.row(3, 0).text.contains(QStringLiteral("relay→server")));
    // Entry 2 is the first chunk of the recording, so there is no earlier one to count the time
    // from.
    QVERIFY(model.row(2, 0).text.contains(QStringLiteral("first")));
    // Microseconds: six digits after the second.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{6}$")).match(TranscriptModel::timeText(model.chunkOf(4).time)).hasMatch());
}

void tst_TranscriptModel::filtersByDirectionConnectionAndEvents()
{
    Conversation c;
    TranscriptModel model(c.recorder);
    // Filters take effect at once: the counts below are read straight after the setters, without
    // sync().
    model.setDirections(maskOf(Direction::ServerToRelay));
    model.setEventsShown(false);
    // The three pieces of the answer as received; their forwarded copies have the direction
    // RelayToClient and drop out.
    QCOMPARE(model.entryCount(), 3);
    for (qint64 e = 0; e < 3; ++e)
        QCOMPARE(model.chunkOf(e).dir(), Direction::ServerToRelay);
    model.setDirections(kAllDirections);
    // Events are still hidden here. The client's connection carries both ClientToRelay and
    // RelayToClient, which gives 2 + 3 entries.
    model.setConnection(c.clientId());
    QCOMPARE(model.entryCount(), 5); // two chunks in, three out
    model.setEventsShown(true);
    QCOMPARE(model.entryCount(), 6); // and the client's connect
    QVERIFY(model.isEvent(0));
    // This replaces the client's connection as the filter, while directions and events stay as
    // they were set. The count is 1 + 2 + 3 + 1.
    model.setConnection(c.serverId());
    QCOMPARE(model.entryCount(), 7); // connected, two in, three out... and its close
}

void tst_TranscriptModel::hexRowsStartAgainAtEachChunk()
{
    Conversation c;
    TranscriptModel model(c.recorder);
    model.setMode(ViewMode::Hex);
    model.setConnection(c.serverId());
    model.setDirections(maskOf(Direction::ServerToRelay));
    // With events shown, entry 0 would be the server's connect, and the entry numbers below would
    // not be those of the answer's chunks.
    model.setEventsShown(false);
    // answer1 is 38 bytes: header + 3 rows; answer2 2 bytes: header + 1 row.
    QCOMPARE(model.rowCount(0), 4);
    // A chunk's bytes start a new row even when the row before has room: answer2 fills 2 of 16
    // places and answer3 still begins its own row.
    QCOMPARE(model.rowCount(1), 2);
    // A row holds 16 bytes, so this one ends with the CR at offset 15 and the LF opens the next.
    // CR prints as a dot in the right column.
    QCOMPARE(model.row(0, 1).text,
             QStringLiteral("00000000  48 54 54 50 2f 31 2e 31  20 32 30 30 20 4f 4b 0d  HTTP/1.1 200 OK."));
    // 38 bytes make rows of 16, 16 and 6, so the last one covers offsets 32 to 37; the end of a
    // row's range is exclusive.
    const Row last = model.row(0, 3);
    QCOMPARE(last.bytes.from, 32);
    QCOMPARE(last.bytes.to, 38);
    QCOMPARE(last.text, QStringLiteral("00000020  20 36 0d 0a 0d 0a                                  6...."));
        // The printable column starts at column 60, wherever the bytes end.
    QCOMPARE(model.row(1, 1).text, QStringLiteral("00000026  de ad").leftJustified(60) + QStringLiteral(".."));
    // The left column is the offset in the stream, in hex, and goes on across chunks: 0x28 is 40,
    // the 38 and 2 bytes before this one. Column 60 comes from 8 digits, 2 blanks, 48 columns of
    // bytes with the gap in the middle, and 2 blanks.
    QCOMPARE(model.row(2, 1).text, QStringLiteral("00000028  be ef 00 ff").leftJustified(60) + QStringLiteral("...."));
}

void tst_TranscriptModel::textRowsShowControlBytesAsTheBoxesDo()
{
    Conversation c;
    TranscriptModel model(c.recorder);
    model.setConnection(c.serverId());
    model.setDirections(maskOf(Direction::ServerToRelay));
    model.setEventsShown(false);
    QCOMPARE(model.rowCount(0), 4); // header, three lines ended by LF
    const Row first = model.row(0, 1);
    QCOMPARE(first.kind, Row::Kind::Data);
    // The model's row must equal what ByteDisplay makes of the same line, line end included, so
    // that the transcript and the other displays cannot drift apart.
    QCOMPARE(first.text, ByteDisplay::lineText(QByteArray("HTTP/1.1 200 OK\r\n")).text);
    // The LF ends the row and leaves no mark; the CR before it is shown as U+240D.
    QCOMPARE(first.text, QStringLiteral("HTTP/1.1 200 OK\u240D"));
    // The one faint run belongs to the CR mark, the only character in this line that stands for a
    // control byte.
    QCOMPARE(first.faintRuns.size(), size_t(1));
    // Entry 2 is answer3, be ef 00 ff, which holds a NUL and bytes that are not valid UTF-8.
    const Row binary = model.row(2, 1);
    QCOMPARE(binary.text, ByteDisplay::lineText(c.answer3).text);
    QVERIFY(!binary.faintRuns.empty());
}

void tst_TranscriptModel::longLinesContinueOnTheNextRow()
{
    // A recorder of its own with no events, so the chunk is entry 0.
    session::SessionRecorder recorder;
    QByteArray line(300, 'a');
    // The cast is needed because 0xC3 does not fit a signed char.
    line[127] = char(0xC3); // a two-byte character that would straddle the cut
    line[128] = char(0xA9);
    recorder.recordReceived(Side::Client, line);
    TranscriptModel model(recorder);
    // One header and three data rows. The first ends at 127, and the 173 bytes left are more than
    // one further row takes.
    QCOMPARE(model.rowCount(0), 1 + 3);
    // A row may end a byte early to keep a character whole: a cut after 128 bytes would leave C3
    // on this row and A9 on the next, and neither half would show as "é".
    QCOMPARE(model.row(0, 1).bytes.to, 127); // cut before the character, not inside it
    QCOMPARE(model.row(0, 2).bytes.from, 127);
    QVERIFY(model.row(0, 2).text.startsWith(QStringLiteral("é")));
    QCOMPARE(model.row(0, 3).bytes.to, 300);
}

void tst_TranscriptModel::rawModeHasNoHeaders()
{
    Conversation c;
    TranscriptModel model(c.recorder);
    model.setMode(ViewMode::Raw);
    model.setEventsShown(false);
    model.setDirections(maskOf(Direction::ClientToRelay));
    const QStringList rows = allRows(model);
    // "Ho" and "st: x" stay apart although they are one line in the stream: even without headers,
    // a row ends where its chunk ends. The last row is the empty line that closes the request, of
    // which only the CR shows.
    QCOMPARE(rows, (QStringList{QStringLiteral("GET / HTTP/1.1\u240D"), QStringLiteral("Ho"),
                                QStringLiteral("st: x\u240D"), QStringLiteral("\u240D")}));
}

void tst_TranscriptModel::followsNewTrafficAndClear()
{
    Conversation c;
    TranscriptModel model(c.recorder);
    const qint64 before = model.entryCount();
    // The constructor has already taken in the whole recording, so there is nothing new to add.
    QCOMPARE(model.sync(), 0);
    c.recorder.recordReceived(Side::Client, QByteArray("more"));
    // sync gives the number of entries added since the last look, and they go to the end of the
    // list.
    QCOMPARE(model.sync(), 1);
    QCOMPARE(model.entryCount(), before + 1);
    QCOMPARE(model.bytesOf(model.entryCount() - 1), QByteArray("more"));
    c.recorder.clear();
    // Clearing the recorder takes away what the model's entries refer to, so the model is reset
    // before it is read or synced again.
    model.reset();
    QCOMPARE(model.entryCount(), 0);
    c.recorder.recordReceived(Side::Client, QByteArray("after"));
    // Counting starts afresh after the reset: the first chunk of the emptied recording is one new
    // entry.
    QCOMPARE(model.sync(), 1);
}

void tst_TranscriptModel::goToOffsetAndTime()
{
    Conversation c;
    TranscriptModel model(c.recorder);
    model.setMode(ViewMode::Hex);
    RowPos pos;
    // Offset 20 lies in answer1, bytes 0 to 37, and there in the row of 16 to 31. The offset
    // belongs to one connection and direction, so both have to be given.
    QVERIFY(model.rowAtOffset(c.serverId(), Direction::ServerToRelay, 20, pos));
    QCOMPARE(model.bytesOf(pos.entry), c.answer1);
    QCOMPARE(pos.row, 2); // header, row 0..15, row 16..31
    // Offset 39 is the second byte of answer2; the lookup must go past answer1, which ends at 38.
    QVERIFY(model.rowAtOffset(c.serverId(), Direction::ServerToRelay, 39, pos));
    QCOMPARE(model.bytesOf(pos.entry), c.answer2);
    // The stream has 44 bytes, the last at offset 43. One past the end has no row, and the result
    // is false.
    QVERIFY(!model.rowAtOffset(c.serverId(), Direction::ServerToRelay, 44, pos));
    model.setMode(ViewMode::Text);
    // The same offset falls in another kind of row in text mode. The second line covers 17 to 35,
    // and with the header as row 0 it is row 2.
    QVERIFY(model.rowAtOffset(c.serverId(), Direction::ServerToRelay, 20, pos));
    QCOMPARE(pos.row, 2); // the Content-Length line
    // The result is the first entry of that time, so it can come before entry 5 if several were
    // recorded in the same microsecond. The times are therefore compared, not the numbers.
    const qint64 entry = model.entryAtTime(model.timeOf(5));
    QVERIFY(entry <= 5);
    QCOMPARE(model.timeOf(entry), model.timeOf(5));
    // Nothing is as late as that, and the answer is the entry count, one past the last entry.
    QCOMPARE(model.entryAtTime(model.timeOf(model.entryCount() - 1) + 1), model.entryCount());
}

void tst_TranscriptModel::highlightRangesInTextAndHex()
{
    Conversation c;
    TranscriptModel model(c.recorder);
    model.setMode(ViewMode::Hex);
    RowPos pos;
    QVERIFY(model.rowAtOffset(c.serverId(), Direction::ServerToRelay, 38, pos));
    const Row row = model.row(pos.entry, pos.row);
    // The end is exclusive: 38 and 39 are the two bytes of answer2, which fill the row.
    const StreamRange range{c.serverId(), Direction::ServerToRelay, 38, 40};
    const auto ranges = model.charRanges(row, range);
    // A byte appears twice in a hex row, among the hex digits and in the printable column, so one
    // stretch of bytes gives two stretches of characters. Each pair is a start and a length.
    QCOMPARE(ranges.size(), size_t(2));
    QCOMPARE(row.text.mid(ranges[0].first, ranges[0].second), QStringLiteral("de ad"));
    QCOMPARE(row.text.mid(ranges[1].first, ranges[1].second), QStringLiteral(".."));
    // Another stream's bytes at the same offsets are not highlighted.
    QVERIFY(model.charRanges(row, {c.serverId(), Direction::RelayToClient, 38, 40}).empty());
    model.setMode(ViewMode::Text);
    // Offset 4 of the request is the slash after "GET ", and the ten characters of "/ HTTP/1.1"
    // end before offset 14.
    QVERIFY(model.rowAtOffset(c.clientId(), Direction::ClientToRelay, 4, pos));
    const Row text = model.row(pos.entry, pos.row);
    const auto textRanges = model.charRanges(text, {c.clientId(), Direction::ClientToRelay, 4, 14});
    QCOMPARE(text.text.mid(textRanges[0].first, textRanges[0].second), QStringLiteral("/ HTTP/1.1"));
}

void tst_TranscriptModel::hexPatterns_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("spaced") << "de ad be ef" << true << QByteArray("\xde\xad\xbe\xef");
    QTest::newRow("packed upper") << "DEADBEEF" << true << QByteArray("\xde\xad\xbe\xef");
    // A 0x before each byte and a colon between bytes are passed over; neither adds to the
    // pattern.
    QTest::newRow("colons and 0x") << "0xde:0xad" << true << QByteArray("\xde\xad");
    // The length keeps the NUL; without it the expected array would be empty.
    QTest::newRow("nul byte") << "00 ff" << true << QByteArray("\x00\xff", 2);
    // Three digits make one byte and a half. The pattern is refused as a whole, not cut down to
    // "de".
    QTest::newRow("odd digits") << "de a" << false << QByteArray();
    QTest::newRow("not hex") << "zz" << false << QByteArray();
    // Blanks alone give no pattern, so a search for nothing cannot be started from here.
    QTest::newRow("empty") << "  " << false << QByteArray();
}

void tst_TranscriptModel::hexPatterns()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QByteArray, bytes);
    const auto pattern = SearchPattern::hex(text);
    QCOMPARE(pattern.has_value(), valid);
    // The bytes are looked at for valid input alone, since reading through an empty optional is
    // undefined.
    if (valid)
        QCOMPARE(pattern->bytes, bytes);
}

void tst_TranscriptModel::findAcrossChunkBoundaries_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("hex");
    QTest::addColumn<int>("direction");
    QTest::addColumn<qint64>("from");
    QTest::newRow("inside one chunk") << "HTTP/1.1 200" << false << int(Direction::ServerToRelay) << qint64(0);
    // "Ho" is at 16 and 17 at the end of request1, and "st:" begins request2 at 18.
    QTest::newRow("text across two chunks") << "Host:" << false << int(Direction::ClientToRelay) << qint64(16);
    // 0d 0a end answer1 at 36 and 37, de ad are the whole of answer2, and be opens answer3 at 40.
    // The middle chunk is shorter than the pattern, so joining two neighbours would not be enough.
    QTest::newRow("hex across three chunks") << "0d 0a de ad be" << true << int(Direction::ServerToRelay) << qint64(36);
    QTest::newRow("hex across two") << "ad be" << true << int(Direction::ServerToRelay) << qint64(39);
}

void tst_TranscriptModel::findAcrossChunkBoundaries()
{
    QFETCH(QString, pattern);
    QFETCH(bool, hex);
    QFETCH(int, direction);
    QFETCH(qint64, from);
    Conversation c;
    TranscriptModel model(c.recorder);
    // One direction is shown, so the forwarded copy of the same bytes cannot be found in its
    // place.
    model.setDirections(maskOf(Direction(direction)));
    const SearchPattern what = hex ? *SearchPattern::hex(pattern) : SearchPattern::text(pattern, true);
    // Both ways, with the usual batches and with one chunk to a batch. The pattern is in the
    // stream once, so all four searches must end at the same match.
    for (const auto &[forwards, batchBytes] : {std::pair(true, TranscriptSearch::kBatchBytes), std::pair(false, TranscriptSearch::kBatchBytes),
                                               std::pair(true, qint64(1)), std::pair(false, qint64(1))}) {
        TranscriptSearch search(model, what, forwards, forwards ? 0 : model.entryCount() - 1,
                                forwards ? 0 : std::numeric_limits<qint64>::max(), batchBytes);
        QCOMPARE(runToEnd(search), TranscriptSearch::State::Found);
        QCOMPARE(search.match().from, from);
        QCOMPARE(search.match().to, from + what.bytes.size());
        QCOMPARE(int(search.match().direction), direction);
        RowPos pos;
        QVERIFY(model.rowOf(search.match(), pos));
        // The row that rowOf names must have characters to highlight, even if the match goes on
        // into later chunks.
        QVERIFY(!model.charRanges(model.row(pos.entry, pos.row), search.match()).empty());
    }
}

void tst_TranscriptModel::findNextAndPreviousWalkEveryMatch()
{
    session::SessionRecorder recorder;
    // "ab" at stream offsets 0, 3 (across chunks), 5 and 9.
    for (const char *chunk : {"ab-", "a", "bab", "--", "ab"})
        recorder.recordReceived(Side::Client, QByteArray(chunk));
    TranscriptModel model(recorder);
    const SearchPattern what = SearchPattern::text(QStringLiteral("ab"), true);
    for (const qint64 batchBytes : {TranscriptSearch::kBatchBytes, qint64(1)}) {
        // After the match at 3, which spans two chunks, the search goes on from offset 4 and must
        // find the one at 5 inside the second of them.
        QCOMPARE(walkMatches(model, what, true, batchBytes), (QList<qint64>{0, 3, 5, 9}));
        QCOMPARE(walkMatches(model, what, false, batchBytes), (QList<qint64>{9, 5, 3, 0}));
    }
}

void tst_TranscriptModel::findIsCaseInsensitiveOnRequest()
{
    Conversation c;
    TranscriptModel model(c.recorder);
    // The recording has "Content-Length" with capitals alone, so the exact search must run through
    // all the entries and end with NotFound.
    TranscriptSearch exact(model, SearchPattern::text(QStringLiteral("content-length"), true), true, 0, 0);
    QCOMPARE(runToEnd(exact), TranscriptSearch::State::NotFound);
    TranscriptSearch folded(model, SearchPattern::text(QStringLiteral("content-length"), false), true, 0, 0);
    QCOMPARE(runToEnd(folded), TranscriptSearch::State::Found);
    // The first line of the answer, "HTTP/1.1 200 OK" with CR LF, is 17 bytes long.
    QCOMPARE(folded.match().from, 17);
}

void tst_TranscriptModel::findSearchesEachHeaderLineAsShown_data()
{
    QTest::addColumn<int>("directions");
    QTest::addColumn<int>("connection"); // 0 every one, 1 the client's, 2 the server's
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("headersShown");
    QTest::newRow("every chunk, text") << int(kAllDirections) << 0 << int(ViewMode::Text) << true;
    // Hidden chunks change the time since the chunk shown before.
    QTest::newRow("what the relay sent hidden") << int(maskOf(Direction::ClientToRelay) | maskOf(Direction::ServerToRelay)) << 0
                                                << int(ViewMode::Text) << true;
    // One connection shown: its headers do not name it.
    QTest::newRow("the client's connection") << int(kAllDirections) << 1 << int(ViewMode::Text) << true;
    QTest::newRow("the server's, hex") << int(kAllDirections) << 2 << int(ViewMode::Hex) << true;
    // Raw mode turns the test round: the same lines are searched for, and none may be found.
    QTest::newRow("raw has no header lines") << int(kAllDirections) << 0 << int(ViewMode::Raw) << false;
}

// Each header line, searched whole, is found in its own entry and nowhere else: the search
// forms the very line the view shows, with the view's filters.
void tst_TranscriptModel::findSearchesEachHeaderLineAsShown()
{
    QFETCH(int, directions);
    QFETCH(int, connection);
    QFETCH(int, mode);
    QFETCH(bool, headersShown);
    Conversation c;
    TranscriptModel model(c.recorder);
    model.setDirections(DirectionMask(directions));
    // Connection 0 stands for no filter, so every connection is shown.
    model.setConnection(connection == 1 ? c.clientId() : connection == 2 ? c.serverId() : 0);
    model.setMode(ViewMode(mode));
    int chunks = 0;
    for (qint64 e = 0; e < model.entryCount(); ++e) {
        if (model.isEvent(e))
            continue;
        ++chunks;
        const Row shown = model.row(e, 0);
        QCOMPARE(shown.kind == Row::Kind::Header, headersShown);
        // In raw mode row 0 is already data. headerText still forms the line, which gives the
        // search something that would be found if headers were wrongly included.
        const QString line = headersShown ? shown.text : model.headerText(e);
        // A header names its connection with "#" when all connections are shown and leaves it out
        // when one is chosen.
        QCOMPARE(line.contains(QStringLiteral("  #")), connection == 0);
        const SearchPattern what = SearchPattern::text(line, true);
        for (const bool forwards : {true, false}) {
            for (const qint64 batchBytes : {TranscriptSearch::kBatchBytes, qint64(1)}) {
                TranscriptSearch search(model, what, forwards, forwards ? 0 : model.entryCount() - 1,
                                        forwards ? 0 : std::numeric_limits<qint64>::max(), batchBytes);
                const TranscriptSearch::State state = runToEnd(search);
                if (!headersShown) {
                    QCOMPARE(state, TranscriptSearch::State::NotFound);
                    continue;
                }
                QCOMPARE(state, TranscriptSearch::State::Found);
                QVERIFY(search.matchIsHeader());
                QCOMPARE(search.matchEntry(), e);
                QCOMPARE(search.match().from, 0);
                // The pattern is the whole line, so the match runs from 0 to its length in UTF-8
                // bytes, which is more than line.size() because of the arrow.
                QCOMPARE(search.match().to, what.bytes.size());
                QCOMPARE(search.match().direction, shown.direction);
            }
        }
    }
    // Keeps the loop from passing without having compared anything. The rows above give 10 chunks
    // with all directions and connections shown and 5 otherwise.
    QVERIFY(chunks >= 3);
}

// "bytes  offset" is in every header line once: Next from each match goes to the next chunk
// shown, Previous to the one before, without ever finding the same line twice.
void tst_TranscriptModel::findWalksHeaderLinesBothWays()
{
    Conversation c;
    TranscriptModel model(c.recorder);
    model.setDirections(maskOf(Direction::ClientToRelay) | maskOf(Direction::ServerToRelay));
    QList<qint64> chunkEntries;
    for (qint64 e = 0; e < model.entryCount(); ++e) {
        if (!model.isEvent(e))
            chunkEntries << e;
    }
    // Two request chunks and three answer chunks as received; a header skipped or found twice
    // would change the length of the lists below.
    QCOMPARE(chunkEntries.size(), 5);
    // Capitals, so that the match also depends on folding the case of header lines.
    const SearchPattern what = SearchPattern::text(QStringLiteral("BYTES  OFFSET"), false);
    QList<qint64> backwards = chunkEntries;
    std::reverse(backwards.begin(), backwards.end());
    for (const qint64 batchBytes : {TranscriptSearch::kBatchBytes, qint64(1)}) {
        QCOMPARE(walkHeaderMatches(model, what, true, batchBytes), chunkEntries);
        QCOMPARE(walkHeaderMatches(model, what, false, batchBytes), backwards);
    }
    // Hex bytes are looked for in the traffic alone.
    const SearchPattern hex = *SearchPattern::hex(QStringLiteral("62 79 74 65 73")); // "bytes"
    // The headers shown hold the word "bytes" and the traffic does not, so a hex search that
    // looked at headers would report a match here.
    TranscriptSearch search(model, hex, true, 0, 0);
    QCOMPARE(runToEnd(search), TranscriptSearch::State::NotFound);
}

void tst_TranscriptModel::timesOfDayAreTheSystemsAcrossZoneChanges_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDateTime>("change"); // when the zone's offset changes
    // The instants are in UTC. Berlin goes from +1 to +2 hours here, and local time jumps from
    // 02:00 to 03:00.
    QTest::newRow("summer time begins") << QByteArray("Europe/Berlin") << QDateTime(QDate(2026, 3, 29), QTime(1, 0), Qt::UTC);
    // The clock falls back from 03:00 to 02:00, so the local times of that hour occur twice with
    // different offsets.
    QTest::newRow("summer time ends") << QByteArray("Europe/Berlin") << QDateTime(QDate(2026, 10, 25), QTime(1, 0), Qt::UTC);
    // The change falls on a half hour in UTC, which a formatter that looked up the offset once for
    // each full UTC hour would get wrong.
    QTest::newRow("at half past, in a zone of half an hour")
        << QByteArray("America/St_Johns") << QDateTime(QDate(2026, 3, 8), QTime(5, 30), Qt::UTC);
    // The offset goes from +11:00 to +10:30, so the minutes of the local time change as well as
    // the hour.
    QTest::newRow("a change of half an hour")
        << QByteArray("Australia/Lord_Howe") << QDateTime(QDate(2026, 4, 4), QTime(15, 0), Qt::UTC);
}

// The times of the rows are the system's local times, to the microsecond, also where the zone
// changes its offset while one formatter is used for line after line, forwards and back.
void tst_TranscriptModel::timesOfDayAreTheSystemsAcrossZoneChanges()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDateTime, change);
    const QByteArray before = qgetenv("TZ");
    // A failed QVERIFY or QCOMPARE returns from the function at once. The guard puts the zone back
    // on that way out too, so later tests do not run in the zone of this one.
    const auto restore = qScopeGuard([&before] {
        if (before.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", before);
        ::tzset();
    });
    // tzset, on the next line, makes the C library take up the new value; changing the variable
    // alone need not do so.
    qputenv("TZ", ":" + zone);
    ::tzset();
    const qint64 at = change.toMSecsSinceEpoch();
    // Fails where the system has no data for the zone. Both offsets would then be the same, and
    // the comparisons below would cross no change at all.
    QVERIFY2(QDateTime::fromMSecsSinceEpoch(at - 1).offsetFromUtc() != QDateTime::fromMSecsSinceEpoch(at).offsetFromUtc(),
             "the zone's offset changes there");
    // One formatter for the whole test, so that anything it keeps from one call to the next is
    // still there when the offset changes.
    LocalTimeOfDay times;
    int compared = 0;
    // Times rise in the first round and fall in the second, so the change is crossed in both
    // directions.
    for (const int way : {1, -1}) {
        // 400 steps of 17.3 s reach 6920 s, nearly two hours, to each side of the change.
        for (qint64 step = -400; step <= 400; ++step) {
            // 17.3 s apart, with microseconds, and the instants either side of the change.
            const session::Microseconds time = (at + way * step * 17'300) * 1000 + (step * 7919 % 1000 + 1000) % 1000;
            // Each round also visits the last microsecond before the change and the change itself,
            // so the formatter jumps between distant times and over the edge.
            for (const session::Microseconds t : {time, at * 1000 - 1, at * 1000}) {
                // QDateTime goes down to milliseconds, so the last three digits are added by hand,
                // padded with zeros: a remainder of 81 is written as "081".
                const QString expected = QDateTime::fromMSecsSinceEpoch(t / 1000).toString(QStringLiteral("HH:mm:ss.zzz"))
                                         + QStringLiteral("%1").arg(t % 1000, 3, 10, QLatin1Char('0'));
                QCOMPARE(times.text(t), expected);
                ++compared;
            }
        }
    }
    // Two ways, 801 steps with 0 among them, and three instants each: 4806 comparisons.
    QCOMPARE(compared, 2 * 801 * 3);
}

void tst_TranscriptModel::findWithoutCaseAtSeamsAndChunkEnds_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QList<qint64>>("folded");
    QTest::addColumn<QList<qint64>>("exact");
    // Offsets in the client's stream; "exact" are those with the pattern's own case.
    QTest::newRow("chunk start and end") << QByteArrayList{"HOST: a host:", "x"} << "host:"
                                         << QList<qint64>{0, 8} << QList<qint64>{8};
    // The first match starts at 2 in one chunk and ends in the next with mixed case. The second
    // lies within the last chunk, which begins at offset 8.
    QTest::newRow("across a seam") << QByteArrayList{"xxHo", "sT:y", "--host:"} << "host:"
                                   << QList<qint64>{2, 10} << QList<qint64>{10};
    // The match starts at 1, in the second byte of the first chunk, and passes over the whole of
    // "oN" before it ends in the third.
    QTest::newRow("across three chunks") << QByteArrayList{"aC", "oN", "TeNt-", "zz"} << "content-"
                                         << QList<qint64>{1} << QList<qint64>{};
    QTest::newRow("whole chunks") << QByteArrayList{"AB", "ab", "Ab"} << "ab"
                                  << QList<qint64>{0, 2, 4} << QList<qint64>{2};
    // C3 84 and C3 A4 are a capital and a small umlaut in UTF-8. Without case the first is still
    // not a match, since bytes outside ASCII are compared as they are.
    QTest::newRow("only ASCII letters fold") << QByteArrayList{"x\xc3\x84", "x\xc3\xa4"} << QString::fromUtf8("x\xc3\xa4")
                                            << QList<qint64>{3} << QList<qint64>{3};
    // "@" is 0x40 and "`" is 0x60, as far apart as a capital and its small letter. Folding by that
    // one bit for all bytes would wrongly match "X@" at offset 1.
    QTest::newRow("symbols do not fold") << QByteArrayList{"[X@", "x`"} << "x`" << QList<qint64>{3}
                                         << QList<qint64>{3};
    // The shortest pattern has no seam to cross and must be found as the first, the last and the
    // only byte of a chunk.
    QTest::newRow("one byte") << QByteArrayList{"Q", "aq", "Q"} << "q" << QList<qint64>{0, 2, 3}
                              << QList<qint64>{2};
}

// Every match, walked forwards and then backwards as Next and Previous do.
void tst_TranscriptModel::findWithoutCaseAtSeamsAndChunkEnds()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(QString, pattern);
    QFETCH(QList<qint64>, folded);
    QFETCH(QList<qint64>, exact);
    session::SessionRecorder recorder;
    for (const QByteArray &chunk : chunks)
        recorder.recordReceived(Side::Client, chunk);
    TranscriptModel model(recorder);
    for (const bool caseSensitive : {false, true}) {
        const SearchPattern what = SearchPattern::text(pattern, caseSensitive);
        const QList<qint64> &expected = caseSensitive ? exact : folded;
        for (const qint64 batchBytes : {TranscriptSearch::kBatchBytes, qint64(1)}) {
            QCOMPARE(walkMatches(model, what, true, batchBytes), expected);
            QList<qint64> backwards = walkMatches(model, what, false, batchBytes);
            // Turned round, the backward walk must give the same list, so both ways find the same
            // matches and none is left out by one of them.
            std::reverse(backwards.begin(), backwards.end());
            QCOMPARE(backwards, expected);
        }
    }
}

void tst_TranscriptModel::findInAManyChunkRecordingGoesInSlices()
{
    session::SessionRecorder recorder;
    const QByteArray filler(64 * 1024, 'x');
    for (int i = 0; i < 2000; ++i)
        recorder.recordReceived(Side::Client, filler);
    // The one match is in the last entry, so the search must go through all the filler first.
    recorder.recordReceived(Side::Client, QByteArray("needle"));
    TranscriptModel model(recorder);
    TranscriptSearch search(model, SearchPattern::text(QStringLiteral("needle"), true), true, 0, 0);
    // A step of no time takes at most the one batch that is ready: progress comes in many
    // slices, and never goes back.
    int slicesWithProgress = 0;
    qint64 lastDone = 0;
    while (search.step(0) == TranscriptSearch::State::Running) {
        // done() must not fall even though batches are searched on other threads.
        QVERIFY(search.done() >= lastDone);
        if (search.done() > lastDone)
            ++slicesWithProgress;
        lastDone = search.done();
    }
    QVERIFY(slicesWithProgress > 10);
    QCOMPARE(search.state(), TranscriptSearch::State::Found);
    // The 2000 chunks of 64 KiB before it put the match at offset 131072000.
    QCOMPARE(search.match().from, 2000LL * 64 * 1024);
    // Progress is counted in entries, not bytes: 2001 here, since this recording has no events.
    QCOMPARE(search.total(), model.entryCount());
}

void tst_TranscriptModel::stepDoesNotWaitForASlowBatch()
{
    // The pattern ends in the filler's byte and has it once before, so the search moves a byte
    // at a time: a batch of 4096 chunks of 64 KiB takes far longer to search than a step of no
    // time, which must come back without it, as the window's steps must come back while a
    // batch is read from a slow disk.
    session::SessionRecorder recorder;
    const QByteArray filler(64 * 1024, 'x');
    for (int i = 0; i < 8192; ++i)
        recorder.recordReceived(Side::Client, filler);
    TranscriptModel model(recorder);
    // Without case, and with batches of 4096 chunks or 256 MiB, so the 8192 chunks make two
    // batches.
    TranscriptSearch search(model, SearchPattern::text(QStringLiteral("NOTxx"), false), true, 0, 0,
                            qint64(4096) * filler.size());
    QCOMPARE(search.step(0), TranscriptSearch::State::Running);
    // The first step has come back before any batch was finished, so no entry counts as done.
    QCOMPARE(search.done(), 0);
    QCOMPARE(runToEnd(search), TranscriptSearch::State::NotFound);
    // A search that finds nothing still ends with full progress.
    QCOMPARE(search.done(), search.total());
}

void tst_TranscriptModel::saveRawStreamsByteExact()
{
    Conversation c;
    // Gives the saved stream, or a text that equals none of the expected ones, so that a failed
    // write shows up in the comparison.
    const auto saved = [&c](quint32 connection, Direction direction) {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        if (!TranscriptModel::writeStream(c.recorder, connection, direction, buffer))
            return QByteArray("write failed");
        return buffer.data();
    };
    QCOMPARE(saved(c.clientId(), Direction::ClientToRelay), c.request1 + c.request2);
    // The bytes forwarded to the server are a stream of their own on the server's connection,
    // equal to what the client sent.
    QCOMPARE(saved(c.serverId(), Direction::RelayToServer), c.request1 + c.request2);
    QCOMPARE(saved(c.serverId(), Direction::ServerToRelay), c.answer1 + c.answer2 + c.answer3);
    QCOMPARE(saved(c.clientId(), Direction::RelayToClient), c.answer1 + c.answer2 + c.answer3);
    // The client's connection has no traffic in this direction. That is an empty file and a
    // success, not a failure.
    QCOMPARE(saved(c.clientId(), Direction::ServerToRelay), QByteArray());
    // A device that fails is reported.
    QBuffer closed;
    // The buffer was not opened, so writing to it fails and writeStream gives false.
    QVERIFY(!TranscriptModel::writeStream(c.recorder, c.clientId(), Direction::ClientToRelay, closed));
}

void tst_TranscriptModel::saveTranscriptAndHexDump()
{
    Conversation c;
    TranscriptModel model(c.recorder);
    model.setConnection(c.serverId());
    model.setDirections(maskOf(Direction::ServerToRelay));
    for (ViewMode mode : {ViewMode::Text, ViewMode::Hex}) {
        model.setMode(mode);
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(model.writeTranscript(buffer));
        const QString written = QString::fromUtf8(buffer.data());
        // The file is the model's file lines with a line break after each, the last included.
        QCOMPARE(written, allFileLines(model).join(u'\n') + u'\n');
        QVERIFY(written.contains(QStringLiteral("Server closed the connection")));
        if (mode == ViewMode::Hex) {
            QVERIFY(written.contains(QStringLiteral("00000028  be ef 00 ff")));
            // The hex dump says every byte already: it is saved as shown.
            QCOMPARE(allFileLines(model), allRows(model));
        } else {
            // The screen keeps its marks; the file says which bytes they stand for.
            QVERIFY(allRows(model).join(u'\n').contains(QStringLiteral("Content-Length: 6\u240D")));
            // The doubled backslashes are C++ spelling: the file has the four characters \r\n
            // there, where the screen shows one mark for the CR and nothing for the LF.
            QVERIFY(written.contains(QStringLiteral("Content-Length: 6\\r\\n")));
        }
    }
}

void tst_TranscriptModel::turnNumbersFollowTheConversation_data()
{
    // The script: c the client sends (forwarded to the server), s the server sends (forwarded
    // to the client), h the relay sends the server something by hand. The expected turns are
    // of each chunk of the client's connection, then of the server's, in the order recorded.
    QTest::addColumn<QString>("script");
    QTest::addColumn<QList<int>>("clientTurns");
    QTest::addColumn<QList<int>>("serverTurns");
    // A turn ends when the direction on that connection changes. The received request is turn 1
    // and the answer turn 2, and the forwarded copies on the other connection get the same
    // numbers.
    QTest::newRow("request and answer") << QStringLiteral("cs") << QList<int>{1, 2} << QList<int>{1, 2};
    QTest::newRow("a request and an answer in pieces") << QStringLiteral("ccssc") << QList<int>{1, 1, 2, 2, 3}
                                                       << QList<int>{1, 1, 2, 2, 3};
    // Turn 1 belongs to whoever speaks first, here the server.
    QTest::newRow("a greeting first") << QStringLiteral("scs") << QList<int>{1, 2, 3} << QList<int>{1, 2, 3};
    // What the relay sends by hand is on the server's connection alone. There c and h go the same
    // way and share turn 1, s is 2 and the last h is 3, while the client's connection has just c
    // and s.
    QTest::newRow("sent to the server by hand") << QStringLiteral("chsh") << QList<int>{1, 2} << QList<int>{1, 1, 2, 3};
}

void tst_TranscriptModel::turnNumbersFollowTheConversation()
{
    QFETCH(QString, script);
    QFETCH(QList<int>, clientTurns);
    QFETCH(QList<int>, serverTurns);
    session::SessionRecorder recorder;
    recorder.recordEvent(Side::Client, accepted());
    recorder.recordEvent(Side::Server, connected());
    int n = 0;
    for (const QChar step : script) {
        // Numbered, so that no two chunks have the same bytes.
        const QByteArray bytes = QByteArray("chunk ") + QByteArray::number(++n) + '\n';
        if (step == u'c') {
            recorder.recordReceived(Side::Client, bytes);
            recorder.recordSent(Side::Server, bytes);
        } else if (step == u's') {
            recorder.recordReceived(Side::Server, bytes);
            recorder.recordSent(Side::Client, bytes);
        } else {
            // Recorded as sent with nothing received before it, so the client's connection has no
            // chunk for this step.
            recorder.recordSent(Side::Server, bytes);
        }
    }
    const quint32 clientId = recorder.connections()[0].id;
    const quint32 serverId = recorder.connections()[1].id;
    TranscriptModel model(recorder);
    // Not shown, no header names a turn.
    for (qint64 e = 0; e < model.entryCount(); ++e) {
        // 0 means that no turn is told; real turns start at 1.
        QCOMPARE(model.turnOf(e), 0);
        QVERIFY(!model.row(e, 0).text.contains(QStringLiteral("turn")));
    }
    model.setTurnsShown(true);
    QList<int> seen[2];
    for (qint64 e = 0; e < model.entryCount(); ++e) {
        if (model.isEvent(e))
            continue;
        const int turn = model.turnOf(e);
        QVERIFY(model.headerText(e).endsWith(QStringLiteral("  turn %1").arg(turn)));
        // Sorted by connection, because each connection counts its own turns while their entries
        // are mixed in the list.
        seen[model.chunkOf(e).connection == clientId ? 0 : 1] << turn;
    }
    QCOMPARE(seen[0], clientTurns);
    QCOMPARE(seen[1], serverTurns);
    // The same turns the replay cuts the conversation into.
    QCOMPARE(int(replay::conversationOf(recorder, clientId).turns.size()), clientTurns.back());
    QCOMPARE(int(replay::conversationOf(recorder, serverId).turns.size()), serverTurns.back());
    // A view of one connection numbers its turns as the view of all does.
    model.setConnection(serverId);
    QList<int> alone;
    for (qint64 e = 0; e < model.entryCount(); ++e)
        if (!model.isEvent(e))
            alone << model.turnOf(e);
    QCOMPARE(alone, serverTurns);
}

void tst_TranscriptModel::savedTranscriptHasTurnsWhenShown()
{
    Conversation c;
    QTemporaryDir folder;
    for (const bool shown : {false, true}) {
        TranscriptModel view(c.recorder);
        view.setConnection(c.clientId());
        view.setTurnsShown(shown);
        const QString path = folder.filePath(shown ? QStringLiteral("turns.txt") : QStringLiteral("plain.txt"));
        // The writer takes connection and turns from the view, and the mode as an argument of its
        // own.
        TranscriptWriter writer(c.recorder, view, ViewMode::Text, path);
        while (writer.step(50) == TranscriptWriter::State::Running) {
        }
        QCOMPARE(writer.state(), TranscriptWriter::State::Done);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList headers;
        // In a saved text transcript ">> " at the start of a line marks a header; bytes that look
        // the same are escaped, so counting these lines counts the chunks.
        for (const QByteArray &line : file.readAll().split('\n'))
            if (line.startsWith(">> "))
                headers << QString::fromUtf8(line);
        // The request's two chunks are turn 1, the answer's three turn 2.
        QCOMPARE(headers.size(), 5);
        for (int i = 0; i < headers.size(); ++i) {
            const QString turn = QStringLiteral("  turn %1").arg(i < 2 ? 1 : 2);
            // One comparison for both rounds: with turns shown each header must end in its turn,
            // and without them none may.
            QVERIFY2(headers[i].endsWith(turn) == shown, qPrintable(headers[i]));
        }
    }
}

void tst_TranscriptModel::escapesTellBytesFromText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("written");
    QTest::newRow("a line ends in CR LF") << QByteArray("GET / HTTP/1.0\r\n") << QStringLiteral("GET / HTTP/1.0\\r\\n");
    QTest::newRow("typed CR is text") << QByteArray("literal-CR") << QStringLiteral("literal-CR");
    // 9b alone is not valid UTF-8, so it is written as an escape with two hex digits.
    QTest::newRow("a CSI byte") << QByteArray("\x9b") << QStringLiteral("\\x9b");
    QTest::newRow("typed x9B is text") << QByteArray("x9B") << QStringLiteral("x9B");
    // A backslash in the data is doubled, so that a single one in the file is the start of an
    // escape.
    QTest::newRow("a backslash") << QByteArray("a\\b") << QStringLiteral("a\\\\b");
    // The bytes are typed characters, not a control byte. With their backslashes doubled they read
    // back as typed and not as the byte 9b.
    QTest::newRow("typed escape") << QByteArray("\\x9b\\r") << QStringLiteral("\\\\x9b\\\\r");
    // The length keeps the NUL and what follows it. Tab has a short escape of its own; the other
    // three are given in hex.
    QTest::newRow("tab, NUL, ESC, DEL") << QByteArray("\t\0\x1b\x7f", 4) << QStringLiteral("\\t\\x00\\x1b\\x7f");
    QTest::newRow("UTF-8 prints as itself") << QByteArray("gr\xc3\xbc\xc3\x9f \xe2\x82\xac") << QStringLiteral("grüß €");
    // These bytes are valid UTF-8 for U+0085, a control character. Both are escaped, since the
    // character itself would leave nothing to see in the file.
    QTest::newRow("a character that does not print") << QByteArray("\xc2\x85") << QStringLiteral("\\xc2\\x85");
    // The first two of the three bytes of "€". An unfinished character is escaped byte by byte.
    QTest::newRow("cut UTF-8") << QByteArray("\xe2\x82") << QStringLiteral("\\xe2\\x82");
    // Escaping the first character is enough to keep a data line from starting with the header
    // mark; the rest stays readable.
    QTest::newRow("like a header") << QByteArray(">> 12:00") << QStringLiteral("\\x3e> 12:00");
    QTest::newRow("like an event") << QByteArray("** 12:00") << QStringLiteral("\\x2a* 12:00");
    // One star and a blank is not the event mark, so the line needs no escape.
    QTest::newRow("an IMAP answer stays") << QByteArray("* OK") << QStringLiteral("* OK");
}

void tst_TranscriptModel::escapesTellBytesFromText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, written);
    QCOMPARE(TranscriptEscape::escaped(bytes), written);
    QCOMPARE(TranscriptEscape::unescaped(written), bytes);
}

void tst_TranscriptModel::savedTranscriptReadsBackToEveryByte_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("text") << int(ViewMode::Text);
    QTest::newRow("raw") << int(ViewMode::Raw);
}

// Every byte value, typed look-alikes of escapes and marks, a long line cut into rows and
// random bytes, saved through the writer to a file and read back by the rule alone.
void tst_TranscriptModel::savedTranscriptReadsBackToEveryByte()
{
    QFETCH(int, mode);
    session::SessionRecorder recorder;
    // Puts a "** " line into the file, which the reading loop has to leave out.
    recorder.recordEvent(Side::Client, accepted());
    QByteArray everyByte;
    // The counter is an int because a char could not reach 256 to end the loop.
    for (int b = 0; b < 256; ++b)
        everyByte += char(b);
    // A fixed seed gives the same noise in each run, so a failure can be repeated.
    QRandomGenerator random(26);
    QByteArray noise(5000, Qt::Uninitialized);
    for (char &c : noise)
        c = char(random.bounded(256));
    // The 300 y bytes have no LF and are longer than a row, so the file has line breaks there that
    // are not in the data. The chunk with three LFs at its end has empty lines to bring back.
    const QList<QByteArray> chunks = {
        everyByte,
        QByteArray("GET /literal-CR-x9B-\\x9b-\\r HTTP/1.0\r\n"),
        QByteArray("CR\rx9B\x9b\\\n"),
        QByteArray(">> not a header\n** not an event\n\n\n"),
        QByteArray(300, 'y'),
        noise,
    };
    for (const QByteArray &chunk : chunks)
        recorder.recordReceived(Side::Client, chunk);
    TranscriptModel view(recorder);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("transcript.txt"));
    TranscriptWriter writer(recorder, view, ViewMode(mode), path);
    while (writer.step(5) == TranscriptWriter::State::Running) {
    }
    QCOMPARE(writer.state(), TranscriptWriter::State::Done);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    QVERIFY(text.endsWith(u'\n'));
    // The reading rule: ">> " opens a chunk (text view), "** " is an event, every other line is
    // bytes, and the line breaks of the file are not.
    QList<QByteArray> read;
    bool inChunk = false;
    // The last line break is taken off first; otherwise split would give one more, empty line
    // after it.
    for (const QString &line : text.chopped(1).split(u'\n')) {
        if (line.startsWith(QLatin1String("** "))) {
            inChunk = false;
            continue;
        }
        if (line.startsWith(QLatin1String(">> "))) {
            // An empty array is added for each header, so chunks stay apart and the sizes below
            // can be compared one by one.
            read << QByteArray();
            inChunk = true;
            continue;
        }
        if (!inChunk) {
            // The raw view has no headers: its bytes run on.
            read << QByteArray();
            inChunk = true;
        }
        // Lines are joined with nothing between them. An LF of the data is written as an escape
        // and comes back through unescaped, so rows cut for length and lines ended by LF are read
        // by the same rule.
        read.last() += TranscriptEscape::unescaped(line);
    }
    if (mode == int(ViewMode::Raw)) {
        QCOMPARE(read.size(), 1);
        // Without headers the file does not tell where one chunk ends and the next begins, so all
        // the bytes are compared as one run.
        QCOMPARE(read.front(), chunks.join());
    } else {
        QCOMPARE(read.size(), chunks.size());
        for (int i = 0; i < chunks.size(); ++i)
            QCOMPARE(read[i], chunks[i]);
    }
}

void tst_TranscriptModel::writerSlicesLikeTheModelWrites()
{
    // The shortest slices, across chunk boundaries and events, and inside a long chunk.
    Conversation c;
    QByteArray tail(20000, Qt::Uninitialized);
    // An LF at least every 61 bytes and the other byte values in turn, so the long chunk has many
    // rows for slices to stop between.
    for (qsizetype i = 0; i < tail.size(); ++i)
        tail[i] = char(i % 61 == 60 ? '\n' : i & 0xff);
    // Recorded after the close event and not forwarded, so it is the last entry and the view shows
    // it.
    c.recorder.recordReceived(Side::Server, tail);
    TranscriptModel view(c.recorder);
    // Set on the view before the writers are made; they must take the filter over, since the file
    // is compared with a model that has the same one.
    view.setDirections(maskOf(Direction::ServerToRelay) | maskOf(Direction::ClientToRelay));
    QTemporaryDir dir;
    for (ViewMode mode : {ViewMode::Text, ViewMode::Hex, ViewMode::Raw}) {
        // The same path for all three modes, so each writer must replace the file of the one
        // before and leave none of its bytes behind.
        const QString path = dir.filePath(QStringLiteral("out.txt"));
        TranscriptWriter writer(c.recorder, view, mode, path);
        int steps = 0;
        while (writer.step(0) == TranscriptWriter::State::Running)
            ++steps;
        QCOMPARE(writer.state(), TranscriptWriter::State::Done);
        // At least one step came back unfinished, so the file was really written in slices.
        QVERIFY(steps > 0);
        QCOMPARE(writer.done(), writer.total());
        // A model of its own for the comparison, because setting the mode on view would spoil the
        // check of its mode at the end.
        TranscriptModel expected(c.recorder);
        expected.setDirections(view.directions());
        expected.setMode(mode);
        expected.sync();
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(expected.writeTranscript(buffer));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // However the writing was cut into slices, the file must be byte for byte what
        // writeTranscript gives in one go.
        QCOMPARE(file.readAll(), buffer.data());
        QCOMPARE(writer.bytesWritten(), qint64(buffer.data().size()));
    }
    // The view it was made from keeps its mode.
    QCOMPARE(view.mode(), ViewMode::Text);
}

void tst_TranscriptModel::writerSaysWhyItFailed()
{
    Conversation c;
    TranscriptModel view(c.recorder);
    QTemporaryDir dir;
    // The folder "missing" is not there, so the file cannot be created.
    const QString path = dir.filePath(QStringLiteral("missing/out.txt"));
    TranscriptWriter writer(c.recorder, view, ViewMode::Text, path);
    // The failure comes from the first step; the constructor has no result to report it with.
    QCOMPARE(writer.step(100), TranscriptWriter::State::Failed);
    QVERIFY(!writer.error().isEmpty());
    QVERIFY(!QFile::exists(path));
}

// Runs the tests with a QCoreApplication, so no display is needed. The include after it brings in
// the moc code for the class, which has Q_OBJECT in a .cpp file.
QTEST_GUILESS_MAIN(tst_TranscriptModel)
#include "tst_transcriptmodel.moc"
