// The window for captures and replays: files opened into its connection list marked with
// where they came from, a damaged file read up to its damage, a connection replayed against a
// real server and compared side by side with the differing bytes highlighted, and the button
// of the conversation window that opens it.
#include "capture/PcapngFile.h"
#include "conversation/ConversationWindow.h"
#include "conversation/TranscriptView.h"
#include "net/EndpointEvent.h"
#include "replay/CaptureImport.h"
#include "replay/Turns.h"
#include "replaywindow/CaptureWindow.h"
#include "replaywindow/ComparisonView.h"
#include "replaywindow/ConversationLink.h"
#include "session/SessionRecorder.h"
#include "support/WindowFixture.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

namespace {

// Base of the time stamps in writeLines, which adds 0 to 50 in steps of 10, so the six records
// have rising, distinct times in the order they are pushed.
constexpr qint64 kStart = 1700000000000000;

// Every record belongs to connection 1, the id of the one connection writeLines declares. The
// bytes default to empty for the Opened and Finished records, which carry no data.
CaptureRecord record(CaptureRecord::Kind kind, qint64 time, CaptureOrigin origin, const QByteArray &bytes = {})
{
    CaptureRecord r;
    r.kind = kind;
    r.timeUs = time;
    r.connection = 1;
    r.origin = origin;
    r.bytes = bytes;
    return r;
}

// "one" answered "ONE", "two" answered "TWO", as this program's capture code writes it.
QString writeLines(const QString &folder)
{
    using K = CaptureRecord::Kind;
    CaptureRecording lines;
    lines.connections.push_back({1, {QStringLiteral("127.0.0.1"), 40000}, {QStringLiteral("127.0.0.1"), 7000}});
    // Each of the four data records holds four bytes, so either direction totals 8 bytes and its
    // second line starts at offset 4. The tests check those numbers, so a change to the texts here
    // must be carried over to the expected offsets, sizes and hex dumps.
    lines.records.push_back(record(K::Opened, kStart, CaptureOrigin::Initiator));
    lines.records.push_back(record(K::Data, kStart + 10, CaptureOrigin::Initiator, "one\n"));
    lines.records.push_back(record(K::Data, kStart + 20, CaptureOrigin::Acceptor, "ONE\n"));
    lines.records.push_back(record(K::Data, kStart + 30, CaptureOrigin::Initiator, "two\n"));
    lines.records.push_back(record(K::Data, kStart + 40, CaptureOrigin::Acceptor, "TWO\n"));
    lines.records.push_back(record(K::Finished, kStart + 50, CaptureOrigin::Initiator));
    const QString path = folder + QStringLiteral("/lines.pcapng");
    // A failed write gives an empty path instead of stopping the test here, because this helper
    // stands outside the test class. The caller finds out from the empty path or from the opening
    // that follows.
    return writePcapngFile(lines, {}, path).ok() ? path : QString();
}

// Reads the top-level rows only. That suits the capture window, whose connections are top-level
// rows; in the conversation window the opened connections are children of a group row and would be
// missed.
QStringList column(QTreeWidget *list, int column)
{
    QStringList texts;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        texts << list->topLevelItem(i)->text(column);
    return texts;
}

} // namespace

// The class has no fields: each slot makes its own folder, windows and servers, so the tests do
// not depend on the order in which they run.
class tst_CaptureWindow final : public QObject
{
    Q_OBJECT

private slots:
    void openedConnectionsAreMarkedAsFromTheFile();
    void damagedFileSaysWhereReadingStopped();
    void replayIsComparedWithDifferencesHighlighted();
    void servesAConnectionToAClient();
    void conversationWindowOpensIt();
    void conversationWindowListsOpenedConnections();
    void conversationWindowReplaysAndCompares();
    void relayWindowOpensCapturesIntoTheConversationList();
};

