// The traffic log routine on real files: entry layout, file names by day, and failures that
// must pass silently.
#include "runtime/DateFormats.h"
#include "GeneralFunctions.h"
#include "LogWriter.h"
#include "runtime/WindowRuntime.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <functional>

#include <sys/stat.h>

namespace {

// Gives the stamps in these tests known values. With `next` unset, now() returns `when`, 1 January
// 2000 at 14:05:09, and the British locale puts the day first, so an entry's head reads
// "01/01/2000 14:05:09 ". A test moves time on by assigning to `when`.
class FixedClock final : public QtWindowRuntime
{
public:
    QDateTime now() const override { return next ? next() : when; }
    QLocale locale() const override { return QLocale(QLocale::English, QLocale::UnitedKingdom); }
    QDateTime when = QDateTime(QDate(2000, 1, 1), QTime(14, 5, 9));
    // When set, this replaces `when` altogether. The empty-path tests put a flag in it, which
    // shows whether the routine asked for the time at all.
    std::function<QDateTime()> next;
};

// Gives an empty array both for an empty file and for one that cannot be opened. That is enough
// against a non-empty expected value; where absence itself matters, the tests ask QFile::exists or
// list the folder.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class tst_Log final : public QObject
{
    Q_OBJECT

private slots:
    void entryLayout_data();
    void entryLayout();
    // Qt Test finds the rows of a test by the "_data" ending of its name, so the second test needs
    // a function of its own. Passing on to the first holds both ways of logging to the same
    // layout.
    void entryLayoutThroughTheWriter_data() { entryLayout_data(); }
    void entryLayoutThroughTheWriter();
    void entriesAreAppended();
    void pathNamesTheDayAndDirection();
    void emptyPathCreatesNothing();
    void emptyPathThroughTheWriterStillPassesTheTicket();
    void unwritableFolderFailsSilently();
    void deletedFileIsCreatedAgain();
    void plantedLinkIsNotFollowed_data();
    void plantedLinkIsNotFollowed();
    void fullDiskIsReported();
    void newFileHasTheDefaultPermissions_data();
    void newFileHasTheDefaultPermissions();
    void writerKeepsTheOrderAndReportsEachEntry();
    void smallEntriesAreWrittenAtOnceOnlyWhileTheLogIsQuiet_data();
    void smallEntriesAreWrittenAtOnceOnlyWhileTheLogIsQuiet();
    void headsAreMadeAgainForEachSecondAndLocale();
    void clockGivesTheLocalTime();
};

// The rows fix one rule: an optional stamp with a space after it, the text byte for byte, then
// "\r\n". Line ends already in the text are neither removed nor converted, so "ok\r\n" comes out
// with two of them.
void tst_Log::entryLayout_data()
{
    QTest::addColumn<bool>("stamp");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray stamp = "01/01/2000 14:05:09 ";
    QTest::newRow("plain") << true << QByteArray("GET / HTTP/1.1") << stamp + "GET / HTTP/1.1\r\n";
    QTest::newRow("empty text still a line") << true << QByteArray() << stamp + "\r\n";
    QTest::newRow("own line end gives an empty line") << true << QByteArray("ok\r\n") << stamp + "ok\r\n\r\n";
    QTest::newRow("line breaks inside") << true << QByteArray("a\r\nb\nc") << stamp + "a\r\nb\nc\r\n";
    // Holds the zero byte and the bytes from 128 up, so code that took the text for a C string, or
    // passed it through a text encoding, would fail this row.
    QByteArray binary;
    for (int i = 0; i < 256; ++i)
        binary.append(char(i));
    QTest::newRow("every byte value") << true << binary << stamp + binary + "\r\n";
    QTest::newRow("no stamp") << false << QByteArray("text") << QByteArray("text\r\n");
}

void tst_Log::entryLayout()
{
    QFETCH(bool, stamp);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QTemporaryDir dir;
    FixedClock clock;
    const QString path = dir.filePath(QStringLiteral("36526.cli.log"));
    // A second copy, to show that the routine leaves the caller's bytes alone. The two share their
    // data at first, but a change to `text` would detach it and leave this one as it was.
    const QByteArray original = text;
    GeneralFunctions::AppendToLogFile(path, stamp, text, clock);
    QCOMPARE(readAll(path), expected);
    QCOMPARE(text, original);
}

void tst_Log::entryLayoutThroughTheWriter()
{
    // The window logs through the writer: the same line, stamped when the routine is called,
    // reported under the caller's ticket.
    QFETCH(bool, stamp);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QTemporaryDir dir;
    FixedClock clock;
    const QString path = dir.filePath(QStringLiteral("36526.cli.log"));
    LogWriter writer;
    QList<quint64> tickets;
    QList<LogWriter::Outcome> outcomes;
    connect(&writer, &LogWriter::written, &writer, [&](quint64 upTo, const QList<LogWriter::Outcome> &batch) {
        tickets.append(upTo);
        outcomes += batch;
    });
    const QByteArray original = text;
    // The ticket is 7 although this is the writer's first entry, so the number reported below must
    // be the caller's own and not a count kept by the writer.
    GeneralFunctions::AppendToLogFile(path, stamp, text, clock, writer, 7);
    // Read once the entry is made: a later clock does not change it.
    clock.when = clock.when.addDays(1);
    // The report may come from the event loop after the call has returned, so this waits for it.
    // Comparing the whole list also shows that the ticket was not reported twice by then.
    QTRY_COMPARE(tickets, QList<quint64>{7});
    QCOMPARE(outcomes.size(), 1);
    QCOMPARE(outcomes.first().path, path);
    QVERIFY(outcomes.first().result.ok());
    QCOMPARE(readAll(path), expected);
    QCOMPARE(text, original);
}

void tst_Log::entriesAreAppended()
{
    QTemporaryDir dir;
    FixedClock clock;
    const QString path = dir.filePath(QStringLiteral("x.svr.log"));
    QVERIFY(!QFile::exists(path));
    QVERIFY(GeneralFunctions::AppendToLogFile(path, true, "first", clock).ok());
    // One second on, from 14:05:09 to 14:05:10, so the two entries differ in their stamps as well
    // as their texts and a repeated or reordered line would show.
    clock.when = clock.when.addSecs(1);
    GeneralFunctions::AppendToLogFile(path, true, "second", clock);
    QCOMPARE(readAll(path), QByteArray("01/01/2000 14:05:09 first\r\n01/01/2000 14:05:10 second\r\n"));
}

// The name is a day count padded to five digits. 1 January 2000 is 36526 and 31 January 1900 is
// 32, written 00032, which puts day 0 at 30 December 1899. The suffix tells the two directions
// apart.
void tst_Log::pathNamesTheDayAndDirection()
{
    const QString client = GeneralFunctions::DailyLogPath(QStringLiteral("/opt/relay"), QDate(2000, 1, 1), GeneralFunctions::kClientLogSuffix);
    QCOMPARE(client, QStringLiteral("/opt/relay/36526.cli.log"));
    const QString server = GeneralFunctions::DailyLogPath(QStringLiteral("/opt/relay"), QDate(1900, 1, 31), GeneralFunctions::kServerLogSuffix);
    QCOMPARE(server, QStringLiteral("/opt/relay/00032.svr.log"));
}

void tst_Log::emptyPathCreatesNothing()
{
    QTemporaryDir dir;
    FixedClock clock;
    bool clockRead = false;
    clock.next = [&] {
        clockRead = true;
        return clock.when;
    };
    const QString before = QDir::currentPath();
    // A file made by mistake from an empty name would be relative to the current folder. Moving
    // into the temporary folder makes it turn up in the listing below. The old folder is restored
    // before the checks, since a failed QVERIFY leaves the function at once.
    QDir::setCurrent(dir.path());
    const GeneralFunctions::LogEntryResult result = GeneralFunctions::AppendToLogFile(QString(), true, "lost", clock);
    QDir::setCurrent(before);
    // Having no path counts as nothing to do and not as a failure, so the result is ok.
    QVERIFY(result.ok());
    QVERIFY(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    QVERIFY(!clockRead);
}

void tst_Log::emptyPathThroughTheWriterStillPassesTheTicket()
{
    // Nothing is written and the clock is not read, but whatever waits for the ticket goes on,
    // after the entries before it.
    QTemporaryDir dir;
    FixedClock clock;
    bool clockRead = false;
    clock.next = [&] {
        clockRead = true;
        return clock.when;
    };
    const QString path = dir.filePath(QStringLiteral("36526.svr.log"));
    LogWriter writer;
    QList<quint64> tickets;
    QList<LogWriter::Outcome> outcomes;
    connect(&writer, &LogWriter::written, &writer, [&](quint64 upTo, const QList<LogWriter::Outcome> &batch) {
        tickets.append(upTo);
        outcomes += batch;
    });
    // One byte over kAtOnceBytes, so this entry goes to the writer's thread and may still be under
    // way when the entry without a path is handed in with ticket 2.
    writer.append(1, path, "head ", QByteArray(LogWriter::kAtOnceBytes + 1, 'L'));
    const QString before = QDir::currentPath();
    QDir::setCurrent(dir.path());
    GeneralFunctions::AppendToLogFile(QString(), true, "lost", clock, writer, 2);
    // One report can cover several tickets, so the two may come as 1 then 2, or as 2 alone; only
    // the last number is certain. The current folder is changed back after this wait, because
    // until then the writer could still act on the empty path.
    QTRY_VERIFY(!tickets.isEmpty() && tickets.last() == 2);
    QDir::setCurrent(before);
    QVERIFY(!clockRead);
    // Ticket 2 has passed but brings no outcome; the single outcome belongs to the large entry.
    QCOMPARE(outcomes.size(), 1);
    QCOMPARE(outcomes.first().path, path);
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{QStringLiteral("36526.svr.log")});
}

void tst_Log::unwritableFolderFailsSilently()
{
    QTemporaryDir dir;
    FixedClock clock;
    // A folder that does not exist, and a path that is a folder: neither can be appended to.
    // The caller learns why, in the system's words.
    const GeneralFunctions::LogEntryResult missing =
        GeneralFunctions::AppendToLogFile(dir.filePath(QStringLiteral("missing/36526.cli.log")), true, "x", clock);
    const GeneralFunctions::LogEntryResult folder = GeneralFunctions::AppendToLogFile(dir.path(), true, "x", clock);
    // A missing parent folder gives ENOENT, and opening a folder for writing gives EISDIR. The
    // expected words come from strerror in the same process, so they do not depend on the system's
    // language.
    QCOMPARE(missing.failure, QString::fromLocal8Bit(std::strerror(ENOENT)));
    QCOMPARE(folder.failure, QString::fromLocal8Bit(std::strerror(EISDIR)));
    // The routine must not create the parent folder to make the write succeed.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("missing"))));
    QVERIFY(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

void tst_Log::deletedFileIsCreatedAgain()
{
    QTemporaryDir dir;
    FixedClock clock;
    const QString path = dir.filePath(QStringLiteral("36526.cli.log"));
    GeneralFunctions::AppendToLogFile(path, true, "one", clock);
    // No handle stays open between entries, so another program may delete the file.
    QVERIFY(QFile::remove(path));
    GeneralFunctions::AppendToLogFile(path, true, "two", clock);
    QCOMPARE(readAll(path), QByteArray("01/01/2000 14:05:09 two\r\n"));
}

// The dangling row matters because an ordinary open that may create files would follow the link
// and make the missing target.
void tst_Log::plantedLinkIsNotFollowed_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("to an existing file") << true;
    QTest::newRow("dangling") << false;
}

void tst_Log::plantedLinkIsNotFollowed()
{
    QFETCH(bool, targetExists);
    QTemporaryDir dir;
    FixedClock clock;
    const QString target = dir.filePath(QStringLiteral("precious"));
    if (targetExists) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    const QString path = dir.filePath(QStringLiteral("36526.cli.log"));
    QVERIFY(QFile::link(target, path));

    const GeneralFunctions::LogEntryResult refused = GeneralFunctions::AppendToLogFile(path, true, "chunk", clock);
    QVERIFY(refused.failed());
    QVERIFY2(refused.failure.contains(QStringLiteral("symbolic link")), qPrintable(refused.failure));

    // The entry is lost, as with any file that cannot be opened; the link and its target stay.
    QVERIFY(QFileInfo(path).isSymLink());
    QCOMPARE(QFileInfo(path).symLinkTarget(), target);
    if (targetExists)
        QCOMPARE(readAll(target), QByteArray("keep me"));
    else
        QVERIFY(!QFile::exists(target));
    // The next entry after the link has gone is written as usual.
    QVERIFY(QFile::remove(path));
    QVERIFY(GeneralFunctions::AppendToLogFile(path, true, "next", clock).ok());
    QCOMPARE(readAll(path), QByteArray("01/01/2000 14:05:09 next\r\n"));
}

void tst_Log::fullDiskIsReported()
{
    // The open succeeds and the write fails, as on a full disk.
    FixedClock clock;
    // On Linux /dev/full can be opened like any file, but each write to it fails with ENOSPC, so
    // the test needs no disk that is really full.
    const GeneralFunctions::LogEntryResult result =
        GeneralFunctions::AppendToLogFile(QStringLiteral("/dev/full"), true, QByteArray(100000, 'x'), clock);
    QCOMPARE(result.failure, QString::fromLocal8Bit(std::strerror(ENOSPC)));
}

// A new file is asked for with 0666 and the umask takes bits away: 022 leaves 0644, 077 leaves
// 0600 and 002 leaves 0664.
void tst_Log::newFileHasTheDefaultPermissions_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("expected");
    QTest::newRow("umask 022") << 022 << 0644;
    QTest::newRow("umask 077") << 077 << 0600;
    QTest::newRow("umask 002") << 002 << 0664;
}

void tst_Log::newFileHasTheDefaultPermissions()
{
    QFETCH(int, mask);
    QFETCH(int, expected);
    QTemporaryDir dir;
    FixedClock clock;
    const QString path = dir.filePath(QStringLiteral("36526.svr.log"));
    // The umask belongs to the whole process, so the old one is put back right after the write,
    // before any check that could leave the function early.
    const mode_t previous = ::umask(mode_t(mask));
    GeneralFunctions::AppendToLogFile(path, true, "x", clock);
    ::umask(previous);
    struct stat status = {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
    // st_mode also carries the file type; masking with 07777 leaves the permission bits to
    // compare.
    QCOMPARE(int(status.st_mode & 07777), expected);
}

void tst_Log::writerKeepsTheOrderAndReportsEachEntry()
{
    // Entries for two files, one of them unwritable, queued faster than they are written: each
    // file gets its own in order, each entry is reported once, oldest first, on the writer's
    // thread, and the last report names the last ticket.
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("36526.cli.log"));
    const QString server = dir.filePath(QStringLiteral("36526.svr.log"));
    const QString nowhere = dir.filePath(QStringLiteral("missing/36526.svr.log"));
    LogWriter writer;
    quint64 upTo = 0;
    QList<LogWriter::Outcome> outcomes;
    QThread *reportedOn = nullptr;
    connect(&writer, &LogWriter::written, &writer, [&](quint64 ticket, const QList<LogWriter::Outcome> &batch) {
        // Tickets must rise strictly from one report to the next. In a lambda a failed QVERIFY
        // leaves only the lambda, but the test is still marked as failed.
        QVERIFY(ticket > upTo);
        upTo = ticket;
        outcomes += batch;
        reportedOn = QThread::currentThread();
    });
    QByteArray expectedClient;
    QByteArray expectedServer;
    quint64 ticket = 0;
    for (int i = 0; i < 300; ++i) {
        // The leading number makes each entry distinct, so a swap would show. Lengths run from a
        // few bytes to about 6000: entry 8 is "8" followed by 1000 times the letter i.
        const QByteArray text = QByteArray::number(i) + QByteArray(i % 7 * 1000, char('a' + i % 26));
        // The entries go round in threes: client file, server file, missing folder. The third kind
        // adds nothing to what either file should hold, yet must still give an outcome.
        const QString &path = i % 3 == 0 ? client : i % 3 == 1 ? server : nowhere;
        writer.append(++ticket, path, "head ", text);
        (i % 3 == 0 ? expectedClient : expectedServer) += i % 3 == 2 ? QByteArray() : "head " + text + "\r\n";
    }
    // A report may cover many entries, so the number of reports is not fixed; the last ticket,
    // 300, shows that all are through.
    QTRY_COMPARE(upTo, ticket);
    QCOMPARE(reportedOn, writer.thread());
    QCOMPARE(outcomes.size(), 300);
    for (int i = 0; i < 300; ++i) {
        QCOMPARE(outcomes.at(i).path, i % 3 == 0 ? client : i % 3 == 1 ? server : nowhere);
        QCOMPARE(outcomes.at(i).result.failure, i % 3 == 2 ? QString::fromLocal8Bit(std::strerror(ENOENT)) : QString());
    }
    QCOMPARE(readAll(client), expectedClient);
    QCOMPARE(readAll(server), expectedServer);

    // What is still queued when the writer goes is written first.
    {
        // No event loop runs between the appends and the end of this scope, so the destructor has
        // to see the queue written. The file must grow by 50 entries of 4096 bytes plus a line
        // end, 204900 bytes in all.
        LogWriter closing;
        for (int i = 0; i < 50; ++i)
            closing.append(quint64(i + 1), client, QByteArray(), QByteArray(4096, 'z'));
    }
    QCOMPARE(readAll(client).size(), expectedClient.size() + 50 * (4096 + 2));
}

// An hour of quiet time cannot pass during the test, so a large entry still counts as recent when
// the small one comes. A quiet time of 0 is over at once.
void tst_Log::smallEntriesAreWrittenAtOnceOnlyWhileTheLogIsQuiet_data()
{
    QTest::addColumn<int>("quietMs");
    QTest::addColumn<bool>("largeEntryFirst");
    QTest::addColumn<bool>("smallOneAtOnce");
    QTest::newRow("nothing before it") << 3'600'000 << false << true;
    QTest::newRow("just after a large one") << 3'600'000 << true << false;
    QTest::newRow("after a large one, once quiet") << 0 << true << true;
}

void tst_Log::smallEntriesAreWrittenAtOnceOnlyWhileTheLogIsQuiet()
{
    // A small entry is written on the caller's thread, reported before append returns, unless
    // an entry went to the writer's thread within the quiet time; either way the file gets the
    // entries in order.
    QFETCH(int, quietMs);
    QFETCH(bool, largeEntryFirst);
    QFETCH(bool, smallOneAtOnce);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("36526.svr.log"));
    LogWriter writer(std::chrono::milliseconds(quietMs), nullptr);
    bool appending = false;
    quint64 upTo = 0;
    QList<bool> reportedInsideAppend;
    connect(&writer, &LogWriter::written, &writer, [&](quint64 ticket, const QList<LogWriter::Outcome> &) {
        upTo = ticket;
        // `appending` is true only during the second append call, so a report that sees it set was
        // made before that call returned.
        reportedInsideAppend.append(appending);
    });
    const QByteArray large(LogWriter::kAtOnceBytes + 1, 'L');
    QByteArray expected;
    if (largeEntryFirst) {
        writer.append(1, path, "head ", large);
        expected += "head " + large + "\r\n";
        // The large entry is finished and reported before the small one is appended. An empty
        // queue is thus not enough: within the quiet time the small entry still goes to the
        // writer's thread.
        QTRY_COMPARE(upTo, quint64(1));
    }
    appending = true;
    writer.append(2, path, "head ", "small");
    appending = false;
    expected += "head small\r\n";
    QTRY_COMPARE(upTo, quint64(2));
    QCOMPARE(reportedInsideAppend.last(), smallOneAtOnce);
    if (largeEntryFirst)
        QCOMPARE(reportedInsideAppend.first(), false);
    QCOMPARE(readAll(path), expected);
}

