// The traffic log routine on real files: entry layout, file names by day, and failures that
// must pass silently.
#include "runtime/DateFormats.h"
#include "GeneralFunctions.h"
#include "runtime/WindowRuntime.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <sys/stat.h>

namespace {

class FixedClock final : public QtWindowRuntime
{
public:
    QDateTime now() const override { return next ? next() : when; }
    QLocale locale() const override { return QLocale(QLocale::English, QLocale::UnitedKingdom); }
    QDateTime when = QDateTime(QDate(2000, 1, 1), QTime(14, 5, 9));
    std::function<QDateTime()> next;
};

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
    void entriesAreAppended();
    void pathNamesTheDayAndDirection();
    void emptyPathCreatesNothing();
    void unwritableFolderFailsSilently();
    void deletedFileIsCreatedAgain();
    void plantedLinkIsNotFollowed_data();
    void plantedLinkIsNotFollowed();
    void newFileHasTheDefaultPermissions_data();
    void newFileHasTheDefaultPermissions();
};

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
    const QByteArray original = text;
    GeneralFunctions::AppendToLogFile(path, stamp, text, clock);
    QCOMPARE(readAll(path), expected);
    QCOMPARE(text, original);
}

void tst_Log::entriesAreAppended()
{
    QTemporaryDir dir;
    FixedClock clock;
    const QString path = dir.filePath(QStringLiteral("x.svr.log"));
    QVERIFY(!QFile::exists(path));
    GeneralFunctions::AppendToLogFile(path, true, "first", clock);
    clock.when = clock.when.addSecs(1);
    GeneralFunctions::AppendToLogFile(path, true, "second", clock);
    QCOMPARE(readAll(path), QByteArray("01/01/2000 14:05:09 first\r\n01/01/2000 14:05:10 second\r\n"));
}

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
    QDir::setCurrent(dir.path());
    GeneralFunctions::AppendToLogFile(QString(), true, "lost", clock);
    QDir::setCurrent(before);
    QVERIFY(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    QVERIFY(!clockRead);
}

void tst_Log::unwritableFolderFailsSilently()
{
    QTemporaryDir dir;
    FixedClock clock;
    // A folder that does not exist, and a path that is a folder: neither can be appended to.
    GeneralFunctions::AppendToLogFile(dir.filePath(QStringLiteral("missing/36526.cli.log")), true, "x", clock);
    GeneralFunctions::AppendToLogFile(dir.path(), true, "x", clock);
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

    GeneralFunctions::AppendToLogFile(path, true, "chunk", clock);

    // The entry is lost, as with any file that cannot be opened; the link and its target stay.
    QVERIFY(QFileInfo(path).isSymLink());
    QCOMPARE(QFileInfo(path).symLinkTarget(), target);
    if (targetExists)
        QCOMPARE(readAll(target), QByteArray("keep me"));
    else
        QVERIFY(!QFile::exists(target));
    // The next entry after the link has gone is written as usual.
    QVERIFY(QFile::remove(path));
    GeneralFunctions::AppendToLogFile(path, true, "next", clock);
    QCOMPARE(readAll(path), QByteArray("01/01/2000 14:05:09 next\r\n"));
}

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
    const mode_t previous = ::umask(mode_t(mask));
    GeneralFunctions::AppendToLogFile(path, true, "x", clock);
    ::umask(previous);
    struct stat status = {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
    QCOMPARE(int(status.st_mode & 07777), expected);
}

QTEST_GUILESS_MAIN(tst_Log)
#include "tst_log.moc"
