// The real program and the temporary folder it shares with others: what others put there
// (folders named as this program's, links into a victim's folder, another user's folder, a
// link swapped in while it starts) is never touched, and a kill in the middle of a transfer
// leaves nothing of the program's behind.
#include "support/HttpPeers.h"
#include "support/RelayProcess.h"
#include "support/TreeSnapshot.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Everything planted below bears this prefix, so that it looks like one of the program's own
// folders and is a candidate for any clearing up it might do.
const QString kPrefix = QStringLiteral("tcp-passthrough-boxes-");

// Creates missing parent folders as well, so a path such as "4-DDDDDD/sub/segment-1" plants a
// whole tree. A failed check returns from this helper only; the calling test runs on, already
// marked as failed.
void makeFile(const QString &path, const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QVERIFY(writeFile(path, bytes));
}

// Flips name between a folder that holds a file and a link to target, as fast as it can,
// until it is stopped; it leaves the folder.
class LinkSwapper
{
public:
    // The names are encoded once here so that the loop has nothing to do but system calls. The
    // thread starts inside the initializer list, when all the other members are ready.
    LinkSwapper(QString name, QString target)
        : m_name(QFile::encodeName(name))
        , m_aside(QFile::encodeName(name + QStringLiteral(".aside")))
        , m_target(QFile::encodeName(target))
        , m_thread([this] { run(); })
    {
    }
    ~LinkSwapper() { stop(); }
    // May be called twice, by the test and again by the destructor: the second call finds nothing
    // to join. The flag is read only between rounds, so a round under way first puts the folder
    // back.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int swaps() const { return m_swaps; }

private:
    void run()
    {
        while (!m_stop) {
            // One round moves the folder aside, puts the link in its place, removes the link and
            // moves the folder back. Both names lie in the same parent, so the moves are plain
            // renames and the folder's content is never copied. Between the steps the name is
            // missing for a moment.
            if (::rename(m_name.constData(), m_aside.constData()) == 0 && ::symlink(m_target.constData(), m_name.constData()) == 0) {
                ::unlink(m_name.constData());
                ::rename(m_aside.constData(), m_name.constData());
                // Counts only rounds in which the link really stood under the name.
                ++m_swaps;
            }
        }
    }

    const QByteArray m_name;
    const QByteArray m_aside;
    const QByteArray m_target;
    // Written by one thread and read by the other while the loop runs, hence atomic.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_swaps{0};
    // Must stay the last member: run() uses all those above as soon as the thread is constructed.
    std::thread m_thread;
};

} // namespace

class tst_StorageSafety final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void plantedEntriesAreNeverTouched_data();
    void plantedEntriesAreNeverTouched();
    void killMidTransferLeavesNothingBehind();
    void descriptorLimitIsRaisedToTheHardLimit();

private:
    // Relays a download of size bytes through the program with curl; true when it arrived whole.
    bool download(quint16 port, const QString &target);

    QString m_curl;
    // Declared before the server so that it is destroyed after it: the folder is not removed while
    // the server still serves from it.
    QTemporaryDir m_site;
    HttpServerProcess m_server;
    QByteArray m_content;
};

// A failure here keeps the tests from running, as all of them need the server. The content is 64
// MiB, large enough for the kill test to catch a transfer under way.
void tst_StorageSafety::initTestCase()
{
    m_curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (m_curl.isEmpty())
        QFAIL("curl is needed; scripts/setup.sh installs it");
    m_content = randomBytes(64 << 20, 25);
    QVERIFY(writeFile(m_site.filePath(QStringLiteral("big.bin")), m_content));
    QVERIFY2(m_server.start(m_site.path()), "python3 -m http.server did not start");
}

bool tst_StorageSafety::download(quint16 port, const QString &target)
{
    QProcess curl;
    // --fail turns an HTTP error into a non-zero exit code instead of saving the error page. Curl
    // gives up by itself after 120 seconds, before the 150 seconds waited below run out, so a
    // stalled relay ends in curl's own error.
    curl.start(m_curl, {QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--fail"),
                        QStringLiteral("--max-time"), QStringLiteral("120"), QStringLiteral("--output"), target,
                        QStringLiteral("http://127.0.0.1:%1/big.bin").arg(port)});
    if (!curl.waitForStarted() || !curl.waitForFinished(150000) || curl.exitCode() != 0)
        return false;
    // The exit code alone would not show altered bytes, so the file is compared with what the
    // server was given.
    QFile file(target);
    return file.open(QIODevice::ReadOnly) && file.readAll() == m_content;
}

