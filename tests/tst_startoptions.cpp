// The command line read into start options, without a window: good values and the errors that
// bad ones give.
#include "StartOptions.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

// Hands argument lists to parseStartOptions() and checks what comes back: the outcome, the message
// and, for a start, the options. A slot ending in _data fills a table, and Qt Test runs the slot
// named without that ending once per row, so a new case is mostly a new row. The other slots hold
// checks that fit no table, such as paths that need real folders or the layout of the help text.
// The class keeps no state; only foldersAndFiles touches something shared, the current folder of
// the process.
class tst_StartOptions final : public QObject
{
    Q_OBJECT

private slots:
    void goodValues_data();
    void goodValues();
    void badValues_data();
    void badValues();
    void noOptionsChangeNothing();
    void helpIsShown_data();
    void helpIsShown();
    void foldersAndFiles();
    void versionIsShown();
    void listenAddress_data();
    void listenAddress();
    void windowSystemOptionsAreLetThrough();
    void helpWrapsOnlyWhereTheLineIsFull();

private:
    // Puts the program's name first, as in argv, so the rows list only what a user types after it.
    // An empty list stands for a start without options.
    static StartOptionsParse parse(const QStringList &arguments)
    {
        return parseStartOptions(QStringList{QStringLiteral("tcp-passthrough")} + arguments);
    }
};

void tst_StartOptions::goodValues_data()
{
    // Names and types must match the QFETCH lines in goodValues(), and each row gives its values
    // in the order of these columns. An empty text means that the option is expected to be unset.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("listenPort");
    // A row names the switches that must be on, and those it leaves out must be off: "ln" wants
    // link and listen true, noLog and conversation false.
    QTest::addColumn<QString>("switches"); // l link, n listen, o no log, c conversation

    QTest::newRow("IPv4") << QStringList{"--server", "127.0.0.1:80"} << "127.0.0.1" << "80" << "" << "";
    QTest::newRow("name, value after =") << QStringList{"--server=example.org:443"} << "example.org" << "443" << "" << "";
    // The brackets only part address from port and are not kept: "[::1]:8080" gives host "::1" and
    // port "8080". A zone, as in the next row, stays part of the host.
    QTest::newRow("IPv6 in brackets") << QStringList{"--server", "[::1]:8080"} << "::1" << "8080" << "" << "";
    QTest::newRow("IPv6 with zone") << QStringList{"--server", "[fe80::1%lo]:1"} << "fe80::1%lo" << "1" << "" << "";
    QTest::newRow("IPv4-mapped IPv6") << QStringList{"--server", "[::ffff:127.0.0.1]:65535"} << "::ffff:127.0.0.1" << "65535" << "" << "";
    QTest::newRow("listen port") << QStringList{"--listen-port", "8081"} << "" << "" << "8081" << "";
    QTest::newRow("all switches") << QStringList{"--link", "--listen", "--no-log", "--conversation"} << "" << "" << "" << "lnoc";
    // One dash before a long name counts like two: -link is the link switch, not the letters l, i,
    // n and k.
    QTest::newRow("single dash") << QStringList{"-link", "-listen-port", "81"} << "" << "" << "81" << "l";
    QTest::newRow("everything") << QStringList{"--server", "localhost:80", "--listen-port", "81", "--link", "--listen"}
                                << "localhost" << "80" << "81" << "ln";
}

void tst_StartOptions::goodValues()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, listenPort);
    QFETCH(QString, switches);

    const StartOptionsParse result = parse(arguments);
    QCOMPARE(result.outcome, StartOptionsParse::Outcome::Start);
    QVERIFY2(result.message.isEmpty(), qPrintable(result.message));
    const StartOptions &options = result.options;
    QCOMPARE(options.serverHost.value_or(QString()), host);
    QCOMPARE(options.serverPort.value_or(QString()), port);
    // value_or() turns an unset host into an empty text, just like a host set to empty; this check
    // tells them apart. The row "listen port" has an empty host column, so has_value() must be
    // false.
    QCOMPARE(options.serverHost.has_value(), !host.isEmpty());
    QCOMPARE(options.listenPort.value_or(QString()), listenPort);
    QCOMPARE(options.link, switches.contains(QLatin1Char('l')));
    QCOMPARE(options.listen, switches.contains(QLatin1Char('n')));
    QCOMPARE(options.noLog, switches.contains(QLatin1Char('o')));
    QCOMPARE(options.conversation, switches.contains(QLatin1Char('c')));
}

