// The undo and redo history of a text box without a widget: which edits make one step, and
// that undoing and redoing the steps gives back each earlier text and selection.
#include "text/EditHistory.h"

#include <QtTest>

namespace {

// A text and the history of its edits, edited as the box does it.
struct Text
{
    void edit(qint64 pos, qint64 removed, const QByteArray &inserted, bool typing)
    {
        history.record({pos, bytes.mid(pos, removed), inserted, anchor, caret}, typing);
        bytes.replace(pos, removed, inserted);
        anchor = caret = pos + inserted.size();
    }
    void type(const QByteArray &characters)
    {
        for (const char ch : characters)
            edit(caret, 0, QByteArray(1, ch), true);
    }
    bool undo()
    {
        if (!history.canUndo())
            return false;
        const EditHistory::Step step = history.takeUndo();
        bytes.replace(step.pos, step.inserted.size(), step.removed);
        anchor = step.anchorBefore;
        caret = step.caretBefore;
        return true;
    }
    bool redo()
    {
        if (!history.canRedo())
            return false;
        const EditHistory::Step step = history.takeRedo();
        bytes.replace(step.pos, step.removed.size(), step.inserted);
        anchor = caret = step.pos + step.inserted.size();
        return true;
    }

    QByteArray bytes;
    qint64 anchor = 0;
    qint64 caret = 0;
    EditHistory history;
};

} // namespace

class tst_EditHistory final : public QObject
{
    Q_OBJECT

private slots:
    void stepsOfTyping_data();
    void stepsOfTyping();
    void undoAndRedoRetraceTheText();
    void newEditClearsRedo();
    void keepsTheNewestSteps();
};

void tst_EditHistory::stepsOfTyping_data()
{
    QTest::addColumn<QString>("actions");
    QTest::addColumn<int>("steps");
    QTest::addColumn<QByteArray>("afterOneUndo");

    // t: type "abc", T: type "xyz", c: close the group (the caret moved), p: paste "P",
    // d: delete the last byte.
    QTest::newRow("typing is one step") << "t" << 1 << QByteArray();
    QTest::newRow("typing on is the same step") << "tT" << 1 << QByteArray();
    QTest::newRow("a caret move ends the step") << "tcT" << 2 << QByteArray("abc");
    QTest::newRow("a paste is a step of its own") << "tpT" << 3 << QByteArray("abcP");
    QTest::newRow("a deletion is a step of its own") << "tdT" << 3 << QByteArray("ab");
    QTest::newRow("typing after an undo starts anew") << "tuT" << 1 << QByteArray();
}

void tst_EditHistory::stepsOfTyping()
{
    QFETCH(QString, actions);
    QFETCH(int, steps);
    QFETCH(QByteArray, afterOneUndo);

    Text text;
    for (const QChar action : actions) {
        switch (action.toLatin1()) {
        case 't': text.type("abc"); break;
        case 'T': text.type("xyz"); break;
        case 'c': text.history.closeGroup(); break;
        case 'p': text.edit(text.caret, 0, "P", false); break;
        case 'd': text.edit(text.caret - 1, 1, {}, false); break;
        case 'u': QVERIFY(text.undo()); break;
        }
    }
    QCOMPARE(int(text.history.undoCount()), steps);
    QVERIFY(text.undo());
    QCOMPARE(text.bytes, afterOneUndo);
}

void tst_EditHistory::undoAndRedoRetraceTheText()
{
    Text text;
    text.bytes = "hello world";
    text.anchor = 0;
    text.caret = 5;
    // The text and selection just before each step, and at the end.
    std::vector<std::tuple<QByteArray, qint64, qint64>> states;
    auto before = [&] { states.emplace_back(text.bytes, text.anchor, text.caret); };
    // A selection replaced, a deletion, typing, a paste of bytes that are not text.
    before();
    text.edit(0, 5, "HELLO", false);
    text.anchor = 2;
    text.caret = 7;
    text.history.closeGroup();
    before();
    text.edit(2, 5, {}, false);
    text.history.closeGroup();
    before();
    text.type("!!");
    before();
    text.edit(0, 0, QByteArray("\0\xff\r\n", 4), false);
    before();

    for (size_t i = states.size() - 1; i-- > 0;) {
        QVERIFY(text.undo());
        QCOMPARE(text.bytes, std::get<0>(states[i]));
        QCOMPARE(text.anchor, std::get<1>(states[i]));
        QCOMPARE(text.caret, std::get<2>(states[i]));
    }
    QVERIFY(!text.undo());
    for (size_t i = 1; i < states.size(); ++i) {
        QVERIFY(text.redo());
        QCOMPARE(text.bytes, std::get<0>(states[i]));
    }
    QVERIFY(!text.redo());
    QCOMPARE(text.bytes, QByteArray("\0\xff\r\nHE!!orld", 12));
}

void tst_EditHistory::newEditClearsRedo()
{
    Text text;
    text.type("abc");
    text.history.closeGroup();
    text.edit(0, 1, "X", false);
    QVERIFY(text.undo());
    QVERIFY(text.history.canRedo());
    text.edit(0, 0, "Y", false);
    QVERIFY(!text.history.canRedo());
    QCOMPARE(text.bytes, QByteArray("Yabc"));

    text.history.clear();
    QVERIFY(!text.history.canUndo());
    QVERIFY(!text.history.canRedo());
}

void tst_EditHistory::keepsTheNewestSteps()
{
    Text text;
    const int extra = 5;
    for (int i = 0; i < int(EditHistory::kUndoLimit) + extra; ++i)
        text.edit(text.caret, 0, "x", false);
    QCOMPARE(text.history.undoCount(), EditHistory::kUndoLimit);
    while (text.undo()) {
    }
    // The oldest steps were given up: their bytes stay.
    QCOMPARE(text.bytes, QByteArray(extra, 'x'));
}

QTEST_GUILESS_MAIN(tst_EditHistory)
#include "tst_edithistory.moc"
