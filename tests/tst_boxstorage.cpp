// The window's traffic boxes kept in files: every byte of a load larger than the cache still
// readable through the boxes, and a disk that fills up while the relay goes on forwarding.
#include "support/HttpPeers.h"
#include "support/LoopbackPeers.h"
#include "support/WindowFixture.h"
#include "session/SessionRecorder.h"
#include "store/ChunkStore.h"
#include "store/DiskBudget.h"
#include "store/SegmentFiles.h"
#include "store/StorageFolder.h"
#include "support/TreeSnapshot.h"

#include <QAccessible>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QGuiApplication>
#include <QMimeData>
#include <QScopeGuard>


#include <sys/mount.h>

namespace {

constexpr qint64 kMiB = 1024 * 1024;


// Read run by run, as the view and the benchmark read a box, never as one flat copy.
QByteArray hashOf(const TextBoxModel &box)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (qint64 at = 0; at < box.size();) {
        const QByteArray run = box.contiguousAt(at);
        if (run.isEmpty())
            break;
        hash.addData(run);
        at += run.size();
    }
    return hash.result();
}

QByteArray hashOf(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

qint64 bytesInFiles(const ChunkStore &store)
{
    return store.segmentFiles().writtenBytes();
}

// The window relaying in link mode between a real client and a real server, both boxes
// emptied so that each holds only the traffic.
struct LinkedWindow
{
    explicit LinkedWindow(const QString &boxStorageParent = QString())
        : f(boxStorageParent)
    {
        f.control<ValueCheckBox>("chkLogToFile")->setValue(0);
        f.click("cmdClearAll");
    }
    bool connect()
    {
        const quint16 port = f.relayInLinkMode(server.portText());
        client.connectTo(port);
        return QTest::qWaitFor([&] { return f.sckClient()->State() == sckConnected && server.lastIsOpen()
                                         && f.sckConnectToServer()->State() == sckConnected; },
                               10000);
    }

    WindowFixture f;
    PeerServer server;
    PeerClient client;
};

} // namespace

class tst_BoxStorage final : public QObject
{
    Q_OBJECT

private slots:
    void boxesHoldEveryByteOfALoadLargerThanTheCache();
    void fullDiskStopsTheBoxesButNotTheRelay();
    void startLeavesWhatOthersLeftAndShowsNothingOfItsOwn();
    void noFolderForTheBoxesKeepsThemInMemory();
    void diskBudgetDefaultsToAQuarterOfTheFreeSpace();
    void diskBudgetDropsTheOldestTrafficAndSaysSo();
    void descriptorsGoBackAfterClearAll();
};

