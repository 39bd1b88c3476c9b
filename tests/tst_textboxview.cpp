// The text box widget: how bytes map to screen cells, the display line index, editing with the
// keyboard and the mouse, focus, and how appends are gathered into few repaints.
#include "text/ByteDisplay.h"
#include "text/TextBoxModel.h"
#include "textview/TextBoxView.h"

#include <QAccessible>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>
#include <random>

using ByteDisplay::Cell;
using ByteDisplay::DisplayLineIndex;

namespace {

// fromHex skips anything that is not a hex digit, so the callers may group bytes with spaces: "41
// 00 c3a9" gives the four bytes 41 00 C3 A9.
QByteArray hex(const char *digits)
{
    return QByteArray::fromHex(digits);
}

// Builds the text expected for a byte shown on its own. Only the digits go through toUpper, so the
// leading x stays small: 0xFF gives "xFF", and 0x0A would be padded from "A" to "x0A".
QString hexCell(uchar byte)
{
    return QLatin1Char('x') + QString::number(byte, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

// A window with a line edit on each side of the box, so that focus has somewhere to go.
struct BoxWindow
{
    // The layout already belongs to the window, so each addWidget makes the window the parent of
    // the widget. That also sets the order of the focus chain: before, view, after. tabMovesFocus
    // relies on this order.
    BoxWindow()
    {
        auto *layout = new QVBoxLayout(&window);
        before = new QLineEdit;
        view = new TextBoxView;
        after = new QLineEdit;
        // Font and size are fixed because several tests depend on where rows wrap and how many
        // fit, for example on a 150 character line taking more than one row.
        view->setFont(QFont(QStringLiteral("DejaVu Sans Mono"), 10));
        view->setFixedSize(265, 153);
        layout->addWidget(before);
        layout->addWidget(view);
        layout->addWidget(after);
    }

    // Returns false when the window does not become active or the box does not get the focus in
    // time. The window must be active first, because hasFocus() stays false in an inactive window.
    // Callers wrap the call in QVERIFY, so that no keys are sent to a box without focus.
    bool show()
    {
        window.show();
        window.activateWindow();
        if (!QTest::qWaitForWindowActive(&window))
            return false;
        view->setFocus();
        return QTest::qWaitFor([this] { return view->hasFocus(); });
    }

    // Waits until the screen shows every byte of the model.
    bool caughtUp()
    {
        // Only the sizes are compared, so this returns at once when an edit left the length
        // unchanged, even if the screen still shows the old text. Use refreshed() in that case.
        return QTest::qWaitFor([this] { return view->displayedSize() == view->model()->size(); });
    }

    // Waits for the next deferred update, for changes that leave the size as it was.
    bool refreshed()
    {
        // The spy starts to listen only here, after the caller has changed the model. This works
        // because the box updates later from the event loop. Call it right after the change: if
        // events ran in between, the signal would already be gone and the wait would end with
        // false after five seconds.
        QSignalSpy spy(view, &TextBoxView::viewCaughtUp);
        return spy.wait(5000);
    }

    // Owns the layout and the three widgets through Qt's parent relation, so the plain pointers
    // below need no delete and become invalid together with this window.
    QWidget window;
    QLineEdit *before;
    TextBoxView *view;
    QLineEdit *after;
};

// QTest::keyClicks takes only ASCII: other characters arrive as key events with text alone.
void typeInto(QWidget *widget, const QString &text)
{
    // The loop goes by UTF-16 units, one press and release for each. Pass only characters up to
    // U+FFFF, since a higher one would be split into two surrogates that arrive as separate
    // events.
    for (const QChar ch : text) {
        if (ch.unicode() < 0x80) {
            QTest::keyClick(widget, char(ch.unicode()));
            continue;
        }
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        // sendEvent delivers at once and does not take ownership, so the events can live on the
        // stack, and the box has handled the press before the release is sent.
        QCoreApplication::sendEvent(widget, &press);
        QCoreApplication::sendEvent(widget, &release);
    }
}

// The caret rectangle that the box reports to input methods, empty when the caret is off screen.
QRect caretRect(TextBoxView *view)
{
    // The rectangle is in the coordinates of the whole box, not of its viewport. Code that aims
    // mouse events at the viewport has to subtract the viewport's position, as
    // mousePlacesAndExtendsTheCaret does.
    return view->inputMethodQuery(Qt::ImCursorRectangle).toRect();
}

// Both rectangles are in box coordinates: geometry() gives the viewport's place inside the box,
// while rect() would start at 0,0 and be off by the frame. The whole caret must lie inside, so a
// caret cut by the edge counts as not on screen.
bool caretOnScreen(TextBoxView *view)
{
    const QRect caret = caretRect(view);
    return caret.isValid() && view->viewport()->geometry().contains(caret);
}

// Test data: text words with CR LF, random bytes, or a dense mix of UTF-8 pieces that are
// sometimes whole and sometimes broken, with few line feeds so that long lines are cut.
using Generator = std::function<QByteArray(std::mt19937 &, int)>;

// The returned function makes exactly the requested number of bytes. It draws from the caller's
// random engine by reference, so a fixed seed repeats the same data while successive calls give
// different chunks. A kind other than "text" or "binary", such as "utf8", gets the mix of UTF-8
// pieces.
Generator generator(const QString &kind)
{
    if (kind == QLatin1String("text")) {
        return [](std::mt19937 &random, int length) {
            static const char *const kWords[] = {"alpha ", "beta ", "gamma\r\n", "delta ", "\r\n", "e "};
            QByteArray out;
            while (out.size() < length)
                out += kWords[random() % 6];
            // The last word may run past the requested length and is cut here, which can leave a
            // CR at the end of one chunk whose LF never follows.
            return out.left(length);
        };
    }
    if (kind == QLatin1String("binary")) {
        return [](std::mt19937 &random, int length) {
            // The array may start uninitialized because the loop below writes every byte of it.
            QByteArray out(length, Qt::Uninitialized);
            for (char &c : out) {
                c = char(random());
                // Seven of eight line feeds become 'n'. A random byte is a line feed once in 256,
                // so about one byte in 2048 remains a line feed and lines get long.
                if (c == '\n' && random() % 8 != 0)
                    c = 'n';
            }
            return out;
        };
    }
    return [](std::mt19937 &random, int length) {
        static const uchar kBytes[] = {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 'a', 0x85, 0xC2};
        QByteArray out;
        while (out.size() < length) {
            // A quarter of the turns add a whole four-byte character and a quarter a whole
            // three-byte one. The other half add a single byte from the table, which may or may
            // not form a sequence with its neighbours.
            switch (random() % 4) {
            case 0:
                out += "\xF0\x9F\x98\x80";
                break;
            case 1:
                out += "\xE2\x82\xAC";
                break;
            default:
                out += char(kBytes[random() % sizeof kBytes]);
            }
            // A turn adds 4/4 + 3/4 + 2/4 = 2.25 bytes on average, so line feeds are about 45000
            // bytes apart and nearly all line ends in this data are cuts made by the index.
            if (random() % 20000 == 0)
                out += '\n';
        }
        // Cutting to the length can split a character. When chunks are appended one after another,
        // this puts broken sequences at the chunk ends.
        return out.left(length);
    };
}

// Checks what the display line index promises: lines end at LF or within kMaxLineBytes, and
// decoding the display lines one by one gives exactly the cells of decoding whole lines.
void checkIndex(const TextBoxModel &model, const DisplayLineIndex &index)
{
    const QByteArray text = model.text();
    QCOMPARE(index.size(), qint64(text.size()));
    QCOMPARE(index.start(0), qint64(0));

    std::vector<Cell> byDisplayLine;
    for (qsizetype line = 0; line < index.count(); ++line) {
        const qint64 start = index.start(line);
        const qint64 end = index.end(line);
        // Only the last display line may be empty: it is the line after a final line feed, or the
        // single line of an empty text.
        QVERIFY2(end > start || line == index.count() - 1, "empty line before the end");
        QVERIFY2(end - start <= DisplayLineIndex::kMaxLineBytes + 2, "line too long");
        const QByteArray bytes = text.mid(start, end - start);
        const qsizetype lineFeed = bytes.indexOf('\n');
        QVERIFY2(lineFeed < 0 || lineFeed == bytes.size() - 1, "line feed inside a line");
        // A line without a line feed that is not the last one was cut for its length. It must be
        // longer than half the limit, so an index that cuts far too early fails here even though
        // its lines are short enough.
        if (lineFeed < 0 && end < text.size())
            QVERIFY2(end - start > DisplayLineIndex::kMaxLineBytes / 2, "a short line ends without a line feed");
        // The line's start is passed as the base offset, so the cells carry positions in the whole
        // text and can be compared with those decoded from whole lines below.
        const auto cells = ByteDisplay::cells(bytes, start);
        byDisplayLine.insert(byDisplayLine.end(), cells.begin(), cells.end());
    }
    if (!text.isEmpty() && text.back() == '\n')
        QCOMPARE(index.start(index.count() - 1), qint64(text.size()));

    // The reference decoding splits at line feeds only. "ab\nc" is decoded as the ranges 0 to 3
    // and 3 to 4, with the line feed belonging to the line it ends. A cut through the middle of a
    // character would show up as different cells in the other list.
    std::vector<Cell> byLogicalLine;
    qint64 start = 0;
    while (start < text.size()) {
        qint64 end = text.indexOf('\n', start);
        end = end < 0 ? text.size() : end + 1;
        const auto cells = ByteDisplay::cells(text.mid(start, end - start), start);
        byLogicalLine.insert(byLogicalLine.end(), cells.begin(), cells.end());
        start = end;
    }
    // The counts are compared first because their failure message shows both numbers, while the
    // comparison of the lists can only say that they differ.
    QCOMPARE(byDisplayLine.size(), byLogicalLine.size());
    QVERIFY2(byDisplayLine == byLogicalLine, "display lines decode differently from whole lines");
}

} // namespace

// QTest runs each private slot as a test, in the order declared here. A slot whose name ends in
// _data is not a test itself: it fills a table, and the slot of the same name without the ending
// then runs once for each row, reading its columns with QFETCH by name.
class tst_TextBoxView final : public QObject
{
    Q_OBJECT

private slots:
    void cells_data();
    void cells();
    void controlNames_data();
    void controlNames();
    void lineIndexFollowsAppendsAndEdits_data();
    void lineIndexFollowsAppendsAndEdits();
    void keyboardEditsTheModel_data();
    void keyboardEditsTheModel();
    void verticalMovesFollowWrappedRows();
    void scrollRangeFollowsEditsAmongManyLines();
    void pageKeysMoveByAScreen();
    void inputMethodCommitIsTyping();
    void mousePlacesAndExtendsTheCaret();
    void tabMovesFocus_data();
    void tabMovesFocus();
    void splitCharacterShowsOnceComplete();
    void appendsAreGathered();
    void boxesSharingScansShowTheSameLines();
    void caretIsScrolledIntoView_data();
    void caretIsScrolledIntoView();
    void accessibleTextReadsRanges_data();
    void accessibleTextReadsRanges();
    void accessibleEditsTheText_data();
    void accessibleEditsTheText();
    void copyAndPasteKeepEveryByte_data();
    void copyAndPasteKeepEveryByte();
    void textFromElsewhereGetsCrLf_data();
    void textFromElsewhereGetsCrLf();
    void paletteAndScreenshot();
};

// --- Screen cells ---------------------------------------------------------------------------

void tst_TextBoxView::cells_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("texts");
    // One letter per cell: n normal, f faint, b line break.
    QTest::addColumn<QString>("kinds");

    QTest::newRow("plain text") << QByteArray("ab c") << QStringList{"a", "b", " ", "c"} << "nnnn";
    // The CR is a visible faint cell, while the LF is a cell without text that is marked as the
    // line break. Both stay separate cells of one byte each.
    QTest::newRow("CR LF") << QByteArray("\r\n") << QStringList{QStringLiteral("\u240D"), QString()} << "fb";
    // The explicit length is needed because a QByteArray made from a plain C string ends before
    // the first NUL and would be empty here.
    QTest::newRow("NUL") << QByteArray("\0", 1) << QStringList{QStringLiteral("\u2400")} << "f";
    QTest::newRow("TAB and DEL") << QByteArray("\t\x7f") << QStringList{QStringLiteral("\u2409"), QStringLiteral("\u2421")}
                                 << "ff";
    QTest::newRow("0xFF") << hex("ff") << QStringList{"xFF"} << "f";
    QTest::newRow("two-byte character") << hex("c3a9") << QStringList{QStringLiteral("\u00E9")} << "n";
    QTest::newRow("four-byte character") << hex("f09f9880") << QStringList{QString::fromUtf8("\xF0\x9F\x98\x80")} << "n";
    // A sequence that is not complete falls apart into one cell per byte. With a following letter,
    // as in the next row, the letter must still be decoded as itself and not be swallowed by the
    // broken sequence.
    QTest::newRow("truncated sequence") << hex("e282") << QStringList{"xE2", "x82"} << "ff";
    QTest::newRow("truncated before text") << hex("e2827a") << QStringList{"xE2", "x82", "z"} << "ffn";
    QTest::newRow("lone continuation byte") << hex("618062") << QStringList{"a", "x80", "b"} << "nfn";
    // The two bytes would spell U+002F, which has a shorter form of one byte. UTF-8 forbids longer
    // forms, so each byte is shown as a bad byte.
    QTest::newRow("overlong two bytes") << hex("c0af") << QStringList{"xC0", "xAF"} << "ff";
    QTest::newRow("overlong three bytes") << hex("e080af") << QStringList{"xE0", "x80", "xAF"} << "fff";
    // The three bytes would decode to U+D800, a surrogate, which is not allowed in UTF-8. They
    // have the right pattern, so a decoder that looks only at lead and continuation bits would
    // accept them.
    QTest::newRow("UTF-16 surrogate") << hex("eda080") << QStringList{"xED", "xA0", "x80"} << "fff";
    // The bytes would decode to U+110000, one past the last code point, so all four are shown one
    // by one.
    QTest::newRow("above U+10FFFF") << hex("f4908080") << QStringList{"xF4", "x90", "x80", "x80"} << "ffff";
    // This is valid UTF-8 for U+0085, so it stays one cell of two bytes, unlike the bad sequences
    // above. It has no visible form, so the cell shows the hex of both bytes in faint text.
    QTest::newRow("C1 control") << hex("c285") << QStringList{"xC2x85"} << "f";
    QTest::newRow("line separator") << hex("e280a8") << QStringList{"xE2x80xA8"} << "f";
    // Six cells over seven bytes: A at 0, NUL at 1, the two-byte character at 2, 0xFF at 4, CR at
    // 5 and LF at 6.
    QTest::newRow("mixed line") << hex("41 00 c3a9 ff 0d 0a")
                                << QStringList{"A", QStringLiteral("\u2400"), QStringLiteral("\u00E9"), "xFF",
                                               QStringLiteral("\u240D"), QString()}
                                << "nfnffb";

    QByteArray all;
    QStringList texts;
    QString kinds;
    // Counting upwards puts 0x80 to 0xBF after 0x7F, where no lead byte opens a sequence, and
    // follows each byte from 0xC0 on with a higher one, which is no continuation byte. So each
    // value is judged alone.
    for (int value = 0; value < 256; ++value) {
        all += char(value);
        if (value == '\n') {
            texts << QString();
            kinds += 'b';
        } else if (value < 0x20) {
            // The control pictures lie in the order of the codes, so the picture of 0x09 is
            // U+2409. DEL does not follow this rule: its picture is U+2421 and has its own branch
            // below.
            texts << QString(QChar(0x2400 + value));
            kinds += 'f';
        } else if (value < 0x7F) {
            texts << QString(QChar(value));
            kinds += 'n';
        } else if (value == 0x7F) {
            texts << QStringLiteral("\u2421");
            kinds += 'f';
        } else {
            // No two neighbours form a sequence: each byte shows on its own.
            texts << hexCell(uchar(value));
            kinds += 'f';
        }
    }
    QTest::newRow("all 256 byte values") << all << texts << kinds;
}

// Checks cells() and lineText() against the same table row. The first gives a list of cells, the
// second one string with arrays that map cells to bytes and characters, and both must describe the
// same cells.
void tst_TextBoxView::cells()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, texts);
    QFETCH(QString, kinds);

    // A base other than zero shows that cells add it to their offsets. lineText() further down
    // takes no base, so the offset is subtracted again before comparing.
    constexpr qint64 kOffset = 1000;
    const std::vector<Cell> cells = ByteDisplay::cells(bytes, kOffset);
    // This must come before the loop, which uses the same index for the cells, the expected texts
    // and the kinds.
    QCOMPARE(qsizetype(cells.size()), texts.size());
    // Holds where the next cell has to start. Comparing each offset with it rules out gaps and
    // overlaps, and the comparison after the loop makes sure that the cells reach the last byte.
    qint64 next = kOffset;
    for (size_t i = 0; i < cells.size(); ++i) {
        const Cell &cell = cells[i];
        QCOMPARE(cell.offset, next);
        QVERIFY(cell.length >= 1 && cell.length <= 4);
        next += cell.length;
        QCOMPARE(cell.text, texts[qsizetype(i)]);
        const QChar kind = kinds[qsizetype(i)];
        // The two flags are checked against one letter, so a line break cell must not be faint and
        // a faint cell must not be a line break.
        QCOMPARE(cell.faint, kind == QLatin1Char('f'));
        QCOMPARE(cell.lineBreak, kind == QLatin1Char('b'));
    }
    QCOMPARE(next, kOffset + bytes.size());

    // The flattened form used for layout shows the same characters, faint where the cells are.
    const ByteDisplay::LineText line = ByteDisplay::lineText(bytes);
    // A line break cell has empty text, so it adds nothing to the joined string although it still
    // counts as a cell.
    QCOMPARE(line.text, texts.join(QString()));
    QCOMPARE(line.cellCount(), int(cells.size()));
    for (int i = 0; i < line.cellCount(); ++i) {
        QCOMPARE(qint64(line.cellBytes[size_t(i)]), cells[size_t(i)].offset - kOffset);
        // cellChars has one entry more than there are cells, so cell i covers the characters from
        // entry i up to entry i + 1. A cell "xFF" covers three characters, and all three must be
        // faint. A line break covers none, and the loop body is skipped.
        for (int ch = line.cellChars[size_t(i)]; ch < line.cellChars[size_t(i) + 1]; ++ch) {
            // Each run is a pair of first character and length, so a run of 2 and 3 covers the
            // characters 2, 3 and 4.
            const bool faint = std::any_of(line.faintRuns.begin(), line.faintRuns.end(), [ch](const auto &run) {
                return ch >= run.first && ch < run.first + run.second;
            });
            QCOMPARE(faint, cells[size_t(i)].faint);
        }
    }
}

