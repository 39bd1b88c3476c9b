// What assistive tools are told of a text box through QAccessible: an editable box offers its
// editing, a read-only one says so and refuses edits from them.
#include "text/TextBoxModel.h"
#include "textview/TextBoxView.h"

#include <QAccessible>
#include <QtTest>

class tst_TextBoxAccessible final : public QObject
{
    Q_OBJECT

private slots:
    void readOnlyIsTold_data();
    void readOnlyIsTold();
};

void tst_TextBoxAccessible::readOnlyIsTold_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("editable") << false;
    QTest::newRow("read-only") << true;
}

void tst_TextBoxAccessible::readOnlyIsTold()
{
    QFETCH(bool, readOnly);
    TextBoxView view;
    view.resize(265, 153);
    view.model()->setText("GET / HTTP/1.1\r\n");
    if (readOnly)
        view.setProperty("readOnly", true);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    QAccessibleInterface *box = QAccessible::queryAccessibleInterface(&view);
    QVERIFY(box);
    QCOMPARE(box->role(), QAccessible::EditableText);
    QCOMPARE(bool(box->state().readOnly), readOnly);
    QCOMPARE(bool(box->state().editable), !readOnly);
    QVERIFY(box->state().multiLine);
    QCOMPARE(box->editableTextInterface() == nullptr, readOnly);
    // Reading works the same either way.
    QVERIFY(box->textInterface());
    QCOMPARE(box->textInterface()->text(0, 3), QStringLiteral("GET"));

    // An edit through the accessibility interface lands only in an editable box.
    box->setText(QAccessible::Value, QStringLiteral("replaced"));
    QCOMPARE(view.model()->text(), readOnly ? QByteArray("GET / HTTP/1.1\r\n") : QByteArray("replaced"));
    if (!readOnly) {
        box->editableTextInterface()->insertText(0, QStringLiteral(">"));
        QCOMPARE(view.model()->text(), QByteArray(">replaced"));
    }
}

QTEST_MAIN(tst_TextBoxAccessible)
#include "tst_textboxaccessible.moc"
