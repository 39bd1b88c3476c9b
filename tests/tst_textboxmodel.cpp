// The byte-exact text of a box: appends, edits in the middle, sharing of large chunks, and
// the block-wise array that indexes its lines.
#include "text/ChunkedVector.h"
#include "text/TextBoxModel.h"

#include <QtTest>

#include <random>

class tst_TextBoxModel final : public QObject
{
    Q_OBJECT

private slots:
    void keepsEveryByteValue();
    void appendsSmallAndLargeChunksInOrder();
    void largeChunkIsSharedBetweenBoxes();
    void editsMatchAFlatCopy();
    void editsKeepPiecesWhole();
    void searchesAcrossPieces();
    void selectionIsClampedToText();
    void signalsTellWhatChanged();
    void contiguousAtStaysInsideOnePiece();
    void chunkedVectorMatchesAVector();
};

void tst_TextBoxModel::keepsEveryByteValue()
{
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    all.append("\r\n\0\xff", 4);
    TextBoxModel model;
    model.setText(all);
    QCOMPARE(model.text(), all);
    model.append(all);
    QCOMPARE(model.text(), all + all);
    QCOMPARE(model.size(), qint64(2 * all.size()));
}

void tst_TextBoxModel::appendsSmallAndLargeChunksInOrder()
{
    TextBoxModel model;
    QByteArray expected;
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        const int length = (i % 10 == 0) ? 5000 + int(random() % 70000) : int(random() % 100);
        QByteArray chunk(length, Qt::Uninitialized);
        for (char &c : chunk)
            c = char(random());
        model.append(chunk);
        expected.append(chunk);
    }
    QCOMPARE(model.size(), qint64(expected.size()));
    QCOMPARE(model.text(), expected);
    QCOMPARE(model.mid(1234, 90000), expected.mid(1234, 90000));
    QCOMPARE(model.at(expected.size() - 1), expected.back());
    // Small chunks were merged rather than kept one by one.
    QVERIFY(model.pieceCount() < 100);
}

void tst_TextBoxModel::largeChunkIsSharedBetweenBoxes()
{
    const QByteArray chunk(1 << 20, 'x');
    TextBoxModel returned;
    TextBoxModel mirror;
    returned.append(chunk);
    mirror.append(chunk);
    QByteArray fromReturned;
    returned.forEachPiece([&](const QByteArray &piece) { fromReturned = piece; });
    QByteArray fromMirror;
    mirror.forEachPiece([&](const QByteArray &piece) { fromMirror = piece; });
    QCOMPARE(fromReturned.constData(), chunk.constData());
    QCOMPARE(fromMirror.constData(), chunk.constData());
}

void tst_TextBoxModel::editsMatchAFlatCopy()
{
    // Random edits on the model and on a plain QByteArray must give the same bytes.
    TextBoxModel model;
    QByteArray flat;
    std::mt19937 random(42);
    for (int step = 0; step < 2000; ++step) {
        const int op = int(random() % 4);
        const qint64 pos = flat.isEmpty() ? 0 : qint64(random() % (flat.size() + 1));
        QByteArray bytes(int(random() % (step % 50 == 0 ? 9000 : 8)), Qt::Uninitialized);
        for (char &c : bytes)
            c = char(random());
        if (op == 0) {
            model.append(bytes);
            flat.append(bytes);
        } else if (op == 1) {
            model.insert(pos, bytes);
            flat.insert(pos, bytes);
        } else if (op == 2) {
            const qint64 length = qint64(random() % 20);
            model.remove(pos, length);
            flat.remove(pos, length);
        } else {
            const qint64 length = qint64(random() % 20);
            model.replace(pos, length, bytes);
            flat.replace(pos, std::min<qint64>(length, flat.size() - pos), bytes);
        }
        QCOMPARE(model.size(), qint64(flat.size()));
    }
    QCOMPARE(model.text(), flat);
    model.setText(QByteArray());
    QVERIFY(model.isEmpty());
    QCOMPARE(model.text(), QByteArray());
}

void tst_TextBoxModel::editsKeepPiecesWhole()
{
    // Edits that empty a piece, span several pieces or touch both ends leave no empty piece,
    // and every byte is found where the pieces say it is.
    TextBoxModel model;
    QByteArray flat;
    std::mt19937 random(7);
    for (int step = 0; step < 3000; ++step) {
        const int op = int(random() % 3);
        const qint64 pos = flat.isEmpty() ? 0 : qint64(random() % (flat.size() + 1));
        const qint64 length = qint64(random() % (step % 7 == 0 ? 70000 : 30));
        QByteArray bytes(int(random() % (step % 11 == 0 ? 5000 : 4)), Qt::Uninitialized);
        for (char &c : bytes)
            c = char('a' + random() % 26);
        if (op == 0) {
            model.append(bytes);
            flat.append(bytes);
        } else if (op == 1) {
            model.replace(pos, length, bytes);
            flat.replace(pos, std::min<qint64>(length, flat.size() - pos), bytes);
        } else {
            model.remove(pos, length);
            flat.remove(pos, std::min<qint64>(length, flat.size() - pos));
        }
        qint64 total = 0;
        bool emptyPiece = false;
        model.forEachPiece([&](const QByteArray &piece) {
            emptyPiece = emptyPiece || piece.isEmpty();
            total += piece.size();
        });
        QVERIFY2(!emptyPiece, qPrintable(QStringLiteral("step %1").arg(step)));
        QCOMPARE(total, qint64(flat.size()));
        QCOMPARE(model.size(), qint64(flat.size()));
        if (!flat.isEmpty()) {
            const qint64 probe = qint64(random() % flat.size());
            QCOMPARE(model.at(probe), flat.at(probe));
            const QByteArrayView run = model.contiguousAt(probe);
            QVERIFY(!run.isEmpty());
            QCOMPARE(QByteArray(run.data(), run.size()), flat.mid(probe, run.size()));
        }
    }
    QCOMPARE(model.text(), flat);
}