void tst_CaptureWindow::openedConnectionsAreMarkedAsFromTheFile()
{
    QTemporaryDir folder;
    const QString path = writeLines(folder.path());
    QVERIFY(!path.isEmpty());
    replaywindow::CaptureWindow window;
    QVERIFY(window.openCapture(path));
    // Opening the same file twice is deliberate. The connection has id 1 in the file both times,
    // yet the list must show 1 and 2, so ids are given anew as connections come in.
    QVERIFY(window.openCapture(path));
    auto *list = window.findChild<QTreeWidget *>(QStringLiteral("connectionList"));
    QVERIFY(list);
    QCOMPARE(column(list, 0), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    QCOMPARE(column(list, 1), (QStringList{QStringLiteral("from lines.pcapng"), QStringLiteral("from lines.pcapng")}));
    QCOMPARE(column(list, 3).front(), QStringLiteral("127.0.0.1 40000"));
    // Both copies hold the whole conversation.
    for (quint32 id : {1u, 2u}) {
        const replay::Conversation turns = replay::conversationOf(window.recording(), id);
        QCOMPARE(turns.turns.size(), size_t(4));
        QCOMPARE(turns.turns[3].bytes, QByteArray("TWO\n"));
    }
    // The status counts what the last opening brought in: it says 1 although the list already
    // holds two connections.
    QVERIFY2(window.statusText().contains(QLatin1String("1 connections")), qPrintable(window.statusText()));

    // Find works on them: "TWO" first in #1, then, searched on, in #2.
    QSignalSpy found(&window, &replaywindow::CaptureWindow::searchFinished);
    // The second argument tells plain text (false) from hex (true). The later search for 54 57 4f
    // looks for the same bytes as TWO, and has to go on to connection 2 instead of finding the
    // first place again.
    window.find(QStringLiteral("TWO"), false, true);
    QVERIFY(found.wait(5000));
    QCOMPARE(found.takeFirst().front().toBool(), true);
    // Offsets count the bytes of one direction only: "ONE\n" fills 0 to 3, so TWO starts at 4. The
    // requests sent the other way do not count.
    QCOMPARE(window.statusText(), QStringLiteral("Found at offset 4 of relay→client in #1"));
    window.find(QStringLiteral("54 57 4f"), true, true);
    QVERIFY(found.wait(5000));
    QCOMPARE(window.statusText(), QStringLiteral("Found at offset 4 of relay→client in #2"));
    window.find(QStringLiteral("THREE"), false, true);
    QVERIFY(found.wait(5000));
    // The result of the hex search was never taken out of the spy, so it still stands first.
    // takeLast() is needed to get the result for THREE.
    QCOMPARE(found.takeLast().front().toBool(), false);
}

void tst_CaptureWindow::damagedFileSaysWhereReadingStopped()
{
    QTemporaryDir folder;
    const QString path = writeLines(folder.path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const qint64 size = file.size();
    // A pcapng block takes at least 12 bytes, so losing 6 leaves the last block incomplete without
    // removing a whole one. The blocks before it can still be read to their end.
    QVERIFY(file.resize(size - 6));
    file.close();
    replaywindow::CaptureWindow window;
    // Damage is not a failure to open: the call still returns true and keeps the connection read
    // so far, and only the status text tells of the break.
    QVERIFY(window.openCapture(path));
    QVERIFY2(window.statusText().contains(QLatin1String("reading stopped at byte")), qPrintable(window.statusText()));
    QVERIFY2(window.statusText().contains(QLatin1String("cut short")), qPrintable(window.statusText()));
    QCOMPARE(window.recording().connections().size(), size_t(1));
    // The 8 bytes are "ONE\n" and "TWO\n", so the cut at the end of the file cost none of the
    // recorded answers.
    QCOMPARE(replay::conversationOf(window.recording(), 1).bytesOf(replay::End::Answerer), qint64(8));
}

void tst_CaptureWindow::replayIsComparedWithDifferencesHighlighted()
{
    // Answers in capitals, but "one" with "Uno".
    QTcpServer server;
    // Port 0 lets the system pick a free port, which serverPort() gives to the replay options
    // below. A fixed number could clash with another program or a parallel run.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    connect(&server, &QTcpServer::newConnection, this, [&server] {
        QTcpSocket *socket = server.nextPendingConnection();
        connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            // Capitals come first because the replacement looks for ONE: "one\n" becomes "ONE\n"
            // and then "Uno\n". In the other order the small letters of Uno would be turned into
            // capitals as well.
            QByteArray answer = socket->readAll().toUpper();
            socket->write(answer.replace("ONE", "Uno"));
        });
    });
    QTemporaryDir folder;
    replaywindow::CaptureWindow window;
    QVERIFY(window.openCapture(writeLines(folder.path())));
    // Set before the replay so that the comparison is made with the rule in place. TWO is the same
    // on both sides, so the rule leaves the count of differences alone; its brackets must come out
    // unchanged in the saved text.
    window.findChild<QLineEdit *>(QStringLiteral("ignoreRules"))->setText(QStringLiteral("T[W]O"));
    QSignalSpy done(&window, &replaywindow::CaptureWindow::replayFinished);
    replay::ReplayOptions options;
    options.host = QStringLiteral("127.0.0.1");
    options.port = server.serverPort();
    options.quietMs = 200;
    window.replay(1, options);
    QVERIFY(done.wait(10000));
    // The signal's first argument is the id of the connection the replay recorded. replayedFrom()
    // leads from that id back to the original.
    const quint32 replayId = done.front().front().toUInt();
    QCOMPARE(window.replayedFrom(replayId), quint32(1));
    auto *list = window.findChild<QTreeWidget *>(QStringLiteral("connectionList"));
    QCOMPARE(column(list, 1).back(), QStringLiteral("replay of #1"));

    replaywindow::ComparisonView *view = window.comparisonView();
    // ONE against Uno differs in all three letters, while the line feed after them agrees, which
    // makes 3 bytes. The first answer is the second turn, and the summary counts turns from 1.
    QCOMPARE(view->summaryText(), QStringLiteral("3 bytes differ in 1 of 4 turns; first difference at turn 2, offset 0"));
    // Saved, the comparison keeps its ignore rules with it.
    const QString saved = folder.filePath(QStringLiteral("comparison.txt"));
    QVERIFY(window.saveComparison(saved));
    QFile savedFile(saved);
    QVERIFY(savedFile.open(QIODevice::ReadOnly));
    const QByteArray savedText = savedFile.readAll();
    QVERIFY2(savedText.startsWith("Comparison of #1 with #2\nIgnore rules:\n  T[W]O\n3 bytes differ in 1 of 4 turns"), savedText.constData());
    // The line feed inside the data is written as a backslash and an n, so each side stays on one
    // line of the saved text, the original after a minus and the replay after a plus.
    QVERIFY2(savedText.contains("\n-ONE\\n\n+Uno\\n\n"), savedText.constData());
    // The differing turn is shown first, its differing bytes highlighted in both panes.
    QCOMPARE(view->shownTurn(), 1);
    // Collects the highlighted parts of one pane as text. The ranges are positions in the pane's
    // plain text with the end excluded, so their length is to - from. Neighbouring differing bytes
    // come as one range, hence the single string expected for three bytes.
    const auto highlightedText = [view](bool left) {
        QStringList texts;
        for (const auto &[from, to] : view->highlighted(left))
            texts << view->pane(left)->toPlainText().mid(from, to - from);
        return texts;
    };
    QCOMPARE(highlightedText(true), QStringList{QStringLiteral("ONE")});
    QCOMPARE(highlightedText(false), QStringList{QStringLiteral("Uno")});
    view->setHex(true);
    // The ranges follow the displayed text, not the data: three bytes now cover eight characters,
    // spaces between them included. Switching to hex therefore has to compute them again.
    QCOMPARE(highlightedText(true), QStringList{QStringLiteral("4f 4e 45")});
    QCOMPARE(highlightedText(false), QStringList{QStringLiteral("55 6e 6f")});
    // An identical turn highlights nothing.
    view->showTurn(3);
    // Turns are numbered from 0 here, unlike in the summary, so 3 is the last answer, TWO.
    QVERIFY(view->highlighted(true).empty());
    QCOMPARE(view->pane(false)->toPlainText(), QStringLiteral("00000000  54 57 4f 0a\n"));
}