// A head may be used again only while second, date and locale all stay the same. The calls change
// one of them at a time, and a reused head would give the earlier text.
void tst_Log::headsAreMadeAgainForEachSecondAndLocale()
{
    GeneralFunctions::EntryHeads heads;
    const QLocale british(QLocale::English, QLocale::UnitedKingdom);
    const QLocale german(QLocale::German, QLocale::Germany);
    const QDate day(2000, 1, 1);
    const auto head = [&](QDate date, QTime time, const QLocale &locale) { return heads.headFor(QDateTime(date, time), locale); };
    QCOMPARE(head(day, QTime(23, 59, 58, 10), british), QByteArray("01/01/2000 23:59:58 "));
    QCOMPARE(head(day, QTime(23, 59, 58, 990), british), QByteArray("01/01/2000 23:59:58 "));
    QCOMPARE(head(day, QTime(23, 59, 59), british), QByteArray("01/01/2000 23:59:59 "));
    const QByteArray inGerman = DateFormats::timeStamp(QDateTime(day, QTime(23, 59, 59)), german).toUtf8() + ' ';
    // Makes sure the German head really differs from the British one; if both read the same, the
    // next comparison could not notice a head kept from the other locale.
    QVERIFY(inGerman != "01/01/2000 23:59:59 ");
    QCOMPARE(head(day, QTime(23, 59, 59), german), inGerman);
    QCOMPARE(head(day.addDays(1), QTime(23, 59, 59), british), QByteArray("02/01/2000 23:59:59 "));
}