void tst_StorageSafety::plantedEntriesAreNeverTouched_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("folder a crashed run left") << QStringLiteral("crashed");
    QTest::newRow("link named as the program's folders") << QStringLiteral("link");
    QTest::newRow("link inside such a folder") << QStringLiteral("inner link");
    QTest::newRow("another user's folder") << QStringLiteral("other user");
    QTest::newRow("link swapped in while it starts") << QStringLiteral("racing");
}

void tst_StorageSafety::plantedEntriesAreNeverTouched()
{
    QFETCH(QString, kind);
    QTemporaryDir temporary;
    QTemporaryDir victim;
    QTemporaryDir output;
    // Gives the victim's folder something to lose: a single file removed or changed through a
    // planted link shows up in the snapshot.
    for (int i = 0; i < 20; ++i)
        makeFile(victim.filePath(QStringLiteral("keep-%1").arg(i)), "the victim's " + QByteArray::number(i));
    const QDir top(temporary.path());
    if (kind == QLatin1String("crashed")) {
        // As this program once left them: a lock file nobody holds, and a segment.
        makeFile(top.filePath(kPrefix + QStringLiteral("999999-abcdef/owner.lock")), "999999\n");
        makeFile(top.filePath(kPrefix + QStringLiteral("999999-abcdef/segment-1")), "old traffic");
    } else if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(victim.path(), top.filePath(kPrefix + QStringLiteral("1-AAAAAA"))));
    } else if (kind == QLatin1String("inner link")) {
        makeFile(top.filePath(kPrefix + QStringLiteral("2-BBBBBB/owner.lock")), "2\n");
        QVERIFY(QFile::link(victim.path(), top.filePath(kPrefix + QStringLiteral("2-BBBBBB/segment-1"))));
    } else if (kind == QLatin1String("other user")) {
        // The entry lies in storage that a later lookup may overwrite, so its ids are used below
        // before any other lookup is made.
        const passwd *nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || !nobody)
            QSKIP("giving a folder to another user needs the administrator and the user nobody");
        const QString folder = top.filePath(kPrefix + QStringLiteral("3-CCCCCC"));
        makeFile(folder + QStringLiteral("/segment-1"), "nobody's");
        makeFile(folder + QStringLiteral("/owner.lock"), "3\n");
        // The files change hands as well as the folder, so that nothing in it belongs to the user
        // running the test.
        for (const QString &path : {folder + QStringLiteral("/segment-1"), folder + QStringLiteral("/owner.lock"), folder})
            QCOMPARE(::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    } else {
        // The remaining kind, "racing": sub is an ordinary folder for now, and the swapper
        // exchanges it for a link later.
        makeFile(top.filePath(kPrefix + QStringLiteral("4-DDDDDD/owner.lock")), "4\n");
        makeFile(top.filePath(kPrefix + QStringLiteral("4-DDDDDD/sub/segment-1")), "swapped");
    }
    // Both snapshots are taken after planting, but before the swapper and the program start.
    // Later, this one could catch the link or the folder moved aside.
    const QStringList before = treeSnapshot(temporary.path());
    const QStringList victimBefore = treeSnapshot(victim.path());

    // Declared after the temporary folders, so that on an early return its thread is stopped
    // before they are removed.
    std::unique_ptr<LinkSwapper> swapper;
    // Runs before the program is started, so that the exchange is already going on while the
    // program looks through the folder.
    if (kind == QLatin1String("racing"))
        swapper = std::make_unique<LinkSwapper>(top.filePath(kPrefix + QStringLiteral("4-DDDDDD/sub")), victim.path());
    RelayProcess relay(temporary.path());
    QVERIFY(relay.start(m_server.portText(), {QStringLiteral("--no-log")}));
    // The download goes to a third folder, so that it does not show up in either of the compared
    // trees.
    QVERIFY(download(relay.listenPort(), output.filePath(QStringLiteral("got"))));
    ::kill(relay.pid(), SIGTERM);
    // The program must be gone before the trees are compared, or its last steps could still change
    // them.
    QVERIFY(relay.process().waitForFinished(10000));
    if (swapper) {
        // Stopping leaves the folder in place, as the first snapshot saw it. Without a single
        // completed swap this row would have proved nothing.
        swapper->stop();
        QVERIFY(swapper->swaps() > 0);
    }
    QCOMPARE(treeSnapshot(victim.path()), victimBefore);
    // Says two things at once: the planted entries are as they were, and the program left nothing
    // of its own after an orderly end.
    QCOMPARE(treeSnapshot(temporary.path()), before);
}

