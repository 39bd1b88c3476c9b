// The recording within the disk budget: a store over real files that drops its oldest segments,
// the recording's chunks that go with them, and the transcript, find and save over what stays.
#include "conversation/TranscriptModel.h"
#include "conversation/TranscriptSearch.h"
#include "conversation/TranscriptWriter.h"
#include "net/EndpointEvent.h"
#include "session/SessionRecorder.h"
#include "store/ChunkStore.h"
#include "store/DiskBudget.h"
#include "store/SegmentFiles.h"
#include "store/StorageFolder.h"
#include "support/BudgetFixtures.h"

#include <QBuffer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <random>

using namespace conversation;
using session::Direction;
using session::Side;

namespace {

// The 64-bit type carries into the products made from it, such as 16 * kMiB.
constexpr qint64 kMiB = qint64(1) << 20;

EndpointEvent endpointEvent(EndpointEvent::Kind kind, const QString &text, quint16 port)
{
    EndpointEvent e;
    e.kind = kind;
    e.text = text;
    e.peerAddress = QHostAddress::LocalHost;
    e.peerPort = port;
    return e;
}

// The generator is passed by reference, so each call goes on in its sequence and successive chunks
// differ, yet a fixed seed repeats the same run.
QByteArray trafficChunk(std::mt19937 &random, qint64 size)
{
    return testsupport::trafficChunk(random, size, 48);
}

// Takes in the drops and what was recorded, as the conversation window does, and checks that
// the entries kept moved up by what forgetDroppedChunks says.
void followDrops(TranscriptModel &model)
{
    // Taken before the drops are, since forgetDroppedChunks renumbers the entries.
    const qint64 last = model.entryCount() - 1;
    // -1 stands for nothing to compare: the model is empty, or its last entry is an event and has
    // no chunk.
    const qint64 lastChunk = last >= 0 && !model.isEvent(last) ? model.chunkIndex(last) : -1;
    const qint64 shift = model.forgetDroppedChunks();
    // With last at 99 and a shift of 10, entry 89 must now name the chunk that entry 99 named. The
    // check is left out when that entry was itself dropped, which makes the index negative, or
    // when an event stands in its place.
    if (lastChunk >= 0 && qint64(last - shift) >= 0 && !model.isEvent(last - shift))
        QCOMPARE(model.chunkIndex(last - shift), lastChunk);
    // Comes after the comparison, which is about the entries that were there before the newly
    // recorded chunks are added.
    model.sync();
}

// Steps the search until it leaves the Running state and hands back the state it settled in, so
// callers compare with Found or NotFound directly.
TranscriptSearch::State runToEnd(TranscriptSearch &search)
{
    while (search.step(5) == TranscriptSearch::State::Running) {
    }
    return search.state();
}

} // namespace

class RecordingBudgetTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void recordingKeepsTheNewest_data();
    void recordingKeepsTheNewest();
    void transcriptMarksTheDroppedSpan();
    void findSearchesWhatStays();
    void saveWritesTheMarkedLine();
    void clearForgetsWhatWasDropped();

private:
    // Relays traffic from the client to the server through a recorder over a store with a
    // budget, the forwarded chunk sharing the received one's span, as the window does.
    void relay(qint64 budget, qint64 traffic, qint64 largestChunk);

    // Declared first, so destroyed last: the store's files lie in this folder.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<ChunkStore> m_store;
    std::unique_ptr<session::SessionRecorder> m_recorder;
    // Every byte relayed by relay(), in order. Both streams carry these same bytes, so an offset
    // here is an offset in either stream.
    QByteArray m_sent;
    // Set by relay(), and part of the slack that the disk space check allows.
    qint64 m_largestChunk = 0;
    // Written over the very start of the traffic, so it must be gone once anything was dropped.
    static constexpr const char *kOldNeedle = "NEEDLE-FROM-THE-START";
    // Written over a chunk in the last quarter budget of the traffic, so it must still be there at
    // the end.
    static constexpr const char *kNewNeedle = "NEEDLE-NEAR-THE-END";
};

void RecordingBudgetTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// The recorder goes before the store that it shares, and the folder goes last, when the test holds
// nothing that uses its files.
void RecordingBudgetTest::cleanup()
{
    m_recorder.reset();
    m_store.reset();
    m_sent.clear();
    m_dir.reset();
}

