// Conversations cut into turns and compared turn by turn: the summary's counts and the place of
// the first difference, ignore rules, and the unified diffs of text and of binary turns.
#include "replay/AssembledRecording.h"
#include "replay/Comparison.h"
#include "replay/TurnDiff.h"

#include <QtTest>

using replay::Conversation;
using replay::End;

namespace {

// A conversation as alternating turns, the client first unless the first is empty.
Conversation conversation(const QList<QByteArray> &turns)
{
    // The clock moves on by 10 before each turn, so turns start at 1010, 1020 and so on. Even
    // positions belong to the client and odd ones to the server: four entries give turns 1 and 3
    // to the client, 2 and 4 to the server.
    Conversation result;
    qint64 time = 1000;
    for (int i = 0; i < turns.size(); ++i)
        result.append(i % 2 == 0 ? End::Dialler : End::Answerer, turns[i], time += 10);
    return result;
}

const QByteArray kAnswer = "HTTP/1.0 200 OK\r\nDate: Sat, 02 Jan 2027 21:00:00 GMT\r\nContent-Length: 5\r\n\r\nhello";

} // namespace

class tst_Comparison final : public QObject
{
    Q_OBJECT

private slots:
    void recordingIsCutIntoTurns();
    void comparisonSummary_data();
    void comparisonSummary();
    void diffShowsTheChangedLines();
    void binaryTurnsDiffAsHex();
    void badIgnoreRuleIsRefused();
};

void tst_Comparison::recordingIsCutIntoTurns()
{
    replay::AssembledRecording recording;
    session::ConnectionRecord server;
    server.id = 4;
    server.side = session::Side::Server;
    recording.addConnection(server);
    using session::Direction;
    // A greeting, then two requests of two chunks each with their answers.
    recording.addChunk(4, Direction::ServerToRelay, 10, "220 ready\r\n");
    // Two chunks in a row in the same direction have to be joined: "HE" at 20 and "LO\r\n" at 21
    // become the single turn "HELO\r\n".
    recording.addChunk(4, Direction::RelayToServer, 20, "HE");
    recording.addChunk(4, Direction::RelayToServer, 21, "LO\r\n");
    recording.addChunk(4, Direction::ServerToRelay, 30, "250 hi\r\n");
    recording.addChunk(4, Direction::RelayToServer, 40, "QUIT\r\n");
    recording.addChunk(4, Direction::ServerToRelay, 50, "221 bye\r\n");
    // Other connections' chunks and other legs of the relay are not part of it.
    recording.addChunk(4, Direction::RelayToClient, 35, "not this");

    const Conversation turns = replay::conversationOf(recording, 4);
    QCOMPARE(turns.turns.size(), size_t(5));
    const QList<QByteArray> expected{"220 ready\r\n", "HELO\r\n", "250 hi\r\n", "QUIT\r\n", "221 bye\r\n"};
    // A request and the answer after it share a slot. The greeting answers nothing, so it has slot
    // 0 to itself and the first request opens slot 1.
    const QList<int> slotOfTurn{0, 1, 1, 2, 2};
    for (int i = 0; i < 5; ++i) {
        const replay::Turn &turn = turns.turns[size_t(i)];
        QCOMPARE(turn.number, i + 1);
        QCOMPARE(turn.bytes, expected[i]);
        QCOMPARE(turn.end, i % 2 == 0 ? End::Answerer : End::Dialler);
        QCOMPARE(turn.slot, slotOfTurn[i]);
    }
    QCOMPARE(turns.turns[1].start, qint64(20));
    QCOMPARE(turns.turns[1].finish, qint64(21));
    QCOMPARE(replay::firstConversation(recording), quint32(4));
}