void tst_CaptureWindow::servesAConnectionToAClient()
{
    QTemporaryDir folder;
    replaywindow::CaptureWindow window;
    QVERIFY(window.openCapture(writeLines(folder.path())));
    // Serves connection 1 on a port the system picks, and returns that port. A result of 0 means
    // that listening failed, with the reason in the status text.
    const quint16 port = window.serve(1, 0);
    QVERIFY2(port != 0, qPrintable(window.statusText()));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    QByteArray answers;
    // Answers are added up, not replaced, so the second comparison also proves that the first
    // answer was not sent again. The comparisons retry while running the event loop, which
    // delivers this signal.
    connect(&client, &QTcpSocket::readyRead, &client, [&] { answers += client.readAll(); });
    client.write("one\n");
    QTRY_COMPARE(answers, QByteArray("ONE\n"));
    client.write("two\n");
    QTRY_COMPARE(answers, QByteArray("ONE\nTWO\n"));
    // After the last answer the recording is over, and so is the connection.
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    window.stopServing();
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!late.waitForConnected(2000));
}

void tst_CaptureWindow::conversationWindowOpensIt()
{
    session::SessionRecorder recorder;
    conversation::ConversationWindow conversationWindow(recorder);
    auto *open = conversationWindow.findChild<QPushButton *>(QStringLiteral("openCapture"));
    QVERIFY(open);
    // The window is never shown in this test, so isVisible() would be false for any button in it.
    // isHidden() tells whether the button itself was hidden.
    QVERIFY(open->isHidden());
    int opened = 0;
    conversationWindow.setCaptureOpener([&opened] { ++opened; });
    QVERIFY(!open->isHidden());
    open->click();
    QCOMPARE(opened, 1);

    QStringList arguments{QStringLiteral("tcp-passthrough"), QStringLiteral("--open"), QStringLiteral("a.pcapng"),
                          QStringLiteral("--link"), QStringLiteral("--open=b.pcap")};
    // Both spellings are accepted, the file as the next argument or after an equals sign. The call
    // also removes what it took from the list, so the program name and --link are all that remains
    // for other parsing.
    QCOMPARE(replaywindow::takeOpenArguments(arguments), (QStringList{QStringLiteral("a.pcapng"), QStringLiteral("b.pcap")}));
    QCOMPARE(arguments, (QStringList{QStringLiteral("tcp-passthrough"), QStringLiteral("--link")}));
}