void tst_TextBoxView::controlNames_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("CR LF") << QByteArray("\r\n") << QStringList{"CR", QString()};
    QTest::newRow("NUL") << QByteArray("\0", 1) << QStringList{"NUL"};
    QTest::newRow("TAB and ESC") << QByteArray("\t\x1b") << QStringList{"TAB", "ESC"};
    QTest::newRow("DEL") << QByteArray("\x7f") << QStringList{"DEL"};
    QTest::newRow("text and bad bytes unchanged") << hex("41 ff c3a9") << QStringList{"A", "xFF", QStringLiteral("\u00E9")};
}

// For fonts without control pictures the same cells show names instead.
void tst_TextBoxView::controlNames()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, texts);
    const std::vector<Cell> pictures = ByteDisplay::cells(bytes);
    // The two lists may differ in their texts only. Offsets, lengths and faintness must match, so
    // positions in the text do not depend on which symbols the font allows.
    const std::vector<Cell> names = ByteDisplay::cells(bytes, 0, ByteDisplay::Symbols::Names);
    QCOMPARE(qsizetype(names.size()), texts.size());
    // Makes sure that the loop can use the same index for both lists.
    QCOMPARE(names.size(), pictures.size());
    for (size_t i = 0; i < names.size(); ++i) {
        QCOMPARE(names[i].text, texts[qsizetype(i)]);
        QCOMPARE(names[i].offset, pictures[i].offset);
        QCOMPARE(names[i].length, pictures[i].length);
        QCOMPARE(names[i].faint, pictures[i].faint);
    }
}

