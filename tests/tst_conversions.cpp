// The number readings, rounding and the date formats that the log and the handlers rely on.
#include "runtime/Conversions.h"
#include "runtime/DateFormats.h"
#include "runtime/RuntimeError.h"

#include <QtTest>

#include <cmath>

// Checks text-to-number reading, rounding to 32-bit integers, trimming, and the day-number and
// time-stamp texts. Except for the trimming test, each test is a pair: the slot ending in _data
// fills a table, and Qt Test then runs its partner once per row. The partner fetches columns by
// name and type, so a renamed or retyped column must be changed in both. Rows for failing
// conversions carry a flag that switches the check from comparing a value to expecting
// ConversionError.
class tst_Conversions final : public QObject
{
    Q_OBJECT

private slots:
    void lenientNumber_data();
    void lenientNumber();
    void strictNumber_data();
    void strictNumber();
    void toInt32_data();
    void toInt32();
    void trimStripsOnlySpaces();
    void dayNumber_data();
    void dayNumber();
    void timeStampUsesLocaleDateAndSeparator_data();
    void timeStampUsesLocaleDateAndSeparator();
};

void tst_Conversions::lenientNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("expected");
    QTest::newRow("digits then letters") << "81abc" << 81.0;
    QTest::newRow("empty") << "" << 0.0;
    QTest::newRow("letters") << "abc" << 0.0;
    QTest::newRow("leading blank") << " 81" << 81.0;
    QTest::newRow("fraction") << "80.5" << 80.5;
    QTest::newRow("negative") << "-1" << -1.0;
    QTest::newRow("beyond int32") << "2147483648" << 2147483648.0;
    QTest::newRow("tag one") << "1" << 1.0;
    QTest::newRow("tag zero") << "0" << 0.0;
    // The longest numeric prefix counts, exponent included: "1e3" is read as 1000 and the x ends
    // the reading. In the next row the e has no digits after it, so it is dropped and 5 remains.
    QTest::newRow("exponent") << "1e3x" << 1000.0;
    QTest::newRow("e without digits") << "5e" << 5.0;
    QTest::newRow("sign only") << "-" << 0.0;
    QTest::newRow("dot only") << "." << 0.0;
    QTest::newRow("leading dot") << ".5" << 0.5;
    QTest::newRow("trailing blanks") << "81  " << 81.0;
    // These are Arabic-Indic digits, which QChar::isDigit accepts; the reading must stop at them
    // as it does at letters, leaving 0.
    QTest::newRow("non-ascii digits") << QString::fromUtf8("\u0661\u0662") << 0.0;
}

void tst_Conversions::lenientNumber()
{
    QFETCH(QString, text);
    QFETCH(double, expected);
    QCOMPARE(Conversions::lenientNumber(text), expected);
}

void tst_Conversions::strictNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("expected");
    QTest::newRow("port") << "80" << true << 80.0;
    // Surrounding blanks are the one kind of extra text tolerated here; "80abc", which the lenient
    // reading would cut to 80, has to throw.
    QTest::newRow("blanks around") << " 80 " << true << 80.0;
    QTest::newRow("fraction") << "80.5" << true << 80.5;
    QTest::newRow("trailing letters") << "80abc" << false << 0.0;
    QTest::newRow("empty") << "" << false << 0.0;
    QTest::newRow("letters") << "abc" << false << 0.0;
    // Well-formed, but too large for a double, so it must throw instead of yielding infinity.
    QTest::newRow("huge exponent") << "1e999" << false << 0.0;
}

void tst_Conversions::strictNumber()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(double, expected);
    // For invalid rows the expected column is only a filler and is never compared.
    if (valid)
        QCOMPARE(Conversions::strictNumber(text), expected);
    else
        QVERIFY_THROWS_EXCEPTION(ConversionError, Conversions::strictNumber(text));
}

