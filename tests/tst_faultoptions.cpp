// The command-line forms of the faults and the file the Faults window saves.
#include "faults/FaultOptions.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace faults;

// Feeds option names and values to applyFaultOption and checks what ends up in a FaultSettings, or
// which message comes back. The tables cover accepted and refused values one at a time; further
// tests apply several options to the same settings, to see how they combine. Settings built that
// way are also saved, loaded again and compared as a whole, and turned into the status line. Every
// test function builds its own objects, so none depends on the order in which they run.
class tst_FaultOptions : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds a _data function by its name and runs the test of the same name once for each
    // row, so the two must be renamed together.
    void goodValues_data();
    void goodValues();
    void badValues_data();
    void badValues();
    void repeatedOptionsAddUp();
    void rulesKeepTheirOrderAndColons();
    void fileRoundTrip();
    void badFile_data();
    void badFile();
    void statusText();
};

void tst_FaultOptions::goodValues_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("clientToServer"); // describe() of each way, joined by "; "
    QTest::addColumn<QString>("serverToClient");

    QTest::newRow("delay") << "delay" << "s2c:200" << "" << "delay 200 ms";
    QTest::newRow("delay jitter") << "delay" << "c2s:200:20" << "delay 200 ± 20 ms" << "";
    // A delay of 0 is a value of its own: it is accepted and described, not treated as no delay.
    // The direction "both" sets it on each way.
    QTest::newRow("delay both") << "delay" << "both:0" << "delay 0 ms" << "delay 0 ms";
    QTest::newRow("rate") << "rate" << "s2c:1000000" << "" << "rate 1000000 B/s";
    QTest::newRow("slice") << "slice" << "s2c:7" << "" << "slice 7 bytes";
    // The parts after the direction are size, variation and gap, so 10:3:50 reads as 10 ± 3 bytes
    // every 50 ms.
    QTest::newRow("slice variation gap") << "slice" << "c2s:10:3:50" << "slice 10 ± 3 bytes every 50 ms" << "";
    QTest::newRow("limit close") << "limit" << "c2s:1000:close" << "limit 1000 bytes then close" << "";
    // Zero is accepted here, while a rate or a slice of zero is refused in the table of bad
    // values.
    QTest::newRow("limit reset") << "limit" << "s2c:0:reset" << "" << "limit 0 bytes then reset";
    QTest::newRow("blackhole") << "blackhole" << "s2c" << "" << "black hole";
    // The time is optional for a black hole: with the direction alone it has no closing time, with
    // 3000 it closes after 3000 ms.
    QTest::newRow("blackhole closing") << "blackhole" << "both:3000" << "black hole, close after 3000 ms"
                                       << "black hole, close after 3000 ms";
    QTest::newRow("slow close") << "slow-close" << "s2c:2000" << "" << "slow close 2000 ms";
    QTest::newRow("hold") << "hold" << "c2s" << "hold" << "";
}

void tst_FaultOptions::goodValues()
{
    QFETCH(QString, option);
    QFETCH(QString, value);
    QFETCH(QString, clientToServer);
    QFETCH(QString, serverToClient);
    FaultSettings settings;
    // The returned optional holds the complaint; no value means that the option was taken.
    const std::optional<QString> error = applyFaultOption(option, value, settings);
    QVERIFY2(!error, qPrintable(error.value_or(QString())));
    QCOMPARE(settings.of(Way::ClientToServer).describe().join(QStringLiteral("; ")), clientToServer);
    QCOMPARE(settings.of(Way::ServerToClient).describe().join(QStringLiteral("; ")), serverToClient);
    // None of the rows uses on-match, the option that adds rules, so a rule here would have come
    // from an ordinary fault.
    QVERIFY(settings.rules.empty());
}