void tst_TextBoxModel::searchesAcrossPieces()
{
    TextBoxModel model;
    model.append(QByteArray(5000, 'a'));
    model.append(QByteArray("b\n") + QByteArray(5000, 'c'));
    model.append(QByteArray(5000, 'd') + "\n");
    QCOMPARE(model.indexOf('\n', 0), qint64(5001));
    QCOMPARE(model.indexOf('\n', 5002), qint64(5002 + 5000 + 5000));
    QCOMPARE(model.lastIndexOf('\n', model.size()), qint64(5002 + 5000 + 5000));
    QCOMPARE(model.lastIndexOf('\n', 5001), qint64(-1));
    QCOMPARE(model.lastIndexOf('\n', 5002), qint64(5001));
    QCOMPARE(model.indexOf('z', 0), qint64(-1));
}

void tst_TextBoxModel::selectionIsClampedToText()
{
    TextBoxModel model;
    model.setText("hello");
    model.setSelStart(99);
    QCOMPARE(model.selStart(), qint64(5));
    model.setSelection(1, 4);
    QCOMPARE(model.selectionStart(), qint64(1));
    QCOMPARE(model.selectionEnd(), qint64(4));
    model.setText("hi");
    QCOMPARE(model.selStart(), qint64(2));
    QCOMPARE(model.anchor(), qint64(1));
}

void tst_TextBoxModel::signalsTellWhatChanged()
{
    TextBoxModel model;
    QSignalSpy appended(&model, &TextBoxModel::appended);
    QSignalSpy edited(&model, &TextBoxModel::edited);
    QSignalSpy reset(&model, &TextBoxModel::textReset);
    model.append("abc");
    model.append("");
    model.append("def");
    QCOMPARE(appended.count(), 2);
    QCOMPARE(appended.at(1).at(0).toLongLong(), 3);
    model.replace(1, 2, "XYZ");
    QCOMPARE(edited.count(), 1);
    QCOMPARE(edited.at(0).at(0).toLongLong(), 1);
    QCOMPARE(edited.at(0).at(1).toLongLong(), 2);
    QCOMPARE(edited.at(0).at(2).toLongLong(), 3);
    QCOMPARE(model.text(), QByteArray("aXYZdef"));
    model.setText("x");
    QCOMPARE(reset.count(), 1);
}

void tst_TextBoxModel::contiguousAtStaysInsideOnePiece()
{
    TextBoxModel model;
    const QByteArray first(5000, 'a');
    const QByteArray second(6000, 'b');
    model.append(first);
    model.append(second);
    QCOMPARE(model.pieceCount(), 2);
    const QByteArrayView head = model.contiguousAt(4990);
    QCOMPARE(head.size(), 10);
    QCOMPARE(head.data(), first.constData() + 4990); // the box's own bytes, not a copy
    const QByteArrayView tail = model.contiguousAt(5000);
    QCOMPARE(tail.size(), 6000);
    QCOMPARE(tail.data(), second.constData());
    QVERIFY(model.contiguousAt(11000).isEmpty());
    QVERIFY(model.contiguousAt(-1).isEmpty());
}

// Tiny blocks, so that every operation crosses block ends often.
void tst_TextBoxModel::chunkedVectorMatchesAVector()
{
    std::mt19937 random(7);
    ChunkedVector<qint64, 4> chunked{0};
    std::vector<qint64> plain{0};
    for (int step = 0; step < 3000; ++step) {
        switch (random() % 5) {
        case 0:
        case 1:
            chunked.push_back(plain.back() + 1 + qint64(random() % 9));
            plain.push_back(chunked.back());
            break;
        case 2: {
            // Mostly a few entries more or less; now and then a cut deep into the array.
            const size_t count = random() % 10 == 0 ? random() % (plain.size() + 1)
                                                    : size_t(std::max<qint64>(0, qint64(plain.size()) + qint64(random() % 7) - 3));
            const qint64 fill = plain.empty() ? 0 : plain.back();
            chunked.resize(count, fill);
            plain.resize(count, fill);
            break;
        }
        case 3: {
            std::vector<qint64> more(random() % 11);
            qint64 next = plain.empty() ? 0 : plain.back();
            for (qint64 &value : more)
                value = next += 1 + qint64(random() % 5);
            chunked.append(more.begin(), more.end());
            plain.insert(plain.end(), more.begin(), more.end());
            break;
        }
        default:
            if (!plain.empty()) {
                const qint64 probe = qint64(random() % quint32(plain.back() + 2));
                const auto inChunked = std::upper_bound(chunked.begin(), chunked.end(), probe) - chunked.begin();
                const auto inPlain = std::upper_bound(plain.begin(), plain.end(), probe) - plain.begin();
                QCOMPARE(inChunked, inPlain);
            }
            break;
        }
        QCOMPARE(chunked.size(), plain.size());
        QCOMPARE(chunked.empty(), plain.empty());
        if (!plain.empty())
            QCOMPARE(chunked.back(), plain.back());
    }
    QVERIFY(plain.size() > 8);
    QVERIFY(std::equal(chunked.begin(), chunked.end(), plain.begin(), plain.end()));
    chunked.clear();
    QVERIFY(chunked.empty());
}

QTEST_GUILESS_MAIN(tst_TextBoxModel)
#include "tst_textboxmodel.moc"