void tst_Log::clockGivesTheLocalTime()
{
    // The offset found once a second is the system's: the clock reads as the local time does,
    // in a zone three and a half hours ahead of UTC (a POSIX rule, no zone files needed).
    const QByteArray zone = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    // POSIX counts the offset westwards, so the minus sign means ahead of UTC: 3 hours 30 minutes,
    // or 12600 seconds.
    qputenv("TZ", "XYZ-3:30");
    // Runs however the function is left, also after a failed check. A variable that was unset is
    // unset again, not left empty, since an empty TZ has a meaning of its own.
    const auto restore = qScopeGuard([&] {
        if (hadZone)
            qputenv("TZ", zone);
        else
            qunsetenv("TZ");
    });
    const QtWindowRuntime runtime;
    QCOMPARE(runtime.now().offsetFromUtc(), 3 * 3600 + 1800);
    for (int i = 0; i < 3; ++i) {
        const QDateTime before = QDateTime::currentDateTime();
        const QDateTime now = runtime.now();
        const QDateTime after = QDateTime::currentDateTime();
        // The clock is read between two readings of the system's time and must lie between them to
        // the millisecond, so a cached offset may not bring a stale time with it.
        QVERIFY2(before.toMSecsSinceEpoch() <= now.toMSecsSinceEpoch() && now.toMSecsSinceEpoch() <= after.toMSecsSinceEpoch(),
                 qPrintable(now.toString(Qt::ISODateWithMs)));
        QCOMPARE(now.offsetFromUtc(), before.offsetFromUtc());
        // Converting to local time must change neither date nor time of day, which shows that the
        // fields the clock gives are already local ones.
        const QDateTime local = now.toLocalTime();
        QCOMPARE(now.date(), local.date());
        QCOMPARE(now.time(), local.time());
    }
}

QTEST_GUILESS_MAIN(tst_Log)
#include "tst_log.moc"