// --- Display line index ---------------------------------------------------------------------

void tst_TextBoxView::lineIndexFollowsAppendsAndEdits_data()
{
    // The kind selects a generator. "utf8" is not named there and gets the default, the mix of
    // whole and broken sequences.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("seed");
    QTest::newRow("text") << "text" << 1;
    QTest::newRow("binary") << "binary" << 2;
    QTest::newRow("UTF-8 pieces without line feeds") << "utf8" << 3;
    QTest::newRow("UTF-8 pieces, other seed") << "utf8" << 4;
}

// The index learns of changes only through the model's three signals. First many appends are
// compared with a rebuild from nothing, then random edits mixed with a few appends are checked
// against the promises in checkIndex.
void tst_TextBoxView::lineIndexFollowsAppendsAndEdits()
{
    QFETCH(QString, kind);
    QFETCH(int, seed);
    const Generator generate = generator(kind);
    std::mt19937 random(seed);

    TextBoxModel model;
    DisplayLineIndex index;
    // The lambdas hold the two locals by reference. The connections end when the model is
    // destroyed at the end of this function, so none of them outlives the index for later use.
    connect(&model, &TextBoxModel::textReset, this, [&] { index.rebuild(model); });
    connect(&model, &TextBoxModel::appended, this, [&] { index.appended(model); });
    connect(&model, &TextBoxModel::edited, this,
            [&](qint64 pos, qint64 removed, qint64 inserted) { index.edited(model, pos, removed, inserted); });

    // Chunks from one byte to beyond a display line, so that sequences and cuts fall across
    // chunk ends.
    for (int i = 0; i < 300; ++i) {
        // Every 25th chunk has 1 to 9000 bytes, the others 1 to 40.
        const int length = i % 25 == 0 ? 1 + int(random() % 9000) : 1 + int(random() % 40);
        model.append(generate(random, length));
    }
    checkIndex(model, index);
    // checkIndex can only return from itself when it fails, so the test has to stop here on its
    // own.
    if (QTest::currentTestFailed())
        return;

    // Lines built up chunk by chunk must start exactly where a single scan of the whole text puts
    // them. The cuts must not depend on how the data was split into chunks. After the edits below
    // only the rules in checkIndex are required, not the same starts.
    DisplayLineIndex fresh;
    fresh.rebuild(model);
    QCOMPARE(fresh.count(), index.count());
    for (qsizetype line = 0; line < fresh.count(); ++line)
        QCOMPARE(fresh.start(line), index.start(line));

    for (int i = 0; i < 400; ++i) {
        // The + 1 lets the position be the end of the text itself, and it also keeps the divisor
        // above zero when the text is empty.
        const qint64 pos = qint64(random() % quint64(model.size() + 1));
        // The removed length is limited to what follows the position. One edit in six may remove
        // up to 5999 bytes and so span several lines, the others remove 0 to 4.
        const qint64 removed = std::min<qint64>(model.size() - pos, random() % 6 == 0 ? random() % 6000 : random() % 5);
        // One insertion in eight has up to 4999 bytes, the others 0 to 4. Both lengths can be
        // zero, so an edit that changes nothing also occurs.
        model.replace(pos, removed, generate(random, random() % 8 == 0 ? int(random() % 5000) : int(random() % 5)));
        // Each check decodes the whole text twice, so it runs only for every 40th edit and once
        // more after the last one.
        if (i % 40 == 0 || i == 399) {
            checkIndex(model, index);
            if (QTest::currentTestFailed())
                return;
        }
        // At 50, 150, 250 and 350 a tiny append follows an edit, so appending must also work from
        // an index that edits have changed.
        if (i % 100 == 50)
            model.append(generate(random, 1 + int(random() % 3)));
    }
}

// --- Keyboard and mouse ---------------------------------------------------------------------