void tst_StorageSafety::killMidTransferLeavesNothingBehind()
{
    QTemporaryDir temporary;
    RelayProcess relay(temporary.path());
    QVERIFY(relay.start(m_server.portText(), {QStringLiteral("--no-log")}));
    QProcess curl;
    // At 16 MiB a second the 64 MiB take about four seconds, which leaves time to look at the
    // program and kill it in mid-transfer.
    curl.start(m_curl, {QStringLiteral("--silent"), QStringLiteral("--limit-rate"), QStringLiteral("16M"),
                        QStringLiteral("--max-time"), QStringLiteral("60"), QStringLiteral("--output"), QStringLiteral("/dev/null"),
                        QStringLiteral("http://127.0.0.1:%1/big.bin").arg(relay.listenPort())});
    QVERIFY(curl.waitForStarted());
    // The boxes' bytes are on the disk, in files the program holds open.
    QTRY_VERIFY_WITH_TIMEOUT(relay.largestOpenFileIn(temporary.path()) > (8 << 20), 30000);
    // Curl still running shows that the transfer is not over, so the kill below really hits the
    // middle of it.
    QCOMPARE(curl.state(), QProcess::Running);
    // More than 8 MiB are in open files in this folder, yet it lists nothing: the files have no
    // name there. Hidden and System are asked for so that dot files and special entries would be
    // seen too.
    QCOMPARE(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList());
    ::kill(relay.pid(), SIGKILL);
    QVERIFY(relay.process().waitForFinished());
    // For a process ended by a signal this is the signal's number, so the program did not end by
    // itself beforehand.
    QCOMPARE(relay.process().exitCode(), int(SIGKILL));
    curl.kill();
    curl.waitForFinished();
    // SIGKILL leaves the program no chance to clean up. Files without a name are released by the
    // system once their last descriptor is closed.
    QCOMPARE(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList());
}

void tst_StorageSafety::descriptorLimitIsRaisedToTheHardLimit()
{
    // Started with a low soft limit, as a desktop hands it down.
    rlimit own{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // With a hard limit of 256 or less, a raised soft limit could not be told from the low one set
    // below.
    if (own.rlim_max <= 256)
        QSKIP("the hard limit of descriptors is too low here to tell");
    rlimit low = own;
    // Only the soft limit is lowered. A lowered hard limit could not be raised again without
    // privileges, neither here nor in the program.
    low.rlim_cur = 256;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
    QTemporaryDir temporary;
    RelayProcess relay(temporary.path());
    const bool started = relay.start(m_server.portText(), {QStringLiteral("--no-log")});
    // The program has inherited the low limit by now. The test's own is restored before the start
    // is checked, so that a failure does not leave the later code with 256 descriptors.
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &own), 0);
    QVERIFY(started);
    QFile limits(QStringLiteral("/proc/%1/limits").arg(relay.pid()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    QByteArray line;
    for (const QByteArray &candidate : limits.readAll().split('\n'))
        if (candidate.startsWith("Max open files"))
            line = candidate.simplified();
    // With a hard limit of 4096 the line becomes "Max open files 4096 4096 files": six fields, the
    // soft limit at index 3 and the hard one at index 4.
    const QList<QByteArray> fields = line.split(' ');
    QCOMPARE(fields.size(), 6);
    // The system writes the word instead of a number when there is no limit.
    const QByteArray hard = own.rlim_max == RLIM_INFINITY ? QByteArray("unlimited") : QByteArray::number(quint64(own.rlim_max));
    // The soft limit began at 256 and must now equal the hard one, which itself has to be
    // unchanged.
    QCOMPARE(fields.at(3), hard);
    QCOMPARE(fields.at(4), hard);
}

QTEST_GUILESS_MAIN(tst_StorageSafety)
#include "tst_storagesafety.moc"