void tst_BoxStorage::boxesHoldEveryByteOfALoadLargerThanTheCache()
{
    LinkedWindow w;
    ChunkStore *store = w.f.window->boxStore();
    QVERIFY(store);
    QVERIFY(store->folderPath().startsWith(QDir::tempPath()));
    // A cache of one block: everything but the newest chunks is read back from the files.
    store->setCacheLimit(1);
    QVERIFY(w.connect());

    const QByteArray fromClient = randomBytes(24 * kMiB, 1);
    const QByteArray fromServer = randomBytes(20 * kMiB + 7, 2);
    w.client.socket.write(fromClient);
    w.server.last()->write(fromServer);
    QTRY_COMPARE_WITH_TIMEOUT(w.server.received.back().size(), fromClient.size(), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(w.client.received.size(), fromServer.size(), 60000);
    QCOMPARE(hashOf(w.server.received.back()), hashOf(fromClient));
    QCOMPARE(hashOf(w.client.received), hashOf(fromServer));

    const std::pair<const char *, const QByteArray *> boxes[] = {
        {"txtClientReturn", &fromClient}, {"txtSendToServer", &fromClient},
        {"txtServerReturn", &fromServer}, {"txtSendToClient", &fromServer}};
    for (const auto &[name, sent] : boxes) {
        const TextBoxModel *box = w.f.box(name);
        QCOMPARE(box->store(), store);
        QCOMPARE(box->size(), qint64(sent->size()));
        QVERIFY2(hashOf(*box) == hashOf(*sent), name);
        QCOMPARE(box->mid(12345, 3 * kMiB), sent->mid(12345, 3 * kMiB));
    }
    // Each chunk was written once for the two boxes that show it and the recorded conversation
    // (the last ones may still be on their way to the files), and the cache kept its bound.
    QTRY_COMPARE(bytesInFiles(*store), qint64(fromClient.size() + fromServer.size()));
    // The conversation reads every leg back from the same files, and holds none of it itself.
    const session::SessionRecorder &recorder = w.f.window->recorder();
    QCryptographicHash legs[session::kDirectionCount] = {
        QCryptographicHash(QCryptographicHash::Sha256), QCryptographicHash(QCryptographicHash::Sha256),
        QCryptographicHash(QCryptographicHash::Sha256), QCryptographicHash(QCryptographicHash::Sha256)};
    for (const session::ChunkRecord &chunk : recorder.chunks()) {
        QVERIFY(!chunk.inMemory);
        legs[chunk.direction].addData(recorder.bytesOf(chunk));
    }
    QCOMPARE(legs[int(session::Direction::ClientToRelay)].result(), hashOf(fromClient));
    QCOMPARE(legs[int(session::Direction::RelayToServer)].result(), hashOf(fromClient));
    QCOMPARE(legs[int(session::Direction::ServerToRelay)].result(), hashOf(fromServer));
    QCOMPARE(legs[int(session::Direction::RelayToClient)].result(), hashOf(fromServer));
    QVERIFY(store->cachedBytes() <= std::max<qint64>(store->cacheLimit(), kMiB));

    // The start of a box, long out of memory, through what assistive technology and the
    // clipboard see.
    TextBoxView *view = w.f.control<TextBoxView>("txtClientReturn");
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(view);
    QVERIFY(accessible && accessible->textInterface());
    QCOMPARE(accessible->textInterface()->text(0, 64), QString::fromUtf8(fromClient.left(64)));
    view->model()->setSelection(100, 100 + 2 * kMiB);
    view->copy();
    const QMimeData *copied = QGuiApplication::clipboard()->mimeData();
    QVERIFY(copied);
    QCOMPARE(copied->data(QLatin1String(TextBoxView::kBytesMimeType)), fromClient.mid(100, 2 * kMiB));

    // Editing over the files: a cut of old bytes, typing, and undo back to what arrived.
    view->model()->setSelection(1000, 1000 + 3 * kMiB);
    view->deleteSelection();
    QByteArray edited = fromClient;
    edited.remove(1000, 3 * kMiB);
    QVERIFY(hashOf(*view->model()) == hashOf(edited));
    view->model()->setSelStart(5);
    QTest::keyClicks(view, QStringLiteral("typed"));
    edited.insert(5, "typed");
    QCOMPARE(view->model()->mid(0, 4096), edited.left(4096));
    QVERIFY(view->isUndoAvailable());
    while (view->isUndoAvailable())
        view->undo();
    QVERIFY(hashOf(*view->model()) == hashOf(fromClient));

    QVERIFY(w.f.window->storageNote().isEmpty());
    QVERIFY(w.f.window->reportedErrors().isEmpty());
}

void tst_BoxStorage::fullDiskStopsTheBoxesButNotTheRelay()
{
    // A real file system of 2 MiB as the boxes' storage, and more traffic than fits.
    QTemporaryDir mountPoint;
    QVERIFY(mountPoint.isValid());
    const QByteArray mountPath = QFile::encodeName(mountPoint.path());
    if (::mount("tmpfs", mountPath.constData(), "tmpfs", 0, "size=2m,mode=0700") != 0)
        QSKIP("cannot mount a small file system for the boxes here (needs the administrator)");
    const auto unmount = qScopeGuard([&] { ::umount2(mountPath.constData(), MNT_DETACH); });
    const QByteArray fromClient = randomBytes(6 * kMiB, 3);
    const QByteArray fromServer = randomBytes(5 * kMiB, 4);
    {
        LinkedWindow w(mountPoint.path());
        w.f.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.f.window.get()));
        QVERIFY(w.f.window->boxStore());
        QVERIFY(w.f.window->boxStore()->folderPath().startsWith(mountPoint.path()));
        // The disk is smaller than the smallest disk budget, which counts what waits to be
        // written as if it were on disk: while the writer is behind, the budget could drop the
        // oldest traffic before the writer finds the disk full. This is about the full disk.
        w.f.window->boxStore()->setBudget(0);
        QVERIFY(w.connect());
        w.client.socket.write(fromClient);
        w.server.last()->write(fromServer);
        QTRY_COMPARE_WITH_TIMEOUT(w.server.received.back().size(), fromClient.size(), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(w.client.received.size(), fromServer.size(), 60000);
        // Nothing on the wire was lost.
        QVERIFY(w.server.received.back() == fromClient);
        QVERIFY(w.client.received == fromServer);

        // The user is told in plain words, without a dialog that waits.
        const QString note = w.f.window->storageNote();
        QVERIFY2(note.contains(QLatin1String("the disk is full")), qPrintable(note));
        QVERIFY2(note.contains(QLatin1String("relay goes on forwarding")), qPrintable(note));
        QVERIFY(w.f.control<QWidget>("statusStorageNote")->isVisible());
        QVERIFY(w.f.window->reportedErrors().isEmpty());

        // The boxes stopped growing: each holds the start of its stream, exactly.
        const std::pair<const char *, const QByteArray *> boxes[] = {
            {"txtClientReturn", &fromClient}, {"txtSendToServer", &fromClient},
            {"txtServerReturn", &fromServer}, {"txtSendToClient", &fromServer}};
        qint64 held = 0;
        for (const auto &[name, sent] : boxes) {
            const TextBoxModel *box = w.f.box(name);
            QVERIFY2(box->size() < sent->size(), name);
            QCOMPARE(box->size() + box->refusedBytes(), qint64(sent->size()));
            QVERIFY2(box->text() == sent->left(box->size()), name);
            held += box->size();
        }
        QVERIFY(held > 0);

        // The recording stopped as well: on each side, what it holds and what its events say it
        // did not keep make up all the traffic of that side.
        QVERIFY2(note.contains(QLatin1String("the recording")), qPrintable(note));
        const session::SessionRecorder &recorder = w.f.window->recorder();
        const auto accounted = [&recorder](session::Side side) {
            qint64 total = 0;
            for (const session::ChunkRecord &chunk : recorder.chunks())
                total += session::sideOf(chunk.dir()) == side ? chunk.size() : 0;
            for (const session::EventRecord &event : recorder.events()) {
                if (event.kind == session::EventKind::BytesNotKept && event.side == side
                    && event.text.endsWith(QLatin1String(" bytes not kept: the disk is full")))
                    total += event.text.section(u' ', 0, 0).toLongLong();
            }
            return total;
        };
        const qint64 eachSide = fromClient.size() + fromServer.size();
        QTRY_COMPARE(accounted(session::Side::Client), eachSide);
        QTRY_COMPARE(accounted(session::Side::Server), eachSide);
        for (const session::ChunkRecord &chunk : recorder.chunks())
            QVERIFY(!chunk.inMemory);

        // Clear All gives the space back, and the boxes take traffic again.
        w.f.click("cmdClearAll");
        const QByteArray after("after the disk was full");
        w.client.socket.write(after);
        QTRY_COMPARE(w.server.received.back().size(), fromClient.size() + after.size());
        QVERIFY(w.server.received.back().endsWith(after));

        // Once the conversation is cleared too, the disk has room: the store takes traffic again
        // and the status line shows the counters in place of the note.
        w.f.window->recorder().clear();
        QTRY_VERIFY(w.f.window->storageNote().isEmpty());
        QVERIFY(!w.f.window->boxStore()->hasFailed());
        QVERIFY(w.f.control<QWidget>("statusCounters")->isVisible());
        const QByteArray kept("kept again");
        w.client.socket.write(kept);
        QTRY_VERIFY(w.f.box("txtClientReturn")->text().endsWith(kept));
        QTRY_VERIFY(w.f.box("txtSendToServer")->text().endsWith(kept));
        QTRY_VERIFY(!recorder.chunks().empty());
        QCOMPARE(recorder.bytesOf(recorder.chunks()[0]), kept);
    }
    // The window's folder went with it, on the full file system too.
    QCOMPARE(QDir(mountPoint.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void tst_BoxStorage::startLeavesWhatOthersLeftAndShowsNothingOfItsOwn()
{
    // What a run that crashed would have left, named as this program once named its folders:
    // not this run's to remove, so it stays as it is. The window's own files have no name.
    QTemporaryDir parent;
    const QString left = QDir(parent.path()).filePath(QLatin1String(StorageFolder::kPrefix) + QStringLiteral("999999-crashed"));
    QVERIFY(QDir().mkpath(left));
    for (const char *name : {"owner.lock", "segment-1"}) {
        QFile file(QDir(left).filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("left behind");
    }
    const QStringList before = treeSnapshot(parent.path());
    {
        WindowFixture f(parent.path());
        QVERIFY(f.window->boxStore());
        QCOMPARE(f.window->boxStore()->folderPath(), parent.path());
        f.box("txtClientReturn")->append(QByteArray(5000, 'x'));
        QTRY_COMPARE(bytesInFiles(*f.window->boxStore()), qint64(5000));
        QCOMPARE(treeSnapshot(parent.path()), before);
    }
    QCOMPARE(treeSnapshot(parent.path()), before);
}

void tst_BoxStorage::diskBudgetDefaultsToAQuarterOfTheFreeSpace()
{
    QTemporaryDir parent;
    const qint64 freeBefore = DiskBudget::freeBytesOf(parent.path());
    WindowFixture f(parent.path());
    QVERIFY(f.window->boxStore());
    const qint64 freeAfter = DiskBudget::freeBytesOf(parent.path());
    // Others write to the same disk meanwhile: the budget lies between the two readings.
    const qint64 budget = f.window->diskBudget();
    const qint64 low = DiskBudget::defaultFor(std::min(freeBefore, freeAfter));
    const qint64 high = DiskBudget::defaultFor(std::max(freeBefore, freeAfter));
    QVERIFY2(budget >= low - (64 << 20) && budget <= high + (64 << 20),
             qPrintable(QStringLiteral("%1 not within %2 .. %3").arg(budget).arg(low).arg(high)));
    QVERIFY(budget <= DiskBudget::kLargestDefault);
}

void tst_BoxStorage::diskBudgetDropsTheOldestTrafficAndSaysSo()
{
    QTemporaryDir parent;
    WindowFixture f(parent.path());
    f.window->setDiskBudget(qint64(4) << 20);
    QCOMPARE(f.window->diskBudget(), qint64(4) << 20);
    TextBoxModel *box = f.box("txtClientReturn");
    QByteArray sent;
    for (int i = 0; i < 12 * 16; ++i) {
        const QByteArray chunk = QByteArray::number(i).rightJustified(8, '0').repeated(8 * 1024);
        box->append(chunk);
        sent += chunk;
    }
    QTRY_VERIFY(box->droppedBytes() > 0);
    QCOMPARE(box->droppedBytes() + box->size(), qint64(sent.size()));
    QVERIFY(box->text() == sent.right(box->size()));
    const QString dropped = DiskBudget::droppedText(f.window->boxStore()->droppedBytes());
    QTRY_COMPARE(f.window->storageNote(), QStringLiteral("Disk budget 4.0 MiB: %1 (click to change)").arg(dropped));
    QTRY_COMPARE(f.control<TextBoxView>("txtClientReturn")->droppedMarkerText(), DiskBudget::droppedText(box->droppedBytes()));
    // Off: nothing more is dropped.
    f.window->setDiskBudget(0);
    const qint64 droppedBefore = box->droppedBytes();
    for (int i = 0; i < 64; ++i)
        box->append(QByteArray(64 * 1024, 'z'));
    QCoreApplication::processEvents();
    QCOMPARE(box->droppedBytes(), droppedBefore);
    QTRY_VERIFY(f.window->storageNote().startsWith(QStringLiteral("Disk budget off: ")));
}

void tst_BoxStorage::noFolderForTheBoxesKeepsThemInMemory()
{
    QTemporaryDir parent;
    const QString missing = QDir(parent.path()).filePath(QStringLiteral("gone"));
    LinkedWindow w(missing);
    QVERIFY(!w.f.window->boxStore());
    const QString note = w.f.window->storageNote();
    QVERIFY2(note.contains(missing) && note.contains(QLatin1String("in memory")), qPrintable(note));
    QVERIFY(w.connect());
    const QByteArray chunk = randomBytes(300 * 1024, 5);
    w.client.socket.write(chunk);
    QTRY_COMPARE(w.server.received.back().size(), chunk.size());
    QCOMPARE(w.server.received.back(), chunk);
    QTRY_COMPARE(w.f.box("txtClientReturn")->size(), qint64(chunk.size()));
    QCOMPARE(w.f.box("txtSendToServer")->text(), chunk);
    QCOMPARE(w.f.box("txtClientReturn")->store(), nullptr);
}

void tst_BoxStorage::descriptorsGoBackAfterClearAll()
{
    // However much was relayed, the boxes keep a file or two open while they hold it, and
    // none once Clear All and the conversation's Clear let it go. (The wake-up descriptors of
    // threads that start meanwhile are not the traffic's.)
    const auto openDescriptors = [] {
        const QDir fds(QStringLiteral("/proc/self/fd"));
        int count = 0;
        for (const QString &name : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
            count += QFile::symLinkTarget(fds.filePath(name)).contains(QLatin1String("anon_inode:")) ? 0 : 1;
        return count;
    };
    LinkedWindow w;
    ChunkStore *store = w.f.window->boxStore();
    QVERIFY(store);
    QVERIFY(w.connect());
    QTRY_COMPARE(store->segmentFiles().openFiles(), 0);
    const int before = openDescriptors();
    const QByteArray fromClient = randomBytes(40 * kMiB, 6);
    const QByteArray fromServer = randomBytes(40 * kMiB, 7);
    w.client.socket.write(fromClient);
    w.server.last()->write(fromServer);
    QTRY_COMPARE_WITH_TIMEOUT(w.server.received.back().size(), fromClient.size(), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(w.client.received.size(), fromServer.size(), 60000);
    QTRY_COMPARE(bytesInFiles(*store), qint64(fromClient.size() + fromServer.size()));
    QVERIFY(openDescriptors() <= before + 2);
    QCOMPARE(store->segmentFiles().openFiles(), 1);

    w.f.click("cmdClearAll");
    w.f.window->recorder().clear();
    store->dropUnusedBlocks();
    QTRY_COMPARE(store->segmentFiles().openFiles(), 0);
    QTRY_VERIFY(openDescriptors() <= before);
    QCOMPARE(store->segmentFiles().liveSegments(), 0);
}

QTEST_MAIN(tst_BoxStorage)
#include "tst_boxstorage.moc"