void tst_FaultOptions::badValues_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("says"); // a part of the message

    QTest::newRow("no direction") << "delay" << "200" << "c2s, s2c or both";
    QTest::newRow("unknown direction") << "delay" << "up:200" << "c2s, s2c or both";
    QTest::newRow("delay words") << "delay" << "s2c:soon" << "milliseconds";
    QTest::newRow("delay negative") << "delay" << "s2c:-5" << "milliseconds";
    // One millisecond more than an hour (3600000 ms).
    QTest::newRow("delay too long") << "delay" << "s2c:3600001" << "milliseconds";
    // A jitter of 20 around a delay of 10 would reach down to -10 ms.
    QTest::newRow("jitter above delay") << "delay" << "s2c:10:20" << "jitter";
    QTest::newRow("delay extra part") << "delay" << "s2c:10:2:3" << "DIR:MS";
    QTest::newRow("rate zero") << "rate" << "s2c:0" << "bytes per second";
    QTest::newRow("rate fraction") << "rate" << "s2c:1.5" << "bytes per second";
    QTest::newRow("rate missing") << "rate" << "s2c" << "DIR:BYTES_PER_S";
    QTest::newRow("slice zero") << "slice" << "s2c:0" << "piece size";
    // The variation must stay below the size: 7 - 7 would allow a piece of 0 bytes, while 10:3 in
    // the good values leaves at least 7.
    QTest::newRow("slice variation too big") << "slice" << "s2c:7:7" << "variation";
    QTest::newRow("slice gap words") << "slice" << "s2c:7:1:x" << "between pieces";
    QTest::newRow("limit no ending") << "limit" << "s2c:100" << "close";
    QTest::newRow("limit bad ending") << "limit" << "s2c:100:stop" << "\"stop\"";
    QTest::newRow("limit words") << "limit" << "s2c:lots:close" << "whole number of bytes";
    QTest::newRow("blackhole words") << "blackhole" << "s2c:later" << "milliseconds";
    QTest::newRow("slow close missing") << "slow-close" << "s2c" << "DIR:MS";
    QTest::newRow("hold extra") << "hold" << "s2c:1" << "only the direction";
    // Only three parts: the pattern between the kind and the action is left out.
    QTest::newRow("rule too short") << "on-match" << "c2s:text:hold" << "DIR:text|hex|regex";
    QTest::newRow("rule kind") << "on-match" << "c2s:glob:a*:hold" << "text, hex or regex";
    // Three hex digits make one and a half bytes.
    QTest::newRow("rule odd hex") << "on-match" << "c2s:hex:0d0:drop" << "whole bytes";
    QTest::newRow("rule bad regex") << "on-match" << "s2c:regex:(a:drop" << "regular expression";
    QTest::newRow("rule empty") << "on-match" << "s2c:text::drop" << "empty";
    QTest::newRow("rule action") << "on-match" << "s2c:text:x:explode" << "\"explode\"";
    QTest::newRow("rule delay words") << "on-match" << "s2c:text:x:delay=soon" << "delay=MS";
    QTest::newRow("rule replace not hex") << "on-match" << "s2c:text:x:replace=zz" << "replace=HEXBYTES";
}

void tst_FaultOptions::badValues()
{
    QFETCH(QString, option);
    QFETCH(QString, value);
    QFETCH(QString, says);
    FaultSettings settings;
    const std::optional<QString> error = applyFaultOption(option, value, settings);
    // Must come first: QVERIFY leaves the function on failure, so the lines below can dereference
    // the optional.
    QVERIFY(error);
    QVERIFY2(error->startsWith(QStringLiteral("--%1 %2: ").arg(option, value)), qPrintable(*error));
    QVERIFY2(error->contains(says), qPrintable(*error));
    // A refused value must leave nothing behind: "s2c:10:20", for one, may not store the delay of
    // 10 before its jitter is turned down.
    QCOMPARE(settings, FaultSettings());
}

void tst_FaultOptions::repeatedOptionsAddUp()
{
    FaultSettings settings;
    QVERIFY(!applyFaultOption(QStringLiteral("delay"), QStringLiteral("both:100"), settings));
    // The later delay replaces the earlier one on its own way only: 100 stays for the client's
    // way, 300 counts for the server's. The slice that follows joins that delay instead of
    // replacing it.
    QVERIFY(!applyFaultOption(QStringLiteral("delay"), QStringLiteral("s2c:300"), settings));
    QVERIFY(!applyFaultOption(QStringLiteral("slice"), QStringLiteral("s2c:7"), settings));
    QCOMPARE(settings.of(Way::ClientToServer).delay->ms, 100);
    QCOMPARE(settings.of(Way::ServerToClient).delay->ms, 300);
    QVERIFY(settings.of(Way::ServerToClient).slice);
    QVERIFY(!settings.of(Way::ClientToServer).slice);
}