void tst_Conversions::toInt32_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("fits");
    QTest::addColumn<int>("expected");
    // Ties go to the even neighbour: 80.5 gives 80 while 81.5 gives 82, so adding a half and
    // truncating would fail the first row.
    QTest::newRow("half down to even") << 80.5 << true << 80;
    QTest::newRow("half up to even") << 81.5 << true << 82;
    QTest::newRow("negative half") << -2.5 << true << -2;
    QTest::newRow("below half") << 80.49 << true << 80;
    QTest::newRow("max") << 2147483647.0 << true << 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int, so the literal would take a
    // wider type before the minus applied.
    QTest::newRow("min") << -2147483648.0 << true << int(-2147483647 - 1);
    QTest::newRow("max plus one") << 2147483648.0 << false << 0;
    // The range has to be judged after rounding: the tie goes to the even 2147483648, one past the
    // maximum.
    QTest::newRow("rounds past max") << 2147483647.5 << false << 0;
    QTest::newRow("infinite") << double(INFINITY) << false << 0;
    QTest::newRow("nan") << double(NAN) << false << 0;
}

void tst_Conversions::toInt32()
{
    QFETCH(double, value);
    QFETCH(bool, fits);
    QFETCH(int, expected);
    if (fits)
        QCOMPARE(Conversions::toInt32(value), expected);
    else
        QVERIFY_THROWS_EXCEPTION(ConversionError, Conversions::toInt32(value));
}

void tst_Conversions::trimStripsOnlySpaces()
{
    QCOMPARE(Conversions::trim(QStringLiteral("  127.0.0.1 5000 ")), QStringLiteral("127.0.0.1 5000"));
    QCOMPARE(Conversions::trim(QStringLiteral(" 5000")), QStringLiteral("5000"));
    // Tabs must survive, which rules out QString::trimmed, since that strips all whitespace.
    QCOMPARE(Conversions::trim(QStringLiteral("\tx\t")), QStringLiteral("\tx\t"));
    // QString compares null and empty as equal, so either result passes.
    QCOMPARE(Conversions::trim(QStringLiteral("   ")), QString());
}

void tst_Conversions::dayNumber_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("expected");
    QTest::newRow("epoch") << QDate(1899, 12, 30) << "00000";
    // Day 0 is 30 December 1899, so 1 January 1900 is 2 and 31 January is 32, padded with zeros to
    // five digits.
    QTest::newRow("short number padded") << QDate(1900, 1, 31) << "00032";
    QTest::newRow("2000-01-01") << QDate(2000, 1, 1) << "36526";
    QTest::newRow("today's era") << QDate(2026, 12, 18) << "46374";
    // Five digits is a minimum width, not a limit.
    QTest::newRow("six digits not cut") << QDate(2173, 10, 14) << "100000";
}

void tst_Conversions::dayNumber()
{
    QFETCH(QDate, date);
    QFETCH(QString, expected);
    QCOMPARE(DateFormats::dayNumberText(date), expected);
}

void tst_Conversions::timeStampUsesLocaleDateAndSeparator_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("expected");
    const QDateTime when(QDate(2000, 1, 1), QTime(14, 5, 9));
    const QLocale british(QLocale::English, QLocale::UnitedKingdom);
    // The date part is taken from QLocale itself because its short formats can differ between Qt
    // versions; only the time part is fixed text.
    QTest::newRow("en_GB") << british << british.toString(when.date(), QLocale::ShortFormat) + " 14:05:09";
    const QLocale finnish(QLocale::Finnish, QLocale::Finland); // dots between the time fields
    QTest::newRow("fi_FI") << finnish
                           << finnish.toString(when.date(), QLocale::ShortFormat) + " 14.05.09";
    const QLocale american(QLocale::English, QLocale::UnitedStates); // 12-hour locale, still 24-hour stamp
    QTest::newRow("en_US") << american << american.toString(when.date(), QLocale::ShortFormat) + " 14:05:09";
}

void tst_Conversions::timeStampUsesLocaleDateAndSeparator()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, expected);
    // Must stay equal to the moment used in the data slot, from which the expected texts are
    // built.
    const QDateTime when(QDate(2000, 1, 1), QTime(14, 5, 9));
    QCOMPARE(DateFormats::timeStamp(when, locale), expected);
    // Midnight has to show as 00, with every field padded to two digits.
    QCOMPARE(DateFormats::timeStamp(QDateTime(QDate(2000, 1, 1), QTime(0, 0, 0)), QLocale(QLocale::English, QLocale::UnitedKingdom)),
             QLocale(QLocale::English, QLocale::UnitedKingdom).toString(QDate(2000, 1, 1), QLocale::ShortFormat) + " 00:00:00");
}

// Needs no GUI application. The moc include after it is required because the Q_OBJECT class is
// declared in a .cpp file.
QTEST_GUILESS_MAIN(tst_Conversions)
#include "tst_conversions.moc"