void tst_TextBoxView::keyboardEditsTheModel_data()
{
    // Positions in the steps are byte offsets, not characters. The rows that follow give the text
    // before, the steps in order and the exact bytes after them.
    QTest::addColumn<QByteArray>("initial");
    // Each step is a key sequence in <>, "caret=N", "clipboard=text", "append=text",
    // "appendhex=digits", or text to type.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("Enter types CR LF") << QByteArray() << QStringList{"ab", "<Return>", "c"} << QByteArray("ab\r\nc");
    QTest::newRow("typed é is UTF-8") << QByteArray() << QStringList{QStringLiteral("\u00E9")} << hex("c3a9");
    QTest::newRow("Backspace removes a whole character")
        << QByteArray("x") << QStringList{"<Ctrl+End>", QStringLiteral("\u00E9"), "<Backspace>"} << QByteArray("x");
    // The letter takes byte 0 and the character bytes 1 to 4, so caret 5 is the end of the text
    // and one Backspace has to remove four bytes.
    QTest::newRow("Backspace after a four-byte character")
        << hex("41 f09f9880") << QStringList{"caret=5", "<Backspace>"} << QByteArray("A");
    // Caret 3 is just after the LF. One key press removes the bytes 1 and 2 together, so no lone
    // CR is left behind.
    QTest::newRow("Backspace removes CR LF together") << QByteArray("a\r\nb") << QStringList{"caret=3", "<Backspace>"}
                                                       << QByteArray("ab");
    QTest::newRow("Delete removes one bad byte") << hex("ff fe 7a") << QStringList{"caret=0", "<Del>"} << hex("fe 7a");
    QTest::newRow("Left steps over a character") << hex("c3a9") << QStringList{"caret=2", "<Left>", "x"}
                                                  << hex("78 c3a9");
    QTest::newRow("Right steps over a character") << hex("c3a9 7a") << QStringList{"caret=0", "<Right>", "-"}
                                                   << hex("c3a9 2d 7a");
    QTest::newRow("Shift+Right selects cells") << QByteArray("hello") << QStringList{"caret=0", "<Shift+Right>", "<Shift+Right>", "<Del>"}
                                               << QByteArray("llo");
    QTest::newRow("Ctrl+A then typing replaces everything") << hex("00 ff 0d0a c3")
                                                            << QStringList{"<Ctrl+A>", "new"} << QByteArray("new");
    // The second row starts at byte 5. Home moves the caret from 7 to 5, where X goes in, and End
    // then moves it to 9, behind "Xdef".
    QTest::newRow("Home and End of a row") << QByteArray("abc\r\ndef") << QStringList{"caret=7", "<Home>", "X", "<End>", "Y"}
                                           << QByteArray("abc\r\nXdefY");
    // Caret 6 is one character into the second row, so Up leads to byte 1 of the first row.
    QTest::newRow("Up keeps the column") << QByteArray("abc\r\ndef") << QStringList{"caret=6", "<Up>", "X"}
                                         << QByteArray("aXbc\r\ndef");
    // Caret 2 is two characters into the first row, and the second row starts at byte 5, so Down
    // leads to byte 7, between e and f.
    QTest::newRow("Down keeps the column") << QByteArray("abc\r\ndef") << QStringList{"caret=2", "<Down>", "X"}
                                           << QByteArray("abc\r\ndeXf");
    QTest::newRow("Ctrl+Home and Ctrl+End") << QByteArray("abc") << QStringList{"caret=1", "<Ctrl+End>", "Z", "<Ctrl+Home>", "A"}
                                            << QByteArray("AabcZ");
    QTest::newRow("Ctrl+Right to the next word") << QByteArray("foo bar") << QStringList{"caret=0", "<Ctrl+Right>", "X"}
                                                 << QByteArray("foo Xbar");
    QTest::newRow("Ctrl+Left to the word start") << QByteArray("foo bar") << QStringList{"caret=6", "<Ctrl+Left>", "X"}
                                                 << QByteArray("foo Xbar");
    QTest::newRow("paste enters line breaks as CR LF")
        << QByteArray() << QStringList{"clipboard=a\nb\r\nc\rd", "<Ctrl+V>"} << QByteArray("a\r\nb\r\nc\r\nd");
    QTest::newRow("cut and paste twice") << QByteArray("ab") << QStringList{"<Ctrl+A>", "<Ctrl+X>", "<Ctrl+V>", "<Ctrl+V>"}
                                         << QByteArray("abab");
    QTest::newRow("copy keeps the text") << QByteArray("ab") << QStringList{"<Ctrl+A>", "<Ctrl+C>", "<Ctrl+End>", "<Ctrl+V>"}
                                         << QByteArray("abab");
    // The three letters are three key presses but one undo step. The text given to setText must
    // survive the undo.
    QTest::newRow("undo takes back typed characters together")
        << QByteArray("x") << QStringList{"<Ctrl+End>", "abc", "<Ctrl+Z>"} << QByteArray("x");
    QTest::newRow("undo and redo with Ctrl+Y") << QByteArray() << QStringList{"abc", "<Ctrl+Z>", "<Ctrl+Y>"} << QByteArray("abc");
    QTest::newRow("redo with Ctrl+Shift+Z") << QByteArray() << QStringList{"abc", "<Ctrl+Z>", "<Ctrl+Shift+Z>"}
                                            << QByteArray("abc");
    QTest::newRow("undo restores exact bytes") << hex("00 ff 0d0a c3 0a 80")
                                               << QStringList{"<Ctrl+A>", "<Del>", "<Ctrl+Z>"} << hex("00 ff 0d0a c3 0a 80");
    // Replacing the selection and the letters typed after it form one step, so a single undo
    // brings back the selected text.
    QTest::newRow("undo after typing over a selection") << QByteArray("abc") << QStringList{"<Ctrl+A>", "xy", "<Ctrl+Z>"}
                                                        << QByteArray("abc");
    // The text is "acb" before the undo. Only the c goes, because the move to the left closed the
    // step that typed "ab".
    QTest::newRow("a caret move ends the typing step") << QByteArray() << QStringList{"ab", "<Left>", "c", "<Ctrl+Z>"}
                                                       << QByteArray("ab");
    // Before the undo the text is "abcd". Undo must take out the typed b at byte 1 and leave the
    // bytes that arrived behind it, rather than put back a saved copy of the whole text.
    QTest::newRow("undo keeps bytes appended since") << QByteArray("a")
                                                     << QStringList{"<Ctrl+End>", "b", "append=cd", "<Ctrl+Z>"}
                                                     << QByteArray("acd");
    // The two halves of a character arrive in separate appends. Together with the x they end at
    // byte 3, where typing goes on.
    QTest::newRow("typing at the end of received data") << QByteArray("x")
                                                        << QStringList{"appendhex=c3", "appendhex=a9", "caret=3", "!"}
                                                        << hex("78 c3a9 21");
}

// Plays the steps of a row one after another. What a step does depends on its beginning, and a
// step that matches none of the known beginnings is typed as text.
void tst_TextBoxView::keyboardEditsTheModel()
{
    QFETCH(QByteArray, initial);
    QFETCH(QStringList, steps);
    QFETCH(QByteArray, expected);

    BoxWindow box;
    QVERIFY(box.show());
    TextBoxModel *model = box.view->model();
    model->setText(initial);
    for (const QString &step : steps) {
        if (step.startsWith(QLatin1Char('<'))) {
            // Strips the angle brackets and lets QKeySequence parse the rest, so "<Ctrl+Shift+Z>"
            // becomes the key Z with two modifiers. Only the first combination is used, so a step
            // can name just one.
            const QKeyCombination key = QKeySequence(step.mid(1, step.size() - 2))[0];
            QTest::keyClick(box.view, key.key(), key.keyboardModifiers());
        } else if (step.startsWith(QLatin1String("caret="))) {
            model->setSelStart(step.mid(6).toLongLong());
        } else if (step.startsWith(QLatin1String("clipboard="))) {
            // Sets plain text as another program would, without the box's own clipboard format.
            // Therefore pasting it turns line breaks into CR LF.
            QGuiApplication::clipboard()->setText(step.mid(10));
        } else if (step.startsWith(QLatin1String("append="))) {
            model->append(step.mid(7).toUtf8());
        } else if (step.startsWith(QLatin1String("appendhex="))) {
            model->append(QByteArray::fromHex(step.mid(10).toLatin1()));
        } else {
            typeInto(box.view, step);
        }
    }
    QCOMPARE(model->text(), expected);
    QVERIFY(box.caughtUp());
}