namespace {

// A live client connection that sent "live\n".
quint32 recordLive(session::SessionRecorder &recorder)
{
    EndpointEvent accepted;
    accepted.kind = EndpointEvent::Kind::Accepted;
    accepted.text = QStringLiteral("Client 127.0.0.1 51234 connected");
    accepted.peerAddress = QHostAddress::LocalHost;
    accepted.peerPort = 51234;
    recorder.recordEvent(session::Side::Client, accepted);
    recorder.recordReceived(session::Side::Client, "live\n");
    // front() is the connection just made only because the callers pass a recorder that has
    // recorded nothing yet.
    return recorder.connections().front().id;
}

// True when p lies in a mapping of the file at path, as /proc/self/maps lists them.
bool liesInMappingOf(const char *p, const QString &path)
{
    // Linux only. Where the list cannot be read the answer is false, so the checks that expect a
    // mapping fail instead of passing unnoticed.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    // The kernel lists resolved paths, so a temporary folder reached through a symbolic link would
    // not match without this step.
    const QByteArray file = QFileInfo(path).canonicalFilePath().toLocal8Bit();
    const auto at = quintptr(p);
    for (const QByteArray &line : maps.readAll().split('\n')) {
        if (!line.endsWith(" " + file))
            continue;
        const QList<QByteArray> range = line.left(line.indexOf(' ')).split('-');
        bool ok = range.size() == 2;
        const quintptr from = range.value(0).toULongLong(&ok, 16);
        const quintptr to = range.value(1).toULongLong(&ok, 16);
        // The second address of a range is the first one past the mapping, so it does not count as
        // inside.
        if (ok && at >= from && at < to)
            return true;
    }
    return false;
}

QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    // The substitute text keeps a file that cannot be opened from looking like an empty one in a
    // comparison.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(cannot read)");
}

// Each save goes to the next of these names in folder.
struct Chooser
{
    QString folder;
    QStringList names;
    QString last;
    conversation::ConversationWindow::FileChooser function()
    {
        // The returned function holds a pointer to this object, so the Chooser must outlive its
        // use by the window and must not move. It takes one name per save, so there must be at
        // least as many names as saves.
        return [this](QWidget *, const QString &, const QString &) {
            last = folder + u'/' + names.takeFirst();
            return last;
        };
    }
};

} // namespace