// Stops at the first chunk that brings the total to the wanted traffic, so m_sent may end up to a
// chunk beyond it. Tests call it once each, since it counts on m_sent being empty at the start.
void RecordingBudgetTest::relay(qint64 budget, qint64 traffic, qint64 largestChunk)
{
    StorageFolder::Created created = StorageFolder::create(m_dir->path());
    QVERIFY2(created.folder, qPrintable(created.error));
    m_store = std::make_shared<ChunkStore>(std::shared_ptr<StorageFolder>(std::move(created.folder)),
                                           testsupport::budgetStoreOptions(budget));
    m_recorder = std::make_unique<session::SessionRecorder>();
    m_recorder->setStore(m_store);
    // These two events come before any traffic. They make the client the first connection and the
    // server the second, and they take entries 0 and 1 of the transcript, which puts the marker
    // for dropped traffic at entry 2.
    m_recorder->recordEvent(Side::Client, endpointEvent(EndpointEvent::Kind::Accepted, QStringLiteral("Client connected"), 51234));
    m_recorder->recordEvent(Side::Server, endpointEvent(EndpointEvent::Kind::Connected, QStringLiteral("Connected"), 80));
    m_largestChunk = largestChunk;
    // A fixed seed gives the same sizes and contents on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    qint64 nextLook = 0;
    bool newNeedleSent = false;
    while (m_sent.size() < traffic) {
        // Sizes run from 64 to largestChunk - 1, for example 64 to 1023 for 1 KiB. largestChunk
        // has to be above 64, or the remainder would be taken by zero. The lower bound leaves room
        // for either needle: the later one ends at byte 8 + 19 = 27.
        QByteArray chunk = trafficChunk(random, 64 + qint64(random() % quint32(largestChunk - 64)));
        if (m_sent.isEmpty())
            chunk.replace(0, qsizetype(strlen(kOldNeedle)), kOldNeedle);
        // With 12 MiB of traffic and a 4 MiB budget, this is the first chunk that starts beyond 11
        // MiB. The needle replaces as many bytes as it has, so the chunk keeps its size.
        if (!newNeedleSent && m_sent.size() > traffic - budget / 4) {
            chunk.replace(8, qsizetype(strlen(kNewNeedle)), kNewNeedle);
            newNeedleSent = true;
        }
        m_recorder->recordReceived(Side::Client, chunk);
        m_recorder->recordSent(Side::Server, chunk);
        m_sent += chunk;
        // Looks at once and then about every half segment, so the limit is checked all along the
        // way and not just at the end.
        if (m_sent.size() >= nextLook) {
            QCoreApplication::processEvents();
            // Counts whole segments, however full they are, which is why the limit below leaves
            // two segments of slack.
            const qint64 live = qint64(m_store->segmentFiles().liveSegments()) * m_store->segmentBytes();
            if (budget > 0)
                QVERIFY2(live <= budget + 2 * m_store->segmentBytes(), qPrintable(QString::number(live)));
            nextLook = m_sent.size() + m_store->segmentBytes() / 2;
        }
    }
    // Without the needle in the traffic, the tests that look for it later would fail for the wrong
    // reason.
    QVERIFY(newNeedleSent);
    // Lets events still queued be handled before a test looks at the result.
    QCoreApplication::processEvents();
}

void RecordingBudgetTest::recordingKeepsTheNewest_data()
{
    QTest::addColumn<qint64>("budget");
    QTest::addColumn<qint64>("largestChunk");
    // The rows change how many records share a budget: chunks up to 1 KiB average about 540 bytes,
    // so 16 MiB makes some thirty thousand of them each way, while chunks up to 300 KiB make
    // little more than a hundred.
    QTest::newRow("4 MiB, chunks up to 16 KiB") << 4 * kMiB << qint64(16 * 1024);
    QTest::newRow("5 MiB, chunks up to 300 KiB") << 5 * kMiB << qint64(300 * 1024);
    QTest::newRow("4 MiB, chunks up to 1 KiB") << 4 * kMiB << qint64(1024);
}