void tst_TextBoxView::verticalMovesFollowWrappedRows()
{
    BoxWindow box;
    QVERIFY(box.show());
    TextBoxModel *model = box.view->model();
    // 150 characters without a line feed are one line of text that the narrow box has to wrap.
    // Every move in this test is therefore between rows of the same line.
    model->setText(QByteArray("word ").repeated(30));
    model->setSelStart(2);
    QVERIFY(box.refreshed());
    // The caret rectangles stand in for the layout: their top tells the row and their left edge
    // the column, without any knowledge of where the text wraps.
    const QRect first = caretRect(box.view);
    QVERIFY(first.isValid());

    QTest::keyClick(box.view, Qt::Key_Down);
    const QRect second = caretRect(box.view);
    QCOMPARE(second.top(), first.top() + first.height());
    // The nearest character boundary need not lie exactly below, so the caret may be off by up to
    // half its height.
    QVERIFY(std::abs(second.left() - first.left()) <= first.height() / 2);
    const qint64 onSecondRow = model->selStart();
    QVERIFY(onSecondRow > 2);

    // End stays on the wrapped row instead of jumping to the start of the next one.
    QTest::keyClick(box.view, Qt::Key_End);
    QCOMPARE(caretRect(box.view).top(), second.top());
    QVERIFY(caretRect(box.view).left() > second.left());
    QTest::keyClick(box.view, Qt::Key_Home);
    QCOMPARE(caretRect(box.view).top(), second.top());
    // Home puts the caret at the left edge of the row, which is left of the first caret because
    // that one stood behind two characters.
    QVERIFY(caretRect(box.view).left() < first.left());

    QTest::keyClick(box.view, Qt::Key_Up);
    // After Home the column is the left edge, so Up leads to the very start of the text and not
    // back to offset 2.
    QCOMPARE(model->selStart(), qint64(0));
    QTest::keyClick(box.view, Qt::Key_Down);
    QTest::keyClick(box.view, Qt::Key_Right);
    QTest::keyClick(box.view, Qt::Key_Right);
    QTest::keyClick(box.view, Qt::Key_Up);
    // Two steps to the right of the row start, then Up, give offset 2: the column is taken from
    // where the last sideways move ended.
    QCOMPARE(model->selStart(), qint64(2));

    // Down on the last row goes to the end.
    for (int i = 0; i < 10 && model->selStart() < model->size(); ++i)
        QTest::keyClick(box.view, Qt::Key_Down);
    QCOMPARE(model->selStart(), model->size());
}

// Every line here is one row, so the scroll range must equal the line count whatever the
// edits did: typing inside a line, splitting lines, joining them, across blocks of lines.
void tst_TextBoxView::scrollRangeFollowsEditsAmongManyLines()
{
    BoxWindow box;
    QVERIFY(box.show());
    TextBoxModel *model = box.view->model();
    // 40000 lines of three bytes, ending with a line feed, so the text counts 40001 lines with the
    // empty last one.
    model->setText(QByteArray("ab\n").repeated(40000));
    QVERIFY(box.caughtUp());
    QScrollBar *bar = box.view->verticalScrollBar();
    std::mt19937 random(5);
    // The pieces add no line, one line, one line with text on both sides, and three lines. They
    // are short, so each line still fits in one row.
    const QByteArray inserts[] = {"x", "\n", "q\nr", "\n\n\n"};
    for (int round = 0; round < 40; ++round) {
        // The size alone may not tell that the screen caught up: edits can cancel out.
        QSignalSpy shown(box.view, &TextBoxView::viewCaughtUp);
        for (int edit = 0; edit < 5; ++edit) {
            // The end of the text is a possible position too. A removal there is limited to zero
            // bytes.
            const qint64 pos = qint64(random() % quint64(model->size() + 1));
            if (random() % 3 == 0)
                model->remove(pos, std::min<qint64>(model->size() - pos, 1 + random() % 3));
            else
                model->insert(pos, inserts[random() % std::size(inserts)]);
        }
        QVERIFY(shown.wait());
        // The text after the last line feed counts as a line even when it is empty, hence the + 1.
        const qint64 lines = model->text().count('\n') + 1;
        // The scroll bar counts in rows. Its maximum is the first visible row when scrolled to the
        // end, so adding one page gives the total number of rows.
        QCOMPARE(qint64(bar->maximum()) + bar->pageStep(), lines);
    }
}

void tst_TextBoxView::pageKeysMoveByAScreen()
{
    BoxWindow box;
    QVERIFY(box.show());
    TextBoxModel *model = box.view->model();
    QByteArray lines;
    for (int i = 0; i < 100; ++i)
        lines += "line " + QByteArray::number(i) + "\r\n";
    model->setText(lines);
    QVERIFY(box.refreshed());
    const QScrollBar *bar = box.view->verticalScrollBar();
    QCOMPARE(bar->value(), 0);

    QTest::keyClick(box.view, Qt::Key_PageDown);
    QCOMPARE(bar->value(), bar->pageStep());
    QCOMPARE(model->selStart(), lines.indexOf("line " + QByteArray::number(bar->pageStep()) + "\r\n"));
    QVERIFY(caretOnScreen(box.view));

    QTest::keyClick(box.view, Qt::Key_PageDown, Qt::ShiftModifier);
    // With Shift the anchor stays where the first Page Down left the caret, and only the caret
    // moves on.
    QCOMPARE(model->anchor(), lines.indexOf("line " + QByteArray::number(bar->pageStep()) + "\r\n"));
    QVERIFY(model->selStart() > model->anchor());

    // Two pages down need two pages up. Without Shift they also bring the caret back to the very
    // start.
    QTest::keyClick(box.view, Qt::Key_PageUp);
    QTest::keyClick(box.view, Qt::Key_PageUp);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(model->selStart(), qint64(0));
}

void tst_TextBoxView::inputMethodCommitIsTyping()
{
    BoxWindow box;
    QVERIFY(box.show());
    box.view->model()->setText("a");
    box.view->model()->setSelStart(1);
    QInputMethodEvent event(QString(), {});
    // Input methods deliver finished text as a commit string and not as key presses. The character
    // takes three bytes in UTF-8, so the caret goes from 1 to 4.
    event.setCommitString(QStringLiteral("\u20AC"));
    QCoreApplication::sendEvent(box.view, &event);
    QCOMPARE(box.view->model()->text(), hex("61 e282ac"));
    QCOMPARE(box.view->model()->selStart(), qint64(4));
}

void tst_TextBoxView::mousePlacesAndExtendsTheCaret()
{
    BoxWindow box;
    QVERIFY(box.show());
    TextBoxModel *model = box.view->model();
    model->setText("foo bar baz");
    QWidget *viewport = box.view->viewport();

    // Where the box itself draws the caret for a few offsets, in viewport coordinates.
    auto pointAt = [&](qint64 pos) {
        // Finding a point moves the caret, so all three points are taken before the first click.
        // Calling this between clicks would change the anchor that the checks look at.
        model->setSelStart(pos);
        // Mouse events are sent to the viewport, while the caret rectangle is in box coordinates,
        // so the viewport's position is taken off.
        const QRect caret = caretRect(box.view).translated(-viewport->pos());
        return QPoint(caret.x() + 1, caret.center().y());
    };
    const QPoint two = pointAt(2);
    const QPoint six = pointAt(6);
    const QPoint nine = pointAt(9);

    QTest::mouseClick(viewport, Qt::LeftButton, {}, two);
    QCOMPARE(model->selStart(), qint64(2));
    QVERIFY(!model->hasSelection());

    // A click with Shift keeps the anchor from the click before, so the selection runs from 2 to
    // 6.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, six);
    QCOMPARE(model->anchor(), qint64(2));
    QCOMPARE(model->selStart(), qint64(6));

    // The drag goes backwards. The anchor stays at the press and selStart follows the mouse, so
    // selStart is 2 and the anchor 9: selStart is the moving end and not the lower one.
    QTest::mousePress(viewport, Qt::LeftButton, {}, nine);
    QTest::mouseMove(viewport, two);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, two);
    QCOMPARE(model->anchor(), qint64(9));
    QCOMPARE(model->selStart(), qint64(2));

    // Offset 6 lies in "bar", which covers the bytes 4 to 7. selectionStart and selectionEnd give
    // the ends in order, whichever of them is the anchor.
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, six);
    QCOMPARE(model->selectionStart(), qint64(4));
    QCOMPARE(model->selectionEnd(), qint64(7));

    // Below the last line: the end of the text.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(two.x(), viewport->height() - 2));
    QCOMPARE(model->selStart(), model->size());
}

void tst_TextBoxView::tabMovesFocus_data()
{
    QTest::addColumn<bool>("backwards");
    QTest::newRow("Tab") << false;
    QTest::newRow("Shift+Tab") << true;
}

void tst_TextBoxView::tabMovesFocus()
{
    QFETCH(bool, backwards);
    BoxWindow box;
    QVERIFY(box.show());
    box.view->model()->setText("ab");
    box.view->model()->setSelStart(1);
    // Qt reports Shift+Tab as the key Backtab with the Shift modifier, so the test has to send
    // that and not Tab.
    if (backwards)
        QTest::keyClick(box.view, Qt::Key_Backtab, Qt::ShiftModifier);
    else
        QTest::keyClick(box.view, Qt::Key_Tab);
    QTRY_VERIFY((backwards ? box.before : box.after)->hasFocus());
    // The key has moved the focus and must not have been typed as a tab character as well.
    QCOMPARE(box.view->model()->text(), QByteArray("ab"));
}