void tst_CaptureWindow::conversationWindowListsOpenedConnections()
{
    QTemporaryDir folder;
    const QString path = writeLines(folder.path());
    session::SessionRecorder recorder;
    const quint32 liveId = recordLive(recorder);
    // Declared before the window so that it outlives it. The capture store is also found through
    // this widget, by captureStoreOf().
    QWidget owner;
    conversation::ConversationWindow window(recorder, &owner);
    replaywindow::linkConversation(window, recorder, &owner);
    replaywindow::CaptureWindow *store = replaywindow::captureStoreOf(&owner);
    QVERIFY(store->isHidden());
    window.show();
    QVERIFY(replaywindow::openInConversation(window, *store, path));
    QVERIFY2(window.statusText().contains(QLatin1String("lines.pcapng: 1 connections")), qPrintable(window.statusText()));

    // Beside the live connection, marked as from the file, and shown.
    auto *list = window.findChild<QTreeWidget *>(QStringLiteral("connectionList"));
    QCOMPARE(list->topLevelItem(1)->text(0), QString::number(liveId));
    QCOMPARE(list->topLevelItem(1)->text(8), QString());
    // Live connections are top-level rows from index 1, and the opened ones are children of one
    // group row that stays last. Column 8 names the source and is empty for a live connection.
    QTreeWidgetItem *group = list->topLevelItem(list->topLevelItemCount() - 1);
    QCOMPARE(group->childCount(), 1);
    QCOMPARE(group->child(0)->text(8), QStringLiteral("from lines.pcapng"));
    QCOMPARE(group->child(0)->text(2), QStringLiteral("127.0.0.1 40000"));
    QCOMPARE(list->currentItem(), group->child(0));
    QVERIFY(window.showsOpened());
    // Compares addresses: the model must read the store's own recording, not a duplicate of it.
    // The cast gives both sides the same pointer type, which QCOMPARE needs.
    QCOMPARE(&window.model().recording(), static_cast<const session::Recording *>(&store->recording()));
    QTRY_VERIFY(window.view()->visibleText().contains(QStringLiteral("TWO")));
    QVERIFY(!window.view()->visibleText().contains(QStringLiteral("live")));
    // The transcript reads the chunks' bytes where they lie in the mapped file: no copy.
    QByteArray last;
    qint64 chunks = 0;
    for (qint64 e = 0; e < window.model().entryCount(); ++e) {
        if (window.model().isEvent(e))
            continue;
        ++chunks;
        last = window.model().bytesOf(e);
        QVERIFY(liesInMappingOf(last.constData(), path));
    }
    QCOMPARE(chunks, qint64(4));
    // A copy of the same bytes would not be.
    const QByteArray copy(last.constData(), last.size());
    QVERIFY(!liesInMappingOf(copy.constData(), path));

    // Find.
    QSignalSpy found(&window, &conversation::ConversationWindow::searchFinished);
    window.findChild<QLineEdit *>(QStringLiteral("findText"))->setText(QStringLiteral("TWO"));
    window.findChild<QCheckBox *>(QStringLiteral("findCase"))->setChecked(true);
    window.find(true);
    // The search may finish before find() returns, and wait() only notices signals that arrive
    // while it runs. Checking the count first covers both cases; the saves below do the same.
    QVERIFY(found.count() == 1 || found.wait(5000));
    QCOMPARE(found.takeFirst().front().toBool(), true);
    QCOMPARE(window.statusText(), QStringLiteral("Found at offset 4 of relay→client in #1 127.0.0.1 40000"));

    // Turn numbers, on request.
    window.findChild<QCheckBox *>(QStringLiteral("showTurns"))->setChecked(true);
    QTRY_VERIFY(window.view()->visibleText().contains(QStringLiteral("turn 4")));

    // Save raw, the transcript, the hex dump and the export, of the opened connection.
    Chooser chooser{folder.path(), {QStringLiteral("answers.bin"), QStringLiteral("transcript.txt"), QStringLiteral("hex.txt"),
                                    QStringLiteral("again.pcapng")}, {}};
    window.setFileChooser(chooser.function());
    // Signals are left in this spy, so the expected count grows from 1 to 4. Each save is awaited
    // before the next begins, because chooser.last then moves on to another file.
    QSignalSpy saved(&window, &conversation::ConversationWindow::saveFinished);
    window.saveRaw(1, session::Direction::RelayToClient);
    QVERIFY(saved.count() == 1 || saved.wait(5000));
    QCOMPARE(contentsOf(chooser.last), QByteArray("ONE\nTWO\n"));
    window.saveTranscript(conversation::ViewMode::Text);
    QVERIFY(saved.count() == 2 || saved.wait(5000));
    const QByteArray transcript = contentsOf(chooser.last);
    // The turn number is in the saved header because showTurns was ticked above. As in the view, a
    // line feed in the data appears as a backslash and an n, followed by a real line end.
    QVERIFY2(transcript.contains("\none\\n\n") && transcript.contains("  turn 4\nTWO\\n\n"), transcript.constData());
    window.saveTranscript(conversation::ViewMode::Hex);
    QVERIFY(saved.count() == 3 || saved.wait(5000));
    QVERIFY2(contentsOf(chooser.last).contains("00000004  54 57 4f 0a"), contentsOf(chooser.last).constData());
    window.exportCapture();
    QVERIFY(saved.count() == 4 || saved.wait(5000));
    QVERIFY(saved.last().front().toBool());
    // Reads the export back in to show that nothing was lost on the way: four turns again, with 8
    // bytes from the dialling end. The id is asked for with firstConversation() instead of being
    // assumed.
    const replay::CaptureImport again = replay::importCapture(chooser.last);
    QVERIFY2(again.outcome.ok(), qPrintable(again.outcome.error));
    const replay::Conversation turns = replay::conversationOf(*again.recording, replay::firstConversation(*again.recording));
    QCOMPARE(turns.turns.size(), size_t(4));
    QCOMPARE(turns.turns[3].bytes, QByteArray("TWO\n"));
    QCOMPARE(turns.bytesOf(replay::End::Dialler), qint64(8));

    // A live connection that comes now is listed with the live ones, before the opened.
    EndpointEvent connected;
    connected.kind = EndpointEvent::Kind::Connected;
    connected.text = QStringLiteral("Connected to 127.0.0.1 80");
    connected.peerAddress = QHostAddress::LocalHost;
    connected.peerPort = 80;
    recorder.recordEvent(session::Side::Server, connected);
    window.refresh();
    QCOMPARE(list->topLevelItemCount(), 4);
    QCOMPARE(list->topLevelItem(2)->text(0), QString::number(recorder.connections().back().id));
    // The same group item moves down from index 2 to 3 instead of being built anew, so the pointer
    // taken earlier remains usable for the checks that follow.
    QCOMPARE(list->topLevelItem(3), group);
    QCOMPARE(group->childCount(), 1);
    QVERIFY(window.showsOpened());

    // The live connections are still there, and the view goes back to them.
    window.showConnection(false, liveId);
    QVERIFY(!window.showsOpened());
    QCOMPARE(&window.model().recording(), static_cast<const session::Recording *>(&recorder));
    QTRY_VERIFY(window.view()->visibleText().contains(QStringLiteral("live")));
    QVERIFY(!window.view()->visibleText().contains(QStringLiteral("TWO")));

    // A damaged file adds what was read and says where reading stopped.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.resize(file.size() - 6));
    file.close();
    QVERIFY(replaywindow::openInConversation(window, *store, path));
    QVERIFY2(window.statusText().contains(QLatin1String("reading stopped at byte")), qPrintable(window.statusText()));
    // Opening the path a second time adds a connection and leaves the one from the first opening
    // in place.
    QCOMPARE(group->childCount(), 2);
    QCOMPARE(list->currentItem(), group->child(1));
}

