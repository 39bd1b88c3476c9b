// Readable in every palette: the link button's caption on its face, the direction colours and
// the faint marks of the boxes and the transcript keep a WCAG contrast of at least 4.5:1, as
// measured on the pixels the window paints in a light, a dark and a high-contrast palette.
#include "conversation/ConversationWindow.h"
#include "conversation/TranscriptView.h"
#include "runtime/SystemColor.h"
#include "session/SessionRecorder.h"
#include "support/WindowFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QHash>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QToolButton>
#include <QtTest>

#include <memory>

using conversation::ConversationWindow;
using session::Direction;
using session::Side;

namespace {

// Each test renders a widget to an image, passes it to measure() and requires the ratio found to
// be at least this; a ratio of exactly 4.5 passes. said() turns the measurement into the text of a
// failure.
constexpr double kLeastContrast = 4.5;

QPalette lightPalette()
{
    // QStyleFactory::create() hands its style over to the caller, so the unique_ptr frees it on
    // return. The palette is returned by value and outlives the style.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    return fusion->standardPalette();
}

// The dark palette desktops give Fusion.
QPalette darkPalette()
{
    QPalette p;
    const QColor window(53, 53, 53), base(35, 35, 35), text(Qt::white);
    // setColor() without a colour group writes the role for the active, inactive and disabled
    // groups alike, so a control measures the same whether or not its window has the focus.
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(66, 66, 66));
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(160, 160, 160));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Light, QColor(80, 80, 80));
    p.setColor(QPalette::Midlight, QColor(66, 66, 66));
    p.setColor(QPalette::Mid, QColor(40, 40, 40));
    p.setColor(QPalette::Dark, QColor(25, 25, 25));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(42, 130, 218));
    return p;
}

// White on black, as a high-contrast desktop theme has it.
QPalette highContrastPalette()
{
    // The two arguments are the button and the window colour, from which QPalette works out the
    // remaining roles. The calls below replace derived roles, Button among them, which goes from
    // white to black.
    QPalette p(Qt::white, Qt::black);
    p.setColor(QPalette::Window, Qt::black);
    p.setColor(QPalette::Base, Qt::black);
    p.setColor(QPalette::AlternateBase, Qt::black);
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Button, Qt::black);
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(0x3F, 0xF2, 0x3F));
    p.setColor(QPalette::Highlight, QColor(0x1A, 0xEB, 0xFF));
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::Link, QColor(0xFF, 0xFF, 0x00));
    return p;
}

// The background of an area is its most common colour; what is drawn on it is the pixel that
// stands out most (the full ink of the glyphs, where anti-aliasing leaves their middle alone).
struct Measured
{
    QColor background;
    QColor ink;
    // Stays 0 when the area holds no pixel, so a rectangle that misses the image fails the check
    // instead of passing unmeasured.
    double ratio = 0;
};

Measured measure(const QImage &image, const QRect &area)
{
    // Counts by colour. Alpha is forced to opaque in the key, so pixels that differ in nothing but
    // alpha are counted as one colour.
    QHash<QRgb, int> counts;
    // Clipped to the image, because QImage::pixel() must not be asked for a position outside it.
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000u];
    Measured m;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            m.background = QColor::fromRgb(it.key());
        }
    }
    // A second pass is needed because ratios can be taken only once the background is settled.
    // With 900 white, 60 black and 40 grey pixels, white is the background and black the ink, as
    // its ratio of 21 beats that of the grey.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double ratio = SystemColor::contrast(QColor::fromRgb(it.key()), m.background);
        if (ratio > m.ratio) {
            m.ratio = ratio;
            m.ink = QColor::fromRgb(it.key());
        }
    }
    return m;
}

// Gives, for black on white, "#000000 on #ffffff: 21.00:1".
QByteArray said(const Measured &m)
{
    return QStringLiteral("%1 on %2: %3:1").arg(m.ink.name(), m.background.name()).arg(m.ratio, 0, 'f', 2).toUtf8();
}

} // namespace

// Each test runs once per palette row and sets that palette on the application before it makes its
// fixture, so the window is built in the palette being measured. The palette stays set until the
// next row replaces it.
class tst_Contrast : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void linkButtonCaptionStandsOutOnItsFace_data() { palettes(); }
    void linkButtonCaptionStandsOutOnItsFace();
    void faintMarksOfTheBoxesStandOut_data() { palettes(); }
    void faintMarksOfTheBoxesStandOut();
    void transcriptDirectionsAndFaintMarksStandOut_data() { palettes(); }
    void transcriptDirectionsAndFaintMarksStandOut();
    void directionBoxesStandOut_data() { palettes(); }
    void directionBoxesStandOut();

private:
    void palettes();
};