// --- Screen updates -------------------------------------------------------------------------

void tst_TextBoxView::splitCharacterShowsOnceComplete()
{
    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    TextBoxView *appended = new TextBoxView;
    TextBoxView *whole = new TextBoxView;
    // Neither box can take the focus, so focus cannot make their pictures differ. Both have the
    // same size, so the pictures can be compared pixel by pixel.
    for (TextBoxView *view : {appended, whole}) {
        view->setFocusPolicy(Qt::NoFocus);
        view->setFixedSize(200, 60);
        layout->addWidget(view);
    }
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Call this right after a change to the model, as it waits for the next update. It returns a
    // null image when none comes within five seconds. Only the viewport is grabbed, so frame and
    // scroll bars are left out.
    auto shown = [](TextBoxView *view) {
        QSignalSpy spy(view, &TextBoxView::viewCaughtUp);
        if (!spy.wait(5000))
            return QImage();
        return view->viewport()->grab().toImage();
    };
    whole->model()->setText("price: \xE2\x82\xAC");
    const QImage complete = shown(whole);
    // The character lacks its last byte, so the box shows the two bytes one by one for now. The
    // append of the third byte has to replace these cells and not just add to them.
    appended->model()->append("price: \xE2\x82");
    const QImage partial = shown(appended);
    appended->model()->append("\xAC");
    const QImage completed = shown(appended);

    // Two null images are equal, so without this check a box that never updated could pass the
    // comparison at the end.
    QVERIFY(!complete.isNull() && !partial.isNull() && !completed.isNull());
    QVERIFY(partial != complete);
    QCOMPARE(completed, complete);
}

void tst_TextBoxView::appendsAreGathered()
{
    BoxWindow box;
    QVERIFY(box.show());
    QVERIFY(box.caughtUp());

    int paints = 0;
    // The filter only counts paint events and returns false, so the viewport still handles them.
    // It needs no Q_OBJECT because it merely overrides a virtual function.
    struct PaintCounter : QObject
    {
        int *count;
        explicit PaintCounter(int *c) : count(c) {}
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Paint)
                ++*count;
            return false;
        }
    } counter(&paints);
    // A scroll area paints its content in the viewport, so the filter has to sit there and not on
    // the box.
    box.view->viewport()->installEventFilter(&counter);

    // The spy is made before the burst, so an update shown too early would be counted by the check
    // below.
    QSignalSpy caughtUp(box.view, &TextBoxView::viewCaughtUp);
    TextBoxModel *model = box.view->model();
    // The loop does not return to the event loop, so whatever the box puts off until later cannot
    // run before it ends. A repaint in this time could only come directly from append or
    // setSelStart.
    for (int i = 0; i < 10000; ++i) {
        model->append(QByteArray("line ") + QByteArray::number(i) + "\r\n");
        model->setSelStart(model->size());
    }
    // Nothing was shown during the burst itself.
    QCOMPARE(paints, 0);
    QCOMPARE(caughtUp.count(), 0);
    QVERIFY(box.view->displayedSize() < model->size());

    QVERIFY(caughtUp.wait(5000));
    QCOMPARE(box.view->displayedSize(), model->size());
    QVERIFY(paints >= 1);
    const QScrollBar *bar = box.view->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    // The caret was set to the end after each append, so the one gathered update also has to
    // scroll to the bottom.
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(caretOnScreen(box.view));
}

// Link mode appends each chunk to two boxes that share their scans; the second box must show
// exactly the lines and rows of a box that scanned everything itself.
void tst_TextBoxView::boxesSharingScansShowTheSameLines()
{
    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    auto *first = new TextBoxView;
    auto *second = new TextBoxView;
    auto *alone = new TextBoxView;
    // The same font and size give the same wrapping, so rows can be compared and not only lines.
    for (TextBoxView *view : {first, second, alone}) {
        view->setFont(QFont(QStringLiteral("DejaVu Sans Mono"), 10));
        view->setFixedSize(265, 153);
        layout->addWidget(view);
    }
    first->shareChunkScansWith(second);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The two boxes that get the same chunks differ before them, as a send box that holds a
    // typed request does.
    second->model()->setText("GET / HTTP/1.1\r\nHost: x");
    alone->model()->setText("GET / HTTP/1.1\r\nHost: x");
    std::mt19937 random(3);
    const Generator text = generator(QStringLiteral("text"));
    const Generator binary = generator(QStringLiteral("binary"));
    for (int i = 0; i < 8; ++i) {
        // The third and the sixth of the eight chunks are binary, the others text. Each has
        // between 150000 and 249999 bytes and may end within a line, a CR LF or a character.
        const QByteArray chunk = (i % 3 == 2 ? binary : text)(random, 150000 + int(random() % 100000));
        for (TextBoxView *view : {first, second, alone}) {
            view->model()->append(chunk);
            view->model()->setSelStart(view->model()->size());
        }
    }
    QTRY_VERIFY(second->displayedSize() == second->model()->size() && alone->displayedSize() == alone->model()->size());
    QCOMPARE(second->model()->text(), alone->model()->text());
    // The scroll maximum depends on the total number of rows, so it has to match before single
    // lines are looked at.
    QCOMPARE(second->verticalScrollBar()->maximum(), alone->verticalScrollBar()->maximum());

    // Every display line, and screen rows at offsets all over the box, read as assistive
    // tools do.
    QAccessibleTextInterface *shared = QAccessible::queryAccessibleInterface(second)->textInterface();
    QAccessibleTextInterface *own = QAccessible::queryAccessibleInterface(alone)->textInterface();
    QVERIFY(shared && own);
    int lines = 0;
    for (int offset = 0; offset < own->characterCount(); ++lines) {
        int sharedStart = -1;
        int sharedEnd = -1;
        int ownStart = -1;
        int ownEnd = -1;
        shared->textAtOffset(offset, QAccessible::ParagraphBoundary, &sharedStart, &sharedEnd);
        own->textAtOffset(offset, QAccessible::ParagraphBoundary, &ownStart, &ownEnd);
        QCOMPARE(sharedStart, ownStart);
        QCOMPARE(sharedEnd, ownEnd);
        // The next round starts at this end. Without progress the loop would never finish, so the
        // check fails the test instead.
        QVERIFY(ownEnd > offset);
        offset = ownEnd;
    }
    // Makes sure that the loop really compared many lines and did not pass because the text was
    // read as a few huge ones.
    QVERIFY(lines > 1000);
    // Screen rows are compared at 200 random offsets only, in contrast to the lines above, which
    // are all compared.
    for (int i = 0; i < 200; ++i) {
        const int offset = int(random() % quint64(alone->model()->size()));
        int sharedStart = -1;
        int sharedEnd = -1;
        int ownStart = -1;
        int ownEnd = -1;
        shared->textAtOffset(offset, QAccessible::LineBoundary, &sharedStart, &sharedEnd);
        own->textAtOffset(offset, QAccessible::LineBoundary, &ownStart, &ownEnd);
        QCOMPARE(sharedStart, ownStart);
        QCOMPARE(sharedEnd, ownEnd);
    }
}

void tst_TextBoxView::caretIsScrolledIntoView_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("target");

    QByteArray lines;
    for (int i = 0; i < 5000; ++i)
        lines += "line " + QByteArray::number(i) + "\r\n";
    std::mt19937 random(5);
    // With every line feed replaced, the 200000 bytes form one single line of text, so its display
    // lines end only where the index cuts them.
    const QByteArray binary = generator(QStringLiteral("binary"))(random, 200000).replace('\n', 'n');
    QByteArray wrapped;
    // 60 lines of 1000 characters each. Every one wraps into many rows, so the row to scroll to
    // cannot be told from the line number alone.
    for (int i = 0; i < 60; ++i)
        wrapped += QByteArray("word ").repeated(200) + "\r\n";

    // Three texts and three targets give nine rows.
    for (const char *target : {"end", "start", "middle"}) {
        QTest::addRow("short lines, %s", target) << lines << target;
        QTest::addRow("binary without line feeds, %s", target) << binary << target;
        QTest::addRow("long wrapped lines, %s", target) << wrapped << target;
    }
}