void tst_CaptureWindow::conversationWindowReplaysAndCompares()
{
    // Answers in capitals: a replay of "one", "two" gets what was recorded.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    connect(&server, &QTcpServer::newConnection, this, [&server] {
        QTcpSocket *socket = server.nextPendingConnection();
        connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->write(socket->readAll().toUpper()); });
    });
    QTemporaryDir folder;
    session::SessionRecorder recorder;
    const quint32 liveId = recordLive(recorder);
    QWidget owner;
    conversation::ConversationWindow window(recorder, &owner);
    const QString relayServer = QStringLiteral("127.0.0.1:%1").arg(server.serverPort());
    // The last argument supplies the relay's server as host:port. The capture window's server()
    // must show this text once the button has been clicked.
    replaywindow::linkConversation(window, recorder, &owner, [&relayServer] { return relayServer; });
    replaywindow::CaptureWindow *store = replaywindow::captureStoreOf(&owner);
    window.show();
    QVERIFY(replaywindow::openInConversation(window, *store, writeLines(folder.path())));
    auto *replayButton = window.findChild<QPushButton *>(QStringLiteral("replayOrCompare"));
    QVERIFY(replayButton && !replayButton->isHidden());

    // One opened connection goes to the capture window, ready to replay against the relay's
    // server.
    replayButton->click();
    QVERIFY(store->isVisible());
    QCOMPARE(store->selectedConnections(), QList<quint32>{1});
    QCOMPARE(store->server(), relayServer);
    QSignalSpy done(store, &replaywindow::CaptureWindow::replayFinished);
    store->findChild<QPushButton *>(QStringLiteral("replayConnection"))->click();
    QVERIFY(done.wait(10000));
    const quint32 replayId = done.front().front().toUInt();
    auto *list = window.findChild<QTreeWidget *>(QStringLiteral("connectionList"));
    QTreeWidgetItem *group = list->topLevelItem(list->topLevelItemCount() - 1);
    // The replay is recorded into the store like an opened file, so it appears in this window's
    // group without being opened here.
    QCOMPARE(group->childCount(), 2);
    QCOMPARE(group->child(1)->text(0), QString::number(replayId));
    QCOMPARE(group->child(1)->text(8), QStringLiteral("replay of #1"));

    // The replay's transcript, and the two compared from the conversation window.
    window.showConnection(true, replayId);
    QTRY_VERIFY(window.view()->visibleText().contains(QStringLiteral("TWO")));
    // setSelected() adds to the selection instead of replacing it, so two connections are now
    // selected. That decides what the button does: one goes to the capture window for a replay,
    // two are compared.
    group->child(0)->setSelected(true);
    QCOMPARE(window.selectedConnections(), (QList<quint32>{1, replayId}));
    replayButton->click();
    QVERIFY2(window.statusText().endsWith(QLatin1String("identical")), qPrintable(window.statusText()));
    QCOMPARE(store->comparisonView()->summaryText(), QStringLiteral("identical"));

    // A live connection is copied in to be replayed; the live list keeps its own.
    window.showConnection(false, liveId);
    QCOMPARE(window.selectedConnections(), QList<quint32>{liveId});
    replayButton->click();
    QCOMPARE(group->childCount(), 3);
    QCOMPARE(group->child(2)->text(8), QStringLiteral("live #%1").arg(liveId));
    // The copy gets an id of the store's own, so it is read from the row instead of being taken
    // from liveId, which belongs to the recorder.
    QCOMPARE(store->selectedConnections(), QList<quint32>{group->child(2)->text(0).toUInt()});
    QCOMPARE(replay::conversationOf(store->recording(), store->selectedConnections().front()).turns.front().bytes,
             QByteArray("live\n"));
}