void tst_FaultOptions::rulesKeepTheirOrderAndColons()
{
    FaultSettings settings;
    // The pattern has colons of its own. Direction and kind stand before it and the action after
    // the last colon, which leaves "Host: a:b" whole.
    QVERIFY(!applyFaultOption(QStringLiteral("on-match"), QStringLiteral("c2s:text:Host: a:b:replace=0d0a"), settings));
    // Spaces between hex bytes are allowed: 48 54 is "HT".
    QVERIFY(!applyFaultOption(QStringLiteral("on-match"), QStringLiteral("s2c:hex:48 54:delay=250"), settings));
    QVERIFY(!applyFaultOption(QStringLiteral("on-match"), QStringLiteral("both:regex:^HTTP/1\\.[01] 5:reset"), settings));
    QCOMPARE(settings.rules.size(), size_t(3));
    const Rule &first = settings.rules[0];
    QCOMPARE(first.pattern, QStringLiteral("Host: a:b"));
    QCOMPARE(first.literal(), QByteArray("Host: a:b"));
    QCOMPARE(first.action.kind, RuleActionKind::Replace);
    QCOMPARE(first.action.replacement, QByteArray("\r\n"));
    QVERIFY(first.appliesTo(Way::ClientToServer) && !first.appliesTo(Way::ServerToClient));
    QCOMPARE(settings.rules[1].literal(), QByteArray("HT"));
    QCOMPARE(settings.rules[1].action.delayMs, 250);
    QCOMPARE(settings.rules[2].kind, MatchKind::Regex);
    QVERIFY(settings.rules[2].appliesTo(Way::ClientToServer) && settings.rules[2].appliesTo(Way::ServerToClient));
    // Writing the rule out gives back the very value it was read from, colons included.
    QCOMPARE(ruleToText(first), QStringLiteral("c2s:text:Host: a:b:replace=0d0a"));
}

void tst_FaultOptions::fileRoundTrip()
{
    FaultSettings settings;
    // Holds every fault option used in this test program, with optional parts filled in for
    // several, so that a field lost in saving or loading shows in the comparison. A new kind of
    // fault needs an entry here to be covered.
    for (const auto &[option, value] : std::initializer_list<std::pair<const char *, const char *>>{
             {"delay", "s2c:200:20"}, {"rate", "c2s:5000"}, {"slice", "s2c:7:2:10"}, {"limit", "c2s:100:reset"},
             {"blackhole", "c2s:500"}, {"slow-close", "s2c:900"}, {"hold", "both"},
             {"on-match", "c2s:text:GET:hold"}, {"on-match", "s2c:hex:0d0a:replace=20"}}) {
        QVERIFY(!applyFaultOption(QLatin1String(option), QLatin1String(value), settings));
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("faults.json"));
    // Saving reports failure as text, so an empty string means success.
    QCOMPARE(saveSettingsFile(settings, path), QString());
    const SettingsParse loaded = loadSettingsFile(path);
    QVERIFY2(loaded.settings, qPrintable(loaded.error));
    QCOMPARE(*loaded.settings, settings);
}

void tst_FaultOptions::badFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("says");
    QTest::newRow("no json") << QByteArray("delay 200") << "";
    QTest::newRow("no object") << QByteArray("[1, 2]") << "no JSON object";
    // An unknown name makes the whole file fail instead of being skipped, so a misspelt fault does
    // not go unnoticed.
    QTest::newRow("unknown fault") << QByteArray(R"({"s2c": {"teleport": 1}})") << "\"teleport\"";
    // The complaint about a value in the file names the command-line option, --rate, although the
    // file's key is plain "rate".
    QTest::newRow("bad value") << QByteArray(R"({"s2c": {"rate": -3}})") << "--rate";
    // Rules stand in the file in the same text form that on-match takes.
    QTest::newRow("bad rule") << QByteArray(R"({"rules": ["s2c:text:x:explode"]})") << "explode";
}

void tst_FaultOptions::badFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("faults.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing writes out what QFile still buffers; without it the load below could find an empty
    // or partial file.
    file.close();
    const SettingsParse loaded = loadSettingsFile(path);
    QVERIFY(!loaded.settings);
    QVERIFY2(loaded.error.startsWith(path + QStringLiteral(": ")), qPrintable(loaded.error));
    QVERIFY2(loaded.error.contains(says), qPrintable(loaded.error));

    // A file that does not exist fails in the same way, without settings and with its name in the
    // message.
    const SettingsParse missing = loadSettingsFile(dir.filePath(QStringLiteral("none.json")));
    QVERIFY(!missing.settings);
    QVERIFY(missing.error.contains(QStringLiteral("none.json")));
}

void tst_FaultOptions::statusText()
{
    FaultSettings settings;
    QCOMPARE(settings.statusText(), QString());
    QVERIFY(!applyFaultOption(QStringLiteral("delay"), QStringLiteral("s2c:200"), settings));
    QCOMPARE(settings.statusText(), QStringLiteral("Faults: delay 200 ms server→client"));
    QVERIFY(!applyFaultOption(QStringLiteral("hold"), QStringLiteral("both"), settings));
    QVERIFY(!applyFaultOption(QStringLiteral("on-match"), QStringLiteral("c2s:text:x:drop"), settings));
    // The order is not that of the calls: hold was added after the delay but is named first. A
    // fault set on both ways is named once, and rules are only counted.
    QCOMPARE(settings.statusText(), QStringLiteral("Faults: hold both ways, delay 200 ms server→client, 1 rule"));
}

QTEST_GUILESS_MAIN(tst_FaultOptions)
#include "tst_faultoptions.moc"