void tst_TextBoxView::caretIsScrolledIntoView()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, target);

    BoxWindow box;
    QVERIFY(box.show());
    TextBoxModel *model = box.view->model();
    model->setText(text);
    QVERIFY(box.caughtUp());

    // Start from the other end of the text, then ask for the target.
    model->setSelStart(target == QLatin1String("start") ? model->size() : 0);
    // The first jump has to be on the screen before the second one is made. Otherwise both could
    // be gathered into one update, and the box would never scroll across the text.
    QVERIFY(box.refreshed());
    const qint64 pos = target == QLatin1String("end") ? model->size()
                       : target == QLatin1String("start") ? 0 : model->size() / 2;
    model->setSelStart(pos);
    QVERIFY(box.refreshed());
    QVERIFY2(caretOnScreen(box.view), qPrintable(QStringLiteral("caret at %1 not on screen").arg(pos)));

    const QScrollBar *bar = box.view->verticalScrollBar();
    // Guards the checks below: with a maximum of 0, start and end would be the same scroll
    // position.
    QVERIFY(bar->maximum() > 0);
    if (target == QLatin1String("end"))
        QCOMPARE(bar->value(), bar->maximum());
    else if (target == QLatin1String("start"))
        QCOMPARE(bar->value(), 0);
    else
        QVERIFY(bar->value() > 0 && bar->value() < bar->maximum());
}

void tst_TextBoxView::accessibleTextReadsRanges_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<QAccessible::TextBoundaryType>("boundary");
    QTest::addColumn<QString>("at");
    QTest::addColumn<int>("atStart");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("before");

    QTest::newRow("character") << 1 << QAccessible::CharBoundary << "e" << 1 << "l" << "h";
    // Offsets count bytes. The character covers the bytes 20 and 21, so asking at 21, in its
    // middle, must still find the whole character from 20 on.
    QTest::newRow("two-byte character") << 21 << QAccessible::CharBoundary << QStringLiteral("\u00E9") << 20 << "!"
                                        << " ";
    // The word covers the bytes 6 to 10. What follows it is the CR alone, and the space before it
    // is a range of its own.
    QTest::newRow("word") << 7 << QAccessible::WordBoundary << "world" << 6 << "\r" << " ";
    // A row includes its CR LF, so it covers the bytes 0 to 13. There is no row before it, which
    // reads as empty text.
    QTest::newRow("row") << 2 << QAccessible::LineBoundary << "hello world\r\n" << 0 << QStringLiteral("second \u00E9!")
                         << QString();
    QTest::newRow("second row") << 15 << QAccessible::LineBoundary << QStringLiteral("second \u00E9!") << 13 << QString()
                                << "hello world\r\n";
}

void tst_TextBoxView::accessibleTextReadsRanges()
{
    QFETCH(int, offset);
    QFETCH(QAccessible::TextBoundaryType, boundary);
    QFETCH(QString, at);
    QFETCH(int, atStart);
    QFETCH(QString, after);
    QFETCH(QString, before);

    BoxWindow box;
    QVERIFY(box.show());
    TextBoxModel *model = box.view->model();
    model->setText("hello world\r\nsecond \xC3\xA9!");
    model->setSelection(0, 5);
    QVERIFY(box.refreshed());

    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(box.view);
    QVERIFY(accessible);
    QCOMPARE(accessible->role(), QAccessible::EditableText);
    QVERIFY(accessible->state().multiLine);
    QAccessibleTextInterface *text = accessible->textInterface();
    QVERIFY(text);
    // The character count given to assistive tools is the number of bytes, here 23, although the
    // text shows fewer characters.
    QCOMPARE(text->characterCount(), int(model->size()));
    QCOMPARE(text->text(6, 11), QStringLiteral("world"));
    int start = -1;
    int end = -1;
    text->selection(0, &start, &end);
    QCOMPARE(start, 0);
    QCOMPARE(end, 5);

    QCOMPARE(text->textAtOffset(offset, boundary, &start, &end), at);
    QCOMPARE(start, atStart);
    // The length of the range is in bytes too, so the expected text is measured in UTF-8: one
    // character of two bytes spans 2.
    QCOMPARE(end - start, int(at.toUtf8().size()));
    QCOMPARE(text->textAfterOffset(offset, boundary, &start, &end), after);
    QCOMPARE(text->textBeforeOffset(offset, boundary, &start, &end), before);

    // Geometry and the caret go both ways; a point finds the start of its cell.
    const QRect cell = text->characterRect(offset);
    QVERIFY(cell.isValid());
    // The point is at the left edge of the cell, half way down. For the two-byte character asked
    // at offset 21 it leads back to 20. In the word and row cases the offset is itself the start
    // of a cell.
    QCOMPARE(text->offsetAtPoint(cell.topLeft() + QPoint(0, cell.height() / 2)), boundary == QAccessible::CharBoundary ? atStart : offset);
    text->setCursorPosition(3);
    QCOMPARE(model->selStart(), qint64(3));
    QVERIFY(!model->hasSelection());
}

void tst_TextBoxView::accessibleEditsTheText_data()
{
    QTest::addColumn<QByteArray>("initial");
    QTest::addColumn<QString>("edit");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<qint64>("caret");

    // 18 bytes: 11 of text, CR LF, one byte at 13 that is not valid UTF-8, and four more of text.
    // Edits elsewhere have to leave that byte as it is.
    const QByteArray initial("hello world\r\n\xFF end");
    QTest::newRow("insert") << initial << "insert" << 6 << 6 << "big " << QByteArray("hello big world\r\n\xFF end")
                            << qint64(10);
    QTest::newRow("insert at the end") << initial << "insert" << 18 << 18 << "!" << initial + '!' << qint64(19);
    // An offset past the end is limited to the text size of 18, so the result is the same as in
    // the row before.
    QTest::newRow("insert past the end goes to the end") << initial << "insert" << 500 << 500 << "!" << initial + '!'
                                                         << qint64(19);
    // Unlike pasted text, the line feed is not turned into CR LF. Three bytes go in at 1, so the
    // caret ends at 4.
    QTest::newRow("insert is UTF-8, line breaks as given")
        << QByteArray("ab") << "insert" << 1 << 1 << QStringLiteral("\u00E9\n") << hex("61 c3a9 0a 62") << qint64(4);
    QTest::newRow("delete") << initial << "delete" << 5 << 11 << QString() << QByteArray("hello\r\n\xFF end")
                            << qint64(5);
    QTest::newRow("delete keeps a byte that is not text") << initial << "delete" << 0 << 13 << QString()
                                                          << QByteArray("\xFF end") << qint64(0);
    // The same range as in the row "delete", given from its end to its start, must have the same
    // result, with the caret at the lower end.
    QTest::newRow("delete with the ends swapped") << initial << "delete" << 11 << 5 << QString()
                                                  << QByteArray("hello\r\n\xFF end") << qint64(5);
    QTest::newRow("replace") << initial << "replace" << 0 << 5 << "HOWDY" << QByteArray("HOWDY world\r\n\xFF end")
                             << qint64(5);
    QTest::newRow("replace with nothing") << initial << "replace" << 0 << 6 << QString()
                                          << QByteArray("world\r\n\xFF end") << qint64(0);
    QTest::newRow("set the value") << initial << "value" << 0 << 0 << "all new" << QByteArray("all new") << qint64(7);
    QTest::newRow("set an empty box") << QByteArray() << "value" << 0 << 0 << "first" << QByteArray("first")
                                      << qint64(5);
}

// Assistive tools edit a real box through the interfaces Qt hands them; the edit can be undone.
void tst_TextBoxView::accessibleEditsTheText()
{
    QFETCH(QByteArray, initial);
    QFETCH(QString, edit);
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);
    QFETCH(qint64, caret);

    BoxWindow box;
    QVERIFY(box.show());
    TextBoxModel *model = box.view->model();
    model->setText(initial);
    QVERIFY(box.refreshed());

    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(box.view);
    QVERIFY(accessible);
    QVERIFY(accessible->state().editable);
    QAccessibleEditableTextInterface *editable = accessible->editableTextInterface();
    QVERIFY(editable);
    // Setting the value goes through the general interface and not the editable text interface, so
    // it is the last case here. It replaces the whole text.
    if (edit == QLatin1String("insert"))
        editable->insertText(start, text);
    else if (edit == QLatin1String("delete"))
        editable->deleteText(start, end);
    else if (edit == QLatin1String("replace"))
        editable->replaceText(start, end, text);
    else
        accessible->setText(QAccessible::Value, text);
    QCOMPARE(model->text(), expected);
    QCOMPARE(model->selStart(), caret);
    // What the tool reads back is what the box now holds.
    QAccessibleTextInterface *readable = accessible->textInterface();
    QCOMPARE(readable->characterCount(), int(expected.size()));
    // Both sides turn the byte 0xFF into the replacement character U+FFFD, since a QString cannot
    // hold a bad byte. The exact bytes were compared with the model before.
    QCOMPARE(readable->text(0, readable->characterCount()), QString::fromUtf8(expected));

    QVERIFY(box.view->isUndoAvailable());
    // A single undo has to restore everything, also for a replacement, which both removes and
    // inserts.
    box.view->undo();
    QCOMPARE(model->text(), initial);
}