void RecordingBudgetTest::recordingKeepsTheNewest()
{
    QFETCH(qint64, budget);
    QFETCH(qint64, largestChunk);
    relay(budget, 16 * kMiB, largestChunk);
    const session::Recording &recording = *m_recorder;
    QVERIFY(recording.droppedChunks() > 0);
    // The dropped chunks still count in chunks().size(), so droppedChunks() is also the index of
    // the first chunk kept. Being below the size means that something is left.
    QVERIFY(recording.droppedChunks() < recording.chunks().size());
    const quint32 client = recording.connections().at(0).id;
    const quint32 server = recording.connections().at(1).id;
    // Each stream is its tail, byte for byte, and starts where the dropped bytes end.
    for (const auto &[connection, direction] : {std::pair(client, Direction::ClientToRelay),
                                                std::pair(server, Direction::RelayToServer)}) {
        // An offset from the stream's true beginning: if 16 MiB were sent and the start is at 12.5
        // MiB, the tail written out must be 3.5 MiB long.
        const qint64 start = recording.keptStreamStart(connection, direction);
        QVERIFY(start > 0);
        QVERIFY(qint64(m_sent.size()) - start <= budget);
        QBuffer out;
        QVERIFY(out.open(QIODevice::WriteOnly));
        QVERIFY(TranscriptModel::writeStream(recording, connection, direction, out));
        // The length is compared before the contents, so a tail cut at the wrong place is reported
        // with both sizes.
        QCOMPARE(out.data().size(), m_sent.size() - start);
        QVERIFY(out.data() == m_sent.mid(start));
    }
    // Both directions shared the spans: what was dropped is both streams' beginning.
    QCOMPARE(recording.droppedBytes(), 2 * recording.keptStreamStart(client, Direction::ClientToRelay));
    QVERIFY(recording.droppedUntil() > 0);
    // The chunks' records went with their bytes, and so did the disk space.
    QTRY_VERIFY_WITH_TIMEOUT(m_store->segmentFiles().allocatedBytes()
                                 <= budget + m_store->segmentBytes() + m_largestChunk,
                             10000);
}

void RecordingBudgetTest::transcriptMarksTheDroppedSpan()
{
    relay(4 * kMiB, 12 * kMiB, 16 * 1024);
    TranscriptModel model(*m_recorder);
    // -1 means that no marker was met yet; the comparison in the loop fails on a second one.
    qint64 marker = -1;
    for (qint64 e = 0; e < model.entryCount(); ++e) {
        if (model.isDroppedMarker(e)) {
            QCOMPARE(marker, qint64(-1)); // one marker, however many drops
            marker = e;
        }
    }
    // After the two events that came before the traffic, where the dropped chunks were.
    QCOMPARE(marker, qint64(2));
    QVERIFY(model.isEvent(0) && !model.isDroppedMarker(0));
    QVERIFY(!model.isEvent(marker + 1));
    QCOMPARE(model.rowCount(marker), qint64(1));
    const Row row = model.row(marker, 0);
    QCOMPARE(row.kind, Row::Kind::Event);
    // The amount named is the recorder's own count, which takes in both directions.
    QCOMPARE(row.text, QStringLiteral("** ") + DiskBudget::droppedText(m_recorder->droppedBytes()));
    QVERIFY(row.text.endsWith(QStringLiteral(" of older traffic dropped")));
    // The first chunk shown is the first one kept.
    QCOMPARE(model.chunkIndex(marker + 1), qint64(m_recorder->droppedChunks()));

    // A model that follows the recording meanwhile keeps one marker and moves it on.
    const size_t droppedBefore = m_recorder->droppedChunks();
    std::mt19937 random(99);
    // 400 chunks of 16 KiB are 6.25 MiB, more than the whole budget, so further drops are certain.
    for (int i = 0; i < 400; ++i) {
        const QByteArray chunk = trafficChunk(random, 16 * 1024);
        m_recorder->recordReceived(Side::Client, chunk);
        m_recorder->recordSent(Side::Server, chunk);
        // The model catches up every 256 KiB of traffic, so it takes in drops between additions
        // and not all in one go.
        if (i % 16 == 0) {
            QCoreApplication::processEvents();
            followDrops(model);
        }
    }
    // The last catch-up in the loop is at i = 384; this one takes in the 15 chunks after it.
    QCoreApplication::processEvents();
    followDrops(model);
    QVERIFY(m_recorder->droppedChunks() > droppedBefore);
    QCOMPARE(model.isDroppedMarker(2), true);
    QCOMPARE(model.chunkIndex(3), qint64(m_recorder->droppedChunks()));
    qint64 markers = 0;
    for (qint64 e = 0; e < model.entryCount(); ++e)
        markers += model.isDroppedMarker(e) ? 1 : 0;
    QCOMPARE(markers, qint64(1));
    // Two events and the marker make 3, and each chunk kept is one entry.
    QCOMPARE(model.entryCount(), qint64(3 + m_recorder->chunks().size() - m_recorder->droppedChunks()));
}