void tst_StartOptions::badValues_data()
{
    QTest::addColumn<QStringList>("arguments");
    // A part of the expected message, not the whole, so the wording around it may change without
    // touching the row.
    QTest::addColumn<QString>("says");

    QTest::newRow("no port") << QStringList{"--server", "localhost"} << "give the port after a colon";
    QTest::newRow("empty port") << QStringList{"--server", "localhost:"} << "from 1 to 65535, not \"\"";
    // 0 and 65536 lie just outside the range on either side; the good values hold 1 and 65535, its
    // two ends.
    QTest::newRow("port 0") << QStringList{"--server", "localhost:0"} << "from 1 to 65535, not \"0\"";
    QTest::newRow("port too large") << QStringList{"--server", "localhost:65536"} << "not \"65536\"";
    QTest::newRow("port with letters") << QStringList{"--server", "localhost:80x"} << "not \"80x\"";
    // A number conversion may well read "+80" as 80, so this row holds the parser to digits alone.
    QTest::newRow("port signed") << QStringList{"--server", "localhost:+80"} << "not \"+80\"";
    QTest::newRow("no host") << QStringList{"--server", ":80"} << "the host is missing";
    // Without brackets this has two readings, address ::1 with port 80 or the address ::1:80, so
    // it is refused and not guessed at.
    QTest::newRow("IPv6 without brackets") << QStringList{"--server", "::1:80"} << "in brackets";
    QTest::newRow("no closing bracket") << QStringList{"--server", "[::1:80"} << "no closing bracket";
    QTest::newRow("brackets, no port") << QStringList{"--server", "[::1]"} << "a port must follow";
    QTest::newRow("IPv4 in brackets") << QStringList{"--server", "[127.0.0.1]:80"} << "is no IPv6 address";
    QTest::newRow("empty brackets") << QStringList{"--server", "[]:80"} << "is no IPv6 address";
    QTest::newRow("space in host") << QStringList{"--server", "local host:80"} << "is no host name";
    QTest::newRow("server without value") << QStringList{"--server"} << "Missing value after '--server'";
    // Both values are good by themselves: a repeated option is an error, and neither the first nor
    // the last wins.
    QTest::newRow("server twice") << QStringList{"--server", "a:1", "--server", "b:2"} << "more than once";
    QTest::newRow("listen port 0") << QStringList{"--listen-port", "0"} << "--listen-port 0: the port must be";
    QTest::newRow("listen port text") << QStringList{"--listen-port", "81abc"} << "--listen-port 81abc";
    // The value begins with a dash but still belongs to --listen-port: the message must speak of
    // the port -1, not of an unknown option.
    QTest::newRow("listen port negative") << QStringList{"--listen-port", "-1"} << "--listen-port -1";
    QTest::newRow("listen port too large") << QStringList{"--listen-port", "100000"} << "--listen-port 100000";
    QTest::newRow("listen port fraction") << QStringList{"--listen-port", "80.5"} << "--listen-port 80.5";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << "Unknown option '--bogus'.";
    // The name is reported without "=1", and the good option before it does not hide the error.
    QTest::newRow("unknown option with value") << QStringList{"--link", "--bogus=1"} << "Unknown option '--bogus'.";
    QTest::newRow("unknown single-dash option") << QStringList{"-bogus"} << "Unknown option '-bogus'.";
    QTest::newRow("unknown letter") << QStringList{"-x"} << "Unknown option '-x'.";
    QTest::newRow("unknown after a good one") << QStringList{"--listen-port", "81", "--lisen"} << "Unknown option '--lisen'.";
    QTest::newRow("stray argument") << QStringList{"extra"} << "Unexpected argument \"extra\"";
    QTest::newRow("missing log folder") << QStringList{"--log-folder", "/no/such/folder"} << "there is no such folder";
    // An empty value is not the same as leaving the option out: it is judged as a folder and
    // fails.
    QTest::newRow("empty log folder") << QStringList{"--log-folder", ""} << "there is no such folder";
    QTest::newRow("missing box folder") << QStringList{"--box-folder", "/no/such/folder"} << "--box-folder /no/such/folder: there is no such folder";
    QTest::newRow("box folder twice") << QStringList{"--box-folder", "/", "--box-folder", "/tmp"} << "--box-folder is given more than once";
    // A bare number is refused because its unit is unclear; "0" is the exception, accepted in
    // foldersAndFiles().
    QTest::newRow("disk budget without unit") << QStringList{"--disk-budget", "4096"} << "--disk-budget 4096: give a unit";
    QTest::newRow("disk budget not a size") << QStringList{"--disk-budget", "lots"} << "--disk-budget lots is not a size";
    // Well formed but below the smallest budget allowed. foldersAndFiles() accepts 512M, so the
    // limit lies above 1M and no higher than that.
    QTest::newRow("disk budget too small") << QStringList{"--disk-budget", "1M"} << "--disk-budget 1M is too small";
    QTest::newRow("disk budget twice") << QStringList{"--disk-budget", "4G", "--disk-budget", "8G"} << "--disk-budget is given more than once";
    // Only the folder must exist beforehand; foldersAndFiles() names a capture file that is not
    // there yet and gets a start.
    QTest::newRow("capture in missing folder") << QStringList{"--capture", "/no/such/folder/x.pcapng"} << "does not exist";
    QTest::newRow("capture names a folder") << QStringList{"--capture", "/"} << "this is a folder";
    QTest::newRow("capture without name") << QStringList{"--capture", ""} << "needs a file name";
}

