// The transcript read end to end through the accessibility bus, by the AT-SPI client library
// a screen reader uses, from a process of its own. CTest runs this on an X server of its own
// with a session bus of its own.
#include "conversation/ConversationWindow.h"
#include "conversation/TranscriptView.h"
#include "session/SessionRecorder.h"
#include "support/WindowFixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QToolButton>
#include <QtTest>

using conversation::ConversationWindow;
using session::Side;

class tst_Atspi : public QObject
{
    Q_OBJECT

private slots:
    void screenReaderReadsTheTranscript();
};

void tst_Atspi::screenReaderReadsTheTranscript()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QSKIP("needs an X server and a session bus");
    const QString python = QStringLiteral("/usr/bin/python3");
    if (!QFile::exists(python))
        QSKIP("needs /usr/bin/python3 with the AT-SPI bindings");
    WindowFixture f;
    for (int i = 0; i < 40; ++i)
        f.window->recorder().recordReceived(Side::Client, QByteArray("spoken row ") + QByteArray::number(i) + "\n");
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    auto *window = f.window->findChild<ConversationWindow *>(QStringLiteral("conversationWindow"));
    QVERIFY(window && QTest::qWaitForWindowExposed(window));
    conversation::TranscriptView *view = window->view();
    QTest::keyClick(view, Qt::Key_Home);
    const QString shown = view->visibleText();
    const int secondLine = int(shown.indexOf(u'\n')) + 1;
    QVERIFY(secondLine > 0);

    QProcess reader;
    reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QSignalSpy finished(&reader, &QProcess::finished);
    reader.start(python, {QStringLiteral(ATSPI_READER), QString::number(QCoreApplication::applicationPid()),
                          QStringLiteral("Transcript"), QString::number(secondLine + 3)});
    // The reader's questions are answered on this thread: the event loop runs while it asks.
    QVERIFY(finished.wait(60000));
    const QByteArray out = reader.readAllStandardOutput();
    QCOMPARE(reader.exitCode(), 0);
    const QJsonObject read = QJsonDocument::fromJson(out).object();
    QVERIFY2(!read.contains(QStringLiteral("error")), out.constData());
    QCOMPARE(read.value(QStringLiteral("text")).toString(), shown);
    QCOMPARE(read.value(QStringLiteral("count")).toInt(), int(shown.size()));
    QCOMPARE(read.value(QStringLiteral("line")).toString().trimmed(), QStringLiteral("spoken row 0"));
    QVERIFY2(read.value(QStringLiteral("readOnly")).toBool(), out.constData());
    QVERIFY2(read.value(QStringLiteral("multiLine")).toBool(), out.constData());
    QVERIFY2(!read.value(QStringLiteral("editable")).toBool(), out.constData());
}

QTEST_MAIN(tst_Atspi)
#include "tst_atspi.moc"