void RecordingBudgetTest::findSearchesWhatStays()
{
    relay(4 * kMiB, 12 * kMiB, 16 * 1024);
    TranscriptModel model(*m_recorder);
    TranscriptSearch old(model, SearchPattern::text(QString::fromLatin1(kOldNeedle), true), true, 0, 0);
    QCOMPARE(runToEnd(old), TranscriptSearch::State::NotFound);
    TranscriptSearch recent(model, SearchPattern::text(QString::fromLatin1(kNewNeedle), true), true, 0, 0);
    QCOMPARE(runToEnd(recent), TranscriptSearch::State::Found);
    // Matches are placed by their offset in the full stream, with the dropped bytes counted, so
    // they equal the needle's index in m_sent.
    const qint64 at = m_sent.indexOf(kNewNeedle);
    QCOMPARE(recent.match().from, at);
    QCOMPARE(recent.match().to, at + qint64(strlen(kNewNeedle)));
    // droppedChunks() serves as the index of the first chunk kept, whose time the note must name.
    const session::ChunkRecord firstKept = m_recorder->chunks()[m_recorder->droppedChunks()];
    QCOMPARE(model.droppedNote(), QStringLiteral("Searched from %1; older traffic was dropped")
                                      .arg(TranscriptModel::timeText(firstKept.time)));
    // The marker line is searched as an event line is.
    SearchPattern marker = SearchPattern::text(QStringLiteral("older traffic dropped"), true);
    // Has to be set before the search is made with this pattern, as the match expected here lies
    // on an event line.
    marker.inEvents = true;
    TranscriptSearch inEvents(model, marker, true, 0, 0);
    QCOMPARE(runToEnd(inEvents), TranscriptSearch::State::Found);
    QVERIFY(inEvents.matchIsEvent());
    QVERIFY(model.isDroppedMarker(inEvents.matchEntry()));
}

void RecordingBudgetTest::saveWritesTheMarkedLine()
{
    relay(4 * kMiB, 12 * kMiB, 16 * 1024);
    TranscriptModel view(*m_recorder);
    const QString path = m_dir->filePath(QStringLiteral("conversation.txt"));
    TranscriptWriter writer(*m_recorder, view, ViewMode::Text, path);
    while (writer.step(5) == TranscriptWriter::State::Running) {
    }
    QCOMPARE(writer.state(), TranscriptWriter::State::Done);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    const QList<QByteArray> lines = text.split('\n');
    QVERIFY(lines.size() > 4);
    QVERIFY(lines.at(0).startsWith("** "));
    QVERIFY(lines.at(1).startsWith("** "));
    QCOMPARE(QString::fromUtf8(lines.at(2)), QStringLiteral("** ") + DiskBudget::droppedText(m_recorder->droppedBytes()));
    // The line after the marker is client traffic: a received chunk and its forwarded copy share a
    // span, so they are dropped together and the tail starts with a received one.
    QVERIFY(lines.at(3).startsWith(">> "));
    QVERIFY(!text.contains(kOldNeedle));
    QVERIFY(text.contains(kNewNeedle));
    // However many drops there were, the file names them in a single line.
    QCOMPARE(text.count("of older traffic dropped"), qsizetype(1));
}

void RecordingBudgetTest::clearForgetsWhatWasDropped()
{
    relay(4 * kMiB, 8 * kMiB, 16 * 1024);
    // Makes sure that there is something to forget; otherwise the zeros below would prove nothing.
    QVERIFY(m_recorder->droppedChunks() > 0);
    m_recorder->clear();
    QCOMPARE(m_recorder->droppedChunks(), size_t(0));
    QCOMPARE(m_recorder->droppedBytes(), qint64(0));
    // Built after the clearing, so it sees just what the recorder still tells.
    TranscriptModel model(*m_recorder);
    for (qint64 e = 0; e < model.entryCount(); ++e)
        QVERIFY(!model.isDroppedMarker(e));
    QVERIFY(model.droppedNote().isEmpty());
    // Everything let go of: the files give their space back.
    QTRY_COMPARE_WITH_TIMEOUT(m_store->segmentFiles().liveSegments(), 0, 10000);
}

// Runs with a QCoreApplication, so the test has an event loop but needs no display.
QTEST_GUILESS_MAIN(RecordingBudgetTest)
#include "tst_recordingbudget.moc"