void tst_StartOptions::badValues()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, says);
    const StartOptionsParse result = parse(arguments);
    QCOMPARE(result.outcome, StartOptionsParse::Outcome::Error);
    QVERIFY2(result.message.contains(says), qPrintable(result.message));
}

void tst_StartOptions::noOptionsChangeNothing()
{
    const StartOptionsParse result = parse({});
    QCOMPARE(result.outcome, StartOptionsParse::Outcome::Start);
    const StartOptions &options = result.options;
    // An option not given is an unset optional, not an empty text. The disk budget and the listen
    // address are checked for this in foldersAndFiles() and listenAddress().
    QVERIFY(!options.serverHost && !options.serverPort && !options.listenPort && !options.logFolder && !options.boxFolder
            && !options.captureFile);
    QVERIFY(!options.link && !options.listen && !options.noLog && !options.conversation);
}

void tst_StartOptions::helpIsShown_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("--help") << QStringList{"--help"};
    QTest::newRow("-h") << QStringList{"-h"};
    // "x" is no port and would be an error by itself; a request for help wins over it.
    QTest::newRow("beside a bad value") << QStringList{"--listen-port", "x", "--help"};
}

void tst_StartOptions::helpIsShown()
{
    QFETCH(QStringList, arguments);
    const StartOptionsParse result = parse(arguments);
    QCOMPARE(result.outcome, StartOptionsParse::Outcome::ShowHelp);
    QVERIFY(result.message.startsWith(QLatin1String("Usage: tcp-passthrough [options]")));
    // The space after "--listen" matters: without it, "--listen-port" would match too and a
    // missing --listen would go unnoticed.
    for (const char *option : {"--server <host:port>", "--listen-port <port>", "--link", "--listen ", "--no-log",
                               "--log-folder <folder>", "--box-folder <folder>", "--disk-budget <size>", "--capture <file>", "--conversation"})
        QVERIFY2(result.message.contains(QLatin1String(option)), option);
}

