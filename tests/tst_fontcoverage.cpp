// Which characters the installed fonts have, and the box that text layout shows for the
// characters none has (so that Qt never searches every font for them).
#include "support/MissingGlyph.h"
#include "textview/FontCoverage.h"
#include "textview/LineLayout.h"

#include <QColor>
#include <QFontDatabase>
#include <QtTest>

namespace {

// Unassigned, and a noncharacter past the Basic Multilingual Plane: no font maps either.
const QString kUnassigned = QString(QChar(0x0378));
const QString kNoncharacter = QString::fromUcs4(U"\U0002FFFE");
const QString kBox = QString(QChar(0x25A1));
const QString kZeroWidthSpace = QString(QChar(0x200B));

} // namespace

class tst_FontCoverage : public QObject
{
    Q_OBJECT

private slots:
    void knowsWhatTheFontsHave();
    void replacesOnlyWhatNoFontHas_data();
    void replacesOnlyWhatNoFontHas();
    void layoutShowsABoxAndKeepsTheCellText();
};

void tst_FontCoverage::knowsWhatTheFontsHave()
{
    const auto coverage = FontCoverage::ofInstalledFonts();
    // The project's set-up installs DejaVu, which has Latin and Cyrillic.
    QVERIFY(coverage->has(U'A'));
    QVERIFY(coverage->has(U'\u0416'));
    QVERIFY(!coverage->has(U'\u0378'));
    QVERIFY(!coverage->has(U'\U0002FFFE'));
}

void tst_FontCoverage::replacesOnlyWhatNoFontHas_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("all drawable") << QString::fromUtf8("GET \xd0\x96 \xc3\xa9\t") << QString::fromUtf8("GET \xd0\x96 \xc3\xa9\t");
    QTest::newRow("one missing") << QStringLiteral("a") + kUnassigned + QStringLiteral("b")
                                 << QStringLiteral("a") + kBox + QStringLiteral("b");
    QTest::newRow("a pair keeps two places") << kNoncharacter + QStringLiteral("z") << kBox + kZeroWidthSpace + QStringLiteral("z");
    QTest::newRow("only missing ones") << kUnassigned + kUnassigned << kBox + kBox;
}

void tst_FontCoverage::replacesOnlyWhatNoFontHas()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    const auto coverage = FontCoverage::ofInstalledFonts();
    QString replaced = text;
    QCOMPARE(coverage->replaceMissing(replaced), text != shown);
    QCOMPARE(replaced, shown);
    QCOMPARE(replaced.size(), text.size());
}

void tst_FontCoverage::layoutShowsABoxAndKeepsTheCellText()
{
    const auto coverage = FontCoverage::ofInstalledFonts();
    const QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QColor faint(Qt::gray);
    const std::optional<QString> missing = printableWithoutFont(*coverage);
    if (!missing)
        QSKIP("this machine has a font for every script tried");
    const QString text = QStringLiteral("x") + *missing + QStringLiteral("y");
    const QByteArray bytes = text.toUtf8();
    for (const FontCoverage *given : {coverage.get(), static_cast<const FontCoverage *>(nullptr)}) {
        const LineLayout::Style style{font, Qt::LeftToRight, faint, 400, 16, ByteDisplay::Symbols::Pictures, given};
        const auto layout = LineLayout::create(0, bytes, style);
        // The cells still read the character that came; only what is drawn differs.
        QCOMPARE(layout->text.text, text);
        QCOMPARE(layout->layout.text(), given ? QStringLiteral("x") + kBox + QStringLiteral("y") : text);
    }
}

QTEST_MAIN(tst_FontCoverage)
#include "tst_fontcoverage.moc"