void tst_Comparison::comparisonSummary_data()
{
    QTest::addColumn<QList<QByteArray>>("left");
    QTest::addColumn<QList<QByteArray>>("right");
    QTest::addColumn<QStringList>("ignore");
    QTest::addColumn<bool>("answersOnly");
    QTest::addColumn<QString>("summary");

    const QList<QByteArray> base{"GET /a\r\n", "first answer", "GET /b\r\n", "0123456789abcdefghijklmnop"};
    QTest::newRow("identical") << base << base << QStringList() << false << "identical";
    QList<QByteArray> changed = base;
    changed[3][17] = 'X';
    QTest::newRow("one byte changed") << base << changed << QStringList() << false
                                      << "1 bytes differ in 1 of 4 turns; first difference at turn 4, offset 17";
    QList<QByteArray> inserted = base;
    // "GET /b" becomes "GET ///b". The first five bytes still agree, since the inserted slash at 4
    // equals the one it pushed along, so the difference is reported at 5 and not at the insertion
    // point.
    inserted[2].insert(4, "//");
    QTest::newRow("two bytes inserted") << base << inserted << QStringList() << false
                                        << "2 bytes differ in 1 of 4 turns; first difference at turn 3, offset 5";
    QTest::newRow("client turns left out") << base << inserted << QStringList() << true << "identical";
    // A turn without a partner counts as wholly different: all 26 bytes of the fourth, from offset
    // 0. The total stays at four turns, that of the longer side.
    QList<QByteArray> shorter = base.mid(0, 3);
    QTest::newRow("answer missing") << base << shorter << QStringList() << false
                                    << "26 bytes differ in 1 of 4 turns; first difference at turn 4, offset 0";
    QList<QByteArray> twice = changed;
    twice[1] = "first answeR";
    QTest::newRow("two turns differ") << base << twice << QStringList() << false
                                      << "2 bytes differ in 2 of 4 turns; first difference at turn 2, offset 11";
    const QList<QByteArray> http{"GET / HTTP/1.0\r\n\r\n", kAnswer};
    QList<QByteArray> later = http;
    // Only five digits change, but the expected 7 is the length of the whole stretch from the
    // first changed byte to the last, "1:00:00", with the two equal colons inside it. The leading
    // 2 at offset 40 agrees, hence 41.
    later[1].replace("21:00:00", "23:59:59");
    QTest::newRow("dates differ") << http << later << QStringList() << false
                                  << "7 bytes differ in 1 of 2 turns; first difference at turn 2, offset 41";
    // The pattern stops before the line's CR LF, so the rule hides the date alone and the other
    // headers and the body still count.
    QTest::newRow("dates ignored") << http << later << QStringList{QStringLiteral("Date: [^\\r\\n]*")} << false << "identical";
    QList<QByteArray> body = later;
    body[1].replace("hello", "HELLO");
    QTest::newRow("dates ignored, body differs") << http << body << QStringList{QStringLiteral("Date: [^\\r\\n]*")} << false
                                                 << "5 bytes differ in 1 of 2 turns; first difference at turn 2, offset 75";
}

void tst_Comparison::comparisonSummary()
{
    QFETCH(QList<QByteArray>, left);
    QFETCH(QList<QByteArray>, right);
    QFETCH(QStringList, ignore);
    QFETCH(bool, answersOnly);
    QFETCH(QString, summary);

    QString error;
    const auto rules = replay::IgnoreRules::fromPatterns(ignore, &error);
    QVERIFY2(rules, qPrintable(error));
    const replay::Comparison comparison = replay::compareConversations(
        conversation(left), conversation(right), *rules, answersOnly ? replay::ComparedEnds::AnswersOnly : replay::ComparedEnds::Both);
    QCOMPARE(comparison.summary(), summary);
    QCOMPARE(comparison.identical(), summary == QLatin1String("identical"));
}

void tst_Comparison::diffShowsTheChangedLines()
{
    QByteArray changed = kAnswer;
    changed.replace("hello", "howdy\x01");
    changed.replace("21:00:00", "22:22:22");
    const auto rules = replay::IgnoreRules::fromPatterns({QStringLiteral("Date: [^\\r\\n]*")}, nullptr);
    QVERIFY(rules);
    const replay::Comparison comparison =
        replay::compareConversations(conversation({"GET /\r\n", kAnswer}), conversation({"GET /\r\n", changed}), *rules);
    const replay::TurnComparison *first = comparison.firstDifference();
    QVERIFY(first);
    const QString diff = replay::turnDiff(*first, *rules);
    const QString expected = QStringLiteral(
        "--- recorded turn 2 (server, %1 bytes)\n"
        "+++ replay turn 2 (server, %2 bytes)\n"
        "@@ -2,4 +2,4 @@\n"
        " [ignored]\\r\\n\n"
        " Content-Length: 5\\r\\n\n"
        " \\r\\n\n"
        "-hello\n"
        "+howdy\\x01\n").arg(kAnswer.size()).arg(changed.size());
    QCOMPARE(diff, expected);
}

void tst_Comparison::binaryTurnsDiffAsHex()
{
    QByteArray left(64, '\0');
    for (int i = 0; i < left.size(); ++i)
        left[i] = char(i * 7);
    QByteArray right = left;
    // Byte 40 was 40 * 7 = 280, cut to 0x18. It lies in the row of bytes 32 to 47, so only the row
    // labelled 00000020 may change.
    right[40] = char(0xEE);
    replay::TurnComparison turn;
    turn.end = End::Answerer;
    turn.number = 2;
    turn.left = left;
    turn.right = right;
    const QString diff = replay::turnDiff(turn, replay::IgnoreRules());
    QVERIFY2(diff.contains(QLatin1String("\n-00000020 ")), qPrintable(diff));
    QVERIFY2(diff.contains(QLatin1String("\n+00000020 ")), qPrintable(diff));
    QVERIFY2(diff.contains(QLatin1String(" ee ")), qPrintable(diff));
    QVERIFY2(!diff.contains(QLatin1String("-00000010 ")), qPrintable(diff));
    QVERIFY2(diff.contains(QLatin1String(" 00000010 ")), qPrintable(diff));
}

void tst_Comparison::badIgnoreRuleIsRefused()
{
    QString error;
    // One pattern that does not compile, here for its unclosed group, refuses the whole list even
    // though the other is valid, and the message has to quote the culprit.
    QVERIFY(!replay::IgnoreRules::fromPatterns({QStringLiteral("Date: ("), QStringLiteral("ok")}, &error));
    QVERIFY2(error.contains(QLatin1String("Date: (")), qPrintable(error));
}

QTEST_GUILESS_MAIN(tst_Comparison)
#include "tst_comparison.moc"