void tst_StartOptions::foldersAndFiles()
{
    QTemporaryDir dir;
    // The relative paths below are resolved against the current folder, so it must be the
    // temporary one before anything is created or parsed.
    QVERIFY(QDir::setCurrent(dir.path()));
    QVERIFY(QDir().mkdir(QStringLiteral("logs")));
    QFile file(QStringLiteral("plain"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    const StartOptionsParse relative = parse({"--log-folder", "logs/", "--capture", "logs/../x.pcapng"});
    QCOMPARE(relative.outcome, StartOptionsParse::Outcome::Start);
    // The temporary path may run through symbolic links, so folders are compared in canonical form
    // on both sides.
    const QString root = QDir(dir.path()).canonicalPath();
    QCOMPARE(QDir(*relative.options.logFolder).canonicalPath(), root + QStringLiteral("/logs"));
    // Needed beside the comparison above, which a relative "logs" would pass too, as QDir resolves
    // it against the current folder.
    QVERIFY(QDir::isAbsolutePath(*relative.options.logFolder));
    // The capture file does not exist, so it has no canonical path; the cleaned absolute path is
    // compared. "logs/../x.pcapng" must come out as x.pcapng directly in the current folder.
    QCOMPARE(*relative.options.captureFile, QDir::cleanPath(QDir::current().absoluteFilePath(QStringLiteral("x.pcapng"))));

    const StartOptionsParse notAFolder = parse({"--log-folder", "plain"});
    QCOMPARE(notAFolder.outcome, StartOptionsParse::Outcome::Error);
    QVERIFY2(notAFolder.message.contains(QLatin1String("this is a file, not a folder")), qPrintable(notAFolder.message));

    const StartOptionsParse boxes = parse({"--box-folder", "logs/../logs"});
    QCOMPARE(boxes.outcome, StartOptionsParse::Outcome::Start);
    QCOMPARE(QDir(*boxes.options.boxFolder).canonicalPath(), root + QStringLiteral("/logs"));
    QVERIFY(QDir::isAbsolutePath(*boxes.options.boxFolder));
    // Units are powers of 1024: 1.5GiB is 3 << 29, or 1610612736 bytes. The qint64 comes before
    // the shift because 4 << 30 does not fit an int.
    for (const auto &[text, bytes] : {std::pair("4G", qint64(4) << 30), std::pair("1.5GiB", qint64(3) << 29),
                                      std::pair("512M", qint64(512) << 20), std::pair("off", qint64(0)),
                                      std::pair("0", qint64(0))}) {
        const StartOptionsParse budget = parse({"--disk-budget", text});
        QCOMPARE(budget.outcome, StartOptionsParse::Outcome::Start);
        QCOMPARE(budget.options.diskBudget, std::optional<qint64>(bytes));
    }
    // Not given is unset, which differs from "off" and "0": those set a budget of 0.
    QCOMPARE(parse({}).options.diskBudget, std::optional<qint64>());
    const StartOptionsParse boxesInAFile = parse({"--box-folder", "plain"});
    QCOMPARE(boxesInAFile.outcome, StartOptionsParse::Outcome::Error);
    QVERIFY2(boxesInAFile.message.contains(QLatin1String("--box-folder plain: this is a file")), qPrintable(boxesInAFile.message));
}

void tst_StartOptions::versionIsShown()
{
    const StartOptionsParse result = parse({"--version"});
    QCOMPARE(result.outcome, StartOptionsParse::Outcome::ShowVersion);
    // RELAY_VERSION must be a string literal, as it is joined to its neighbours at compile time.
    // The message ends its line for printing; programVersionText() has no line break.
    QCOMPARE(result.message, QStringLiteral("tcp-passthrough " RELAY_VERSION "\n"));
    QCOMPARE(programVersionText(), QStringLiteral("tcp-passthrough " RELAY_VERSION));
    QVERIFY(parse({}).message.isEmpty());
    QVERIFY(parse({"--help"}).message.contains(QLatin1String("--version")));
    // Like help, it is answered whatever values stand beside it; an unknown option is not.
    QCOMPARE(parse({"--version", "--listen-port", "0"}).outcome, StartOptionsParse::Outcome::ShowVersion);
    QCOMPARE(parse({"--version", "--bogus"}).outcome, StartOptionsParse::Outcome::Error);
}

void tst_StartOptions::listenAddress_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("address"); // empty: an error
    QTest::addColumn<QString>("says");

    QTest::newRow("IPv4 loopback") << QStringList{"--listen-address", "127.0.0.1"} << "127.0.0.1" << "";
    QTest::newRow("IPv6 loopback") << QStringList{"--listen-address=::1"} << "::1" << "";
    QTest::newRow("IPv6 in brackets") << QStringList{"--listen-address", "[::1]"} << "::1" << "";
    QTest::newRow("every IPv4 address") << QStringList{"--listen-address", "0.0.0.0"} << "0.0.0.0" << "";
    QTest::newRow("a name") << QStringList{"--listen-address", "localhost"} << ""
                            << "--listen-address localhost: give an IP address of this machine";
    QTest::newRow("bad IPv4") << QStringList{"--listen-address", "127.0.0.256"} << "" << "--listen-address 127.0.0.256:";
    QTest::newRow("with a port") << QStringList{"--listen-address", "127.0.0.1:81"} << "" << "--listen-address 127.0.0.1:81:";
    QTest::newRow("empty") << QStringList{"--listen-address", ""} << "" << "give an IP address";
    QTest::newRow("twice") << QStringList{"--listen-address", "127.0.0.1", "--listen-address", "::1"} << ""
                           << "--listen-address is given more than once";
}

void tst_StartOptions::listenAddress()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, address);
    QFETCH(QString, says);
    const StartOptionsParse result = parse(arguments);
    // An empty address column marks an error row. Such a row must fill says, since contains() is
    // true for an empty text whatever the message.
    if (address.isEmpty()) {
        QCOMPARE(result.outcome, StartOptionsParse::Outcome::Error);
        QVERIFY2(result.message.contains(says), qPrintable(result.message));
        return;
    }
    QCOMPARE(result.outcome, StartOptionsParse::Outcome::Start);
    QCOMPARE(result.options.listenAddress, std::optional<QString>(address));
    QVERIFY(!parse({}).options.listenAddress);
    QVERIFY(parse({"--help"}).message.contains(QLatin1String("--listen-address <address>")));
}