void tst_Contrast::initTestCase()
{
    // One style for the whole run keeps the measured pixels independent of the desktop the test
    // runs on. QApplication takes ownership of the style.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

void tst_Contrast::palettes()
{
    // The column name has to match the variable name in the QFETCH of each test that uses these
    // rows.
    QTest::addColumn<QPalette>("palette");
    QTest::newRow("light") << lightPalette();
    QTest::newRow("dark") << darkPalette();
    QTest::newRow("high contrast") << highContrastPalette();
}

void tst_Contrast::linkButtonCaptionStandsOutOnItsFace()
{
    QFETCH(QPalette, palette);
    QApplication::setPalette(palette);
    WindowFixture f;
    // The first pass measures the button as it starts; the second clicks it and measures it
    // linked, when the window has given it another face colour.
    for (bool linked : {false, true}) {
        if (linked) {
            f.click("cmdLink");
            QCOMPARE(f.button("cmdLink")->text(), QStringLiteral("Break Lin&k"));
            // The face stays the colour the window gives it.
            QCOMPARE(f.button("cmdLink")->BackColor(), 0x0000FF00u);
        }
        CommandButton *button = f.button("cmdLink");
        const QImage face = button->grab().toImage();
        QStyleOptionButton option;
        option.initFrom(button);
        const QRect inner = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        // The contents rectangle leaves out the bevel, and two more pixels come off each side. A
        // frame line inside the area could stand out more than the caption and be taken for its
        // ink.
        const Measured m = measure(face, inner.adjusted(2, 2, -2, -2));
        // Strong green with little red as the most common colour shows that the linked face itself
        // was measured, not the palette's button colour.
        if (linked)
            QVERIFY2(m.background.green() > 200 && m.background.red() < 100, said(m));
        QVERIFY2(m.ratio >= kLeastContrast, said(m));
    }
}

void tst_Contrast::faintMarksOfTheBoxesStandOut()
{
    QFETCH(QPalette, palette);
    QApplication::setPalette(palette);
    WindowFixture f;
    // Nothing but control bytes: every mark in the box is faint.
    for (const char *name : {"txtServerReturn", "txtClientReturn"}) {
        f.box(name)->setText(QByteArray("\x01\x02\x03\x04\x05\x1b\x7f\x01\x02\x03"));
        QWidget *box = f.control(name);
        // At 28 pixels the strokes are thick enough to hold pixels in their full colour. In small
        // text, anti-aliasing could leave blends alone, and the ratio would come out too low.
        box->setFont([] { QFont font = QApplication::font(); font.setPixelSize(28); return font; }());
        QAbstractScrollArea *area = qobject_cast<QAbstractScrollArea *>(box);
        QVERIFY(area);
        // The viewport is grabbed, not the box, which keeps the frame and the scroll bars out of
        // the count.
        const QImage image = area->viewport()->grab().toImage();
        const Measured m = measure(image, image.rect());
        QVERIFY2(m.ratio >= kLeastContrast, QByteArray(name) + ": " + said(m));
    }
}

void tst_Contrast::transcriptDirectionsAndFaintMarksStandOut()
{
    QFETCH(QPalette, palette);
    QApplication::setPalette(palette);
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    // Recorded straight into the recorder, without sockets. Each chunk is one line, so the
    // transcript has four rows: header, data, header, data.
    recorder.recordReceived(Side::Client, QByteArray("GET\n"));
    recorder.recordReceived(Side::Server, QByteArray("\x01\x02\x03\x04\x05\x1b\x7f\n"));
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    auto *window = f.window->findChild<ConversationWindow *>(QStringLiteral("conversationWindow"));
    QVERIFY(window && QTest::qWaitForWindowExposed(window));
    conversation::TranscriptView *view = window->view();
    QFont big = view->font();
    big.setPixelSize(28);
    view->setFont(big);
    QTest::keyClick(view, Qt::Key_Home);
    // The row arithmetic below needs the first header at the very top, so the test waits until the
    // view starts with it.
    QTRY_VERIFY(view->visibleText().startsWith(QStringLiteral(">> ")));
    const QImage image = view->viewport()->grab().toImage();
    // Image pixels, not logical ones: with a line spacing of 40 and a device pixel ratio of 2, row
    // 1 starts at y = 80.
    const int line = QFontMetrics(big).lineSpacing() * int(image.devicePixelRatio());
    // Rows: the client's header and data, the server's header and its faint data. The
    // direction bar at the left is left out: it is no text.
    const char *what[] = {"client header", "client data", "server header", "server faint marks"};
    for (int row = 0; row < 4; ++row) {
        // With a line of 40 pixels, row 2 covers y = 80 to 119. Starting at x = 6 skips the bar at
        // the left.
        const Measured m = measure(image, QRect(6, row * line, image.width() - 6, line));
        QVERIFY2(m.ratio >= kLeastContrast, QByteArray(what[row]) + ": " + said(m));
    }
}

void tst_Contrast::directionBoxesStandOut()
{
    QFETCH(QPalette, palette);
    QApplication::setPalette(palette);
    WindowFixture f;
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    auto *window = f.window->findChild<ConversationWindow *>(QStringLiteral("conversationWindow"));
    QVERIFY(window && QTest::qWaitForWindowExposed(window));
    for (const char *name : {"showClientToRelay", "showServerToRelay"}) {
        auto *box = window->findChild<QCheckBox *>(QLatin1String(name));
        const QImage image = box->grab().toImage();
        QStyleOptionButton option;
        option.initFrom(box);
        // initFrom() copies the state, rectangle, font metrics and palette of the widget but not
        // its caption, so that is set by hand.
        option.text = box->text();
        const QRect text = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
        // Measured on the contents part, without the tick box. The ink serves twice: for the
        // contrast, and below as the exact colour of the direction, compared without alpha.
        const Measured m = measure(image, text);
        QVERIFY2(m.ratio >= kLeastContrast, QByteArray(name) + ": " + said(m));
        // Drawn in its direction's colour.
        QCOMPARE(m.ink.rgb() & 0xFFFFFF, conversation::TranscriptView::directionColour(
                                              QLatin1String(name) == QLatin1String("showClientToRelay") ? Direction::ClientToRelay
                                                                                                        : Direction::ServerToRelay,
                                              window->palette()).rgb() & 0xFFFFFF);
    }
}

QTEST_MAIN(tst_Contrast)
#include "tst_contrast.moc"