void tst_CaptureWindow::relayWindowOpensCapturesIntoTheConversationList()
{
    // What --open does once the relay's window shows.
    QTemporaryDir folder;
    WindowFixture f;
    f.window->show();
    f.line("txtServerAddress")->setText(QStringLiteral("127.0.0.1"));
    f.line("txtServerPort")->setText(QStringLiteral("7000"));
    // The conversation window is brought up before the captures are opened, since they are listed
    // in that window and the checks below look for it as a child of the relay's window.
    f.window->showConversation();
    replaywindow::openCaptures(f.window.get(), {writeLines(folder.path())});
    auto *conversationWindow = f.window->findChild<conversation::ConversationWindow *>(QStringLiteral("conversationWindow"));
    QVERIFY(conversationWindow && conversationWindow->isVisible());
    QVERIFY(conversationWindow->showsOpened());
    auto *list = conversationWindow->findChild<QTreeWidget *>(QStringLiteral("connectionList"));
    QTreeWidgetItem *group = list->topLevelItem(list->topLevelItemCount() - 1);
    QCOMPARE(group->childCount(), 1);
    QCOMPARE(group->child(0)->text(8), QStringLiteral("from lines.pcapng"));
    QTRY_VERIFY(conversationWindow->view()->visibleText().contains(QStringLiteral("TWO")));
    // The capture window waits until a replay or a comparison is asked for, and then replays
    // against the relay's server.
    replaywindow::CaptureWindow *captures = replaywindow::captureStoreOf(f.window.get());
    QVERIFY(!captures->isVisible());
    conversationWindow->findChild<QPushButton *>(QStringLiteral("replayOrCompare"))->click();
    QVERIFY(captures->isVisible());
    // Put together from the address and port typed into the relay's fields above. Nothing needs to
    // listen there, as no replay is started.
    QCOMPARE(captures->server(), QStringLiteral("127.0.0.1:7000"));
}

// QTEST_MAIN creates the application object the windows need before it runs the slots. The moc
// file is included after it because the class with Q_OBJECT is defined in this source file, not in
// a header.
QTEST_MAIN(tst_CaptureWindow)
#include "tst_capturewindow.moc"