void tst_StartOptions::windowSystemOptionsAreLetThrough()
{
    // -platform and -style take a value, which must be passed over with them, or "offscreen" would
    // count as a stray argument. --link between them shows that the program's own options are
    // still read.
    const StartOptionsParse result = parse({"-platform", "offscreen", "--link", "-style", "Fusion", "-reverse"});
    QCOMPARE(result.outcome, StartOptionsParse::Outcome::Start);
    QVERIFY(result.options.link);
    QVERIFY(!parse({"--help"}).message.contains(QLatin1String("platform")));
}

// Each description is wrapped where its column is full, never at a break of its own: a line
// that ends while the next word would still fit says half a sentence in a terminal.
void tst_StartOptions::helpWrapsOnlyWhereTheLineIsFull()
{
    const QStringList lines = parse({"--help"}).message.split(u'\n');
    const QString first = QStringLiteral("Show this help and end.");
    qsizetype column = -1;
    qsizetype width = 0;
    for (const QString &line : lines) {
        // The description column is worked out from a description known in advance: if that line
        // has 50 characters and the text 23, the column is 27. The first match is kept.
        if (column < 0 && line.endsWith(first))
            column = line.size() - first.size();
        // The option lines (indented), not the program's own description above them.
        if (line.startsWith(u' '))
            width = std::max(width, line.size());
    }
    QVERIFY(column > 0);
    int continued = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString &line = lines[i];
        const QString &before = lines[i - 1];
        // A continuation is blank up to the column and has its text start exactly there. The size
        // test comes first so that at(column) stays in range. The line before must reach past the
        // column, or it holds no description to continue.
        const bool continues = line.size() > column && line.left(column).trimmed().isEmpty() && !line.at(column).isSpace()
                               && before.size() > column;
        if (!continues)
            continue;
        ++continued;
        const QString nextWord = line.mid(column).section(u' ', 0, 0);
        // One column of slack: the parser counts the space at a break into the line.
        QVERIFY2(before.size() + 1 + nextWord.size() > width - 1,
                 qPrintable(QStringLiteral("\"%1\" would fit after \"%2\"").arg(nextWord, before.trimmed())));
    }
    // Keeps the loop from passing without having checked anything: at least six continuation lines
    // must have been found.
    QVERIFY(continued > 5);
}

// Runs on a QCoreApplication, so no display is needed, and options such as -platform are just
// texts for the parser here.
QTEST_GUILESS_MAIN(tst_StartOptions)
#include "tst_startoptions.moc"