void tst_TextBoxView::copyAndPasteKeepEveryByte_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // True drives the test with the keyboard shortcuts, false calls the slots of the box directly.
    // Both ways must copy the same bytes.
    QTest::addColumn<bool>("keys");

    QByteArray all;
    QByteArray descending;
    for (int value = 0; value < 256; ++value) {
        all += char(value);
        descending += char(255 - value);
    }
    // Line breaks of every kind and bytes that are no UTF-8, next to each other.
    const QByteArray breaks = QByteArray("a\rb\nc\r\nd\n\re") + hex("c3 0d0a ff 0a e282 0d");
    QTest::newRow("all 256 byte values, by keys") << all << true;
    QTest::newRow("all 256 byte values, descending, by menu slots") << descending << false;
    QTest::newRow("every kind of line break") << breaks << true;
}

// Text copied from one box and pasted into another arrives byte for byte.
void tst_TextBoxView::copyAndPasteKeepEveryByte()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, keys);

    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    auto *from = new TextBoxView;
    auto *to = new TextBoxView;
    layout->addWidget(from);
    layout->addWidget(to);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    from->model()->setText(bytes);
    // The caret between the brackets shows that the paste goes in at the caret and leaves the text
    // on both sides alone.
    to->model()->setText("[]");
    to->model()->setSelStart(1);
    from->setFocus();
    QTRY_VERIFY(from->hasFocus());
    if (keys)
        QTest::keyClick(from, Qt::Key_A, Qt::ControlModifier);
    else
        from->selectAll();
    QCOMPARE(from->model()->selectionEnd() - from->model()->selectionStart(), qint64(bytes.size()));
    if (keys)
        QTest::keyClick(from, Qt::Key_C, Qt::ControlModifier);
    else
        from->copy();

    // Other programs see the text.
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    QVERIFY(data);
    // Plain text on the clipboard loses bad bytes, because fromUtf8 replaces them with U+FFFD. The
    // exact comparison below can therefore only hold if the box also brings its own form of the
    // data and prefers it when pasting.
    QCOMPARE(data->text(), QString::fromUtf8(bytes));

    to->setFocus();
    QTRY_VERIFY(to->hasFocus());
    if (keys)
        QTest::keyClick(to, Qt::Key_V, Qt::ControlModifier);
    else
        to->paste();
    QCOMPARE(to->model()->text(), '[' + bytes + ']');
    QCOMPARE(to->model()->selStart(), qint64(1 + bytes.size()));
    // The source is untouched, and a cut moves the same bytes.
    QCOMPARE(from->model()->text(), bytes);
    to->model()->setText(QByteArray());
    from->setFocus();
    QTRY_VERIFY(from->hasFocus());
    from->selectAll();
    // Cut has to fill the clipboard before it empties the box. The target was cleared above, so
    // what it holds after the paste comes from this cut and not from the earlier copy.
    from->cut();
    QVERIFY(from->model()->isEmpty());
    to->paste();
    QCOMPARE(to->model()->text(), bytes);
}

void tst_TextBoxView::textFromElsewhereGetsCrLf_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("LF") << "a\nb" << QByteArray("a\r\nb");
    QTest::newRow("CR") << "a\rb" << QByteArray("a\r\nb");
    QTest::newRow("CR LF stays one break") << "a\r\nb" << QByteArray("a\r\nb");
    // Only CR followed by LF counts as one break. In the other order each of the two characters is
    // a break, so the result has two CR LF pairs.
    QTest::newRow("LF CR is two breaks") << "a\n\rb" << QByteArray("a\r\n\r\nb");
    QTest::newRow("no break") << QStringLiteral("\u00E9t\u00E9") << hex("c3a9 74 c3a9");
}

// Text that another program put on the clipboard, without the box's own format, enters with
// its line breaks as CR LF.
void tst_TextBoxView::textFromElsewhereGetsCrLf()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);

    BoxWindow box;
    QVERIFY(box.show());
    // The clipboard takes ownership of the object, so it is not deleted here and must not be used
    // after the call.
    auto *data = new QMimeData;
    data->setText(text);
    QGuiApplication::clipboard()->setMimeData(data);
    QVERIFY(box.view->canPaste());
    QTest::keyClick(box.view, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(box.view->model()->text(), expected);

    // An empty clipboard pastes nothing.
    QGuiApplication::clipboard()->clear();
    QVERIFY(!box.view->canPaste());
    // paste() is called directly although canPaste() says no, so it has to cope with an empty
    // clipboard itself and leave the text as it was.
    box.view->paste();
    QCOMPARE(box.view->model()->text(), expected);
}

void tst_TextBoxView::paletteAndScreenshot()
{
    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    TextBoxView *plain = new TextBoxView;
    TextBoxView *grey = new TextBoxView;
    plain->setFixedSize(265, 153);
    grey->setFixedSize(265, 129);
    QPalette palette = grey->palette();
    const QColor greyColour(0xC0, 0xC0, 0xC0);
    palette.setColor(QPalette::Base, greyColour);
    palette.setColor(QPalette::Text, Qt::black);
    grey->setPalette(palette);
    layout->addWidget(plain);
    layout->addWidget(grey);

    static const char kControls[] = "Hello, world!\r\nControls: NUL\0 TAB\t DEL\x7f ESC\x1b end\r\n";
    // The text contains a NUL, so its length comes from the array and not from a search for the
    // end. The - 1 drops only the terminator that the compiler adds.
    QByteArray sample(kControls, sizeof kControls - 1);
    sample += "Bad bytes: \xFF\xFE\xC3 and \xE2\x82 cut\r\n";
    sample += "Characters: \xC3\xA9 \xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80\r\n";
    sample += "A long line that wraps at the width of the box, at word boundaries where it can. ";
    // 60 control characters without a space between them offer no word boundary, so this stretch
    // has to wrap inside.
    sample += QByteArray(60, '\x01') + "\r\n";
    for (int i = 0; i < 20; ++i)
        sample += "row " + QByteArray::number(i) + "\r\n";
    plain->model()->setText(sample);
    // The bytes 7 to 12 are "world" in the first row, so the picture also shows a selection.
    plain->model()->setSelection(7, 12);
    QByteArray binary;
    // The values pass 255 at i = 26 and start again at 2, because only the low byte is kept. So
    // the bytes run from 0x80 to 0xFD and then from 0x02 to 0x6B. The steps of 5 skip 0x0A, so the
    // sample gets no extra line break.
    for (int i = 0; i < 48; ++i)
        binary += char(0x80 + i * 5);
    grey->model()->setText("Grey box\nLF only\nBinary: " + binary + "\nlast line");

    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    plain->setFocus();
    QTRY_VERIFY(plain->hasFocus());
    QTRY_COMPARE(grey->displayedSize(), grey->model()->size());

    // The grey palette shows as the box background.
    const QImage greyImage = grey->viewport()->grab().toImage();
    // A pixel close to the lower right corner, beyond the end of the short last line, so it shows
    // the background and not text.
    QCOMPARE(greyImage.pixelColor(greyImage.width() - 3, greyImage.height() - 3), greyColour);
    QVERIFY(plain->verticalScrollBar()->isVisible());
    // Long lines wrap at the width of the box, so there is nothing to scroll sideways, not even
    // for the row of control characters without spaces.
    QVERIFY(!plain->horizontalScrollBar()->isVisible());

    // The picture goes next to the test program, so its place does not depend on the current
    // directory. A later run overwrites it.
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("textboxview.png"));
    QVERIFY(window.grab().save(path));
    qInfo("screenshot: %s", qPrintable(path));
}

// Supplies a main function that creates the application object, which widgets need, and runs the
// tests of the class. The include after it brings in the moc code. It is needed because the
// Q_OBJECT class is defined in a source file and not in a header, and it has to come after the
// class.
QTEST_MAIN(tst_TextBoxView)
#include "tst_textboxview.moc"
