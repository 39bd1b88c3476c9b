#include "ConversationTiming.h"
#include "ProcessMemory.h"

#include "StallMonitor.h"
#include "StreamHash.h"
#include "support/WindowFixture.h"

#include "conversation/ConversationWindow.h"
#include "conversation/TranscriptView.h"
#include "session/SessionRecorder.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include <algorithm>

using conversation::ConversationWindow;
using conversation::TranscriptView;
using session::Direction;

namespace {

constexpr int kPaintTimeoutMs = 10000;
constexpr qsizetype kFindBytes = 16;

// Counts the paints of a transcript view that showed recorded entries. It watches the whole
// application, so that it is in place before the conversation window exists.
class TranscriptPaints final : public QObject
{
public:
    TranscriptPaints() { qApp->installEventFilter(this); }
    ~TranscriptPaints() override { qApp->removeEventFilter(this); }

    int count() const { return m_count; }
    // Runs events until a paint after the one numbered before has run to its end.
    bool waitPast(int before) const
    {
        QElapsedTimer clock;
        clock.start();
        while (m_count == before) {
            if (clock.elapsed() > kPaintTimeoutMs)
                return false;
            QCoreApplication::processEvents();
        }
        return true;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Seen before the paint runs; waitPast returns once its dispatch has ended.
        if (event->type() == QEvent::Paint) {
            const auto *view = qobject_cast<TranscriptView *>(watched->parent());
            if (view && watched == view->viewport() && view->model().entryCount() > 0)
                ++m_count;
        }
        return false;
    }

private:
    int m_count = 0;
};

// Milliseconds from the action until the transcript has been painted after it; -1 when it never was.
template<typename Action>
double untilPainted(const TranscriptPaints &paints, Action action)
{
    const int before = paints.count();
    QElapsedTimer clock;
    clock.start();
    action();
    if (!paints.waitPast(before))
        return -1;
    return double(clock.nsecsElapsed()) / 1e6;
}

ConversationWindow *clickLink(WindowFixture &fixture, const TranscriptPaints &paints, double &ms)
{
    ConversationWindow *window = nullptr;
    ms = untilPainted(paints, [&] {
        QTest::mouseClick(fixture.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
        window = fixture.window->findChild<ConversationWindow *>(QStringLiteral("conversationWindow"));
    });
    return window;
}

// What to look for in the last stream that a peer sent to the relay, as a user would type it:
// in text, the start of its last whole line (the line number makes each line differ; the rest
// of a line may recur), else its last bytes in hex.
struct FindTarget
{
    QString typed;
    bool hex = false;
    conversation::StreamRange range;
    bool valid = false;
};

bool printable(QByteArrayView bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

FindTarget lastBytesOfLastInbound(const session::Recording &recording)
{
    FindTarget target;
    const auto &chunks = recording.chunks();
    qsizetype last = qsizetype(chunks.size()) - 1;
    while (last >= 0 && !session::isInbound(chunks[size_t(last)].dir()))
        --last;
    if (last < 0)
        return target;
    const session::ChunkRecord &end = chunks[size_t(last)];
    // Its stream's tail, from as many of its last chunks as it takes.
    constexpr qsizetype kTail = 512;
    QByteArray tail;
    for (qsizetype i = last; i >= 0 && tail.size() < kTail; --i) {
        const session::ChunkRecord &c = chunks[size_t(i)];
        if (c.connection == end.connection && c.direction == end.direction)
            tail.prepend(recording.bytesOf(c));
    }
    tail = tail.right(kTail);
    const qint64 tailStart = end.offset + end.size() - tail.size();
    qsizetype from = -1;
    for (qsizetype nl = tail.lastIndexOf('\n'); nl >= 0; nl = nl > 0 ? tail.lastIndexOf('\n', nl - 1) : -1) {
        const QByteArrayView line = QByteArrayView(tail).sliced(nl + 1).first(std::min(kFindBytes, tail.size() - nl - 1));
        if (line.size() == kFindBytes && printable(line)) {
            from = nl + 1;
            break;
        }
    }
    target.hex = from < 0;
    if (target.hex)
        from = std::max<qsizetype>(0, tail.size() - kFindBytes);
    const QByteArray bytes = tail.mid(from, kFindBytes);
    if (bytes.isEmpty())
        return target;
    target.typed = target.hex ? QString::fromLatin1(bytes.toHex(' ')) : QString::fromLatin1(bytes);
    target.range = {end.connection, end.dir(), tailStart + from, tailStart + from + bytes.size()};
    target.valid = true;
    return target;
}

QString rangeText(const conversation::StreamRange &r)
{
    return QStringLiteral("#%1 %2 %3..%4").arg(r.connection).arg(session::directionName(r.direction)).arg(r.from).arg(r.to);
}

struct FindRun
{
    double ms = -1;      // from the click on Next until the match is painted
    double stallMs = -1; // the longest stall meanwhile
    QString error;
};

// Clicks Next and waits for the search to end and its match to be painted; the match must be
// the target's, nowhere earlier.
FindRun findNext(ConversationWindow &window, const TranscriptPaints &paints, const FindTarget &target,
                 std::chrono::milliseconds budget)
{
    FindRun run;
    bool finished = false;
    bool found = false;
    QEventLoop loop;
    const auto connection = QObject::connect(&window, &ConversationWindow::searchFinished, &loop, [&](bool f) {
        finished = true;
        found = f;
        loop.quit();
    });
    QTimer::singleShot(budget, &loop, &QEventLoop::quit);
    StallMonitor monitor(5);
    monitor.start();
    QElapsedTimer clock;
    clock.start();
    const int paintsBefore = paints.count();
    QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("findNext")), Qt::LeftButton);
    if (!finished)
        loop.exec();
    QObject::disconnect(connection);
    const bool shown = finished && paints.waitPast(paintsBefore);
    run.ms = double(clock.nsecsElapsed()) / 1e6;
    monitor.stop();
    run.stallMs = monitor.longestStallMs();
    const conversation::StreamRange &at = window.view()->highlight();
    if (!finished)
        run.error = QStringLiteral("the find of %1 did not end in %2 s").arg(target.typed).arg(budget.count() / 1000);
    else if (!found)
        run.error = QStringLiteral("the find did not find %1 (%2)").arg(target.typed, rangeText(target.range));
    else if (at.connection != target.range.connection || at.direction != target.range.direction
             || at.from != target.range.from || at.to != target.range.to)
        run.error = QStringLiteral("the find of %1 stopped at %2, not at the last chunk's %3")
                        .arg(target.typed, rangeText(at), rangeText(target.range));
    else if (!shown)
        run.error = QStringLiteral("the match was never painted");
    return run;
}

// Exports the whole recording as pcapng through the button, as a user does, while a 1 ms timer
// on the window's thread notes its longest stall and the process's resident memory is read on
// every tick.
void timeExport(ConversationWindow &window, std::chrono::milliseconds budget, ConversationTimings &t)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("export.pcapng"));
    window.setFileChooser([path](QWidget *, const QString &, const QString &) { return path; });
    bool finished = false;
    bool saved = false;
    QEventLoop loop;
    const auto connection = QObject::connect(&window, &ConversationWindow::saveFinished, &loop, [&](bool ok) {
        finished = true;
        saved = ok;
        loop.quit();
    });
    QTimer::singleShot(budget, &loop, &QEventLoop::quit);
    const double residentBefore = ProcessMemory::residentKb();
    double residentMost = residentBefore;
    StallMonitor monitor(1);
    monitor.setOnTick([&] { residentMost = std::max(residentMost, ProcessMemory::residentKb()); });
    monitor.start();
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("exportPcapng")), Qt::LeftButton);
    if (!finished)
        loop.exec();
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    monitor.stop();
    QObject::disconnect(connection);
    window.setFileChooser({});
    if (!finished) {
        window.cancelSave();
        t.error = QStringLiteral("the export did not end in %1 s").arg(budget.count() / 1000);
        return;
    }
    if (!saved) {
        t.error = QStringLiteral("the export failed: %1").arg(window.statusText());
        return;
    }
    const qint64 bytes = QFileInfo(path).size();
    t.exportMs = ms;
    t.exportStallMs = monitor.longestStallMs();
    t.exportMBps = ms > 0 ? double(bytes) / 1e6 / (ms / 1000) : -1;
    t.exportMemoryMB = (residentMost - residentBefore) / 1024;
}

} // namespace

ConversationWindow *openConversation(WindowFixture &fixture, QString &error)
{
    TranscriptPaints paints;
    double ms = -1;
    ConversationWindow *window = clickLink(fixture, paints, ms);
    if (!window)
        error = QStringLiteral("the status line's link did not open the conversation window");
    else if (ms < 0 && fixture.window->recorder().chunks().size() + fixture.window->recorder().events().size() > 0)
        error = QStringLiteral("the conversation window never painted its transcript");
    return window;
}

QString conversationFollowsAndHolds(ConversationWindow &window, const session::Recording &recording,
                                    const PeerStreams &client, const PeerStreams &server)
{
    // The peers closed meanwhile: their events are taken first, then the view reads them all.
    QCoreApplication::processEvents();
    window.refresh();
    const qint64 recorded = qint64(recording.chunks().size() + recording.events().size());
    if (window.model().entryCount() != recorded)
        return QStringLiteral("the conversation shows %1 of %2 recorded entries (connection %3, directions %4, events %5)")
            .arg(window.model().entryCount()).arg(recorded).arg(window.model().connection())
            .arg(window.model().directions()).arg(window.model().eventsShown());
    if (!window.view()->isFollowing())
        return QStringLiteral("the conversation window stopped following the traffic");
    // Each leg of the recording holds exactly what its peer sent.
    StreamHash legs[session::kDirectionCount];
    for (const session::ChunkRecord &chunk : recording.chunks()) {
        const QByteArray bytes = recording.bytesOf(chunk);
        legs[chunk.direction].update(bytes.constData(), std::size_t(bytes.size()));
    }
    const std::pair<Direction, const PeerStreams *> expected[] = {
        {Direction::ClientToRelay, &client}, {Direction::RelayToServer, &client},
        {Direction::ServerToRelay, &server}, {Direction::RelayToClient, &server}};
    for (const auto &[direction, peer] : expected) {
        const StreamHash &leg = legs[int(direction)];
        if (leg.bytes() != peer->sentBytes || (peer->sentBytes > 0 && leg.digest() != peer->sentHash))
            return QStringLiteral("the recording's %1 holds %2 bytes other than the %3 that were sent")
                .arg(session::directionName(direction)).arg(leg.bytes()).arg(peer->sentBytes);
    }
    return QString();
}

ConversationTimings timeConversation(WindowFixture &fixture, std::chrono::milliseconds budget)
{
    ConversationTimings t;
    const session::Recording &recording = fixture.window->recorder();
    TranscriptPaints paints;
    ConversationWindow *window = clickLink(fixture, paints, t.openMs);
    if (!window || t.openMs < 0) {
        t.error = QStringLiteral("the conversation window did not open and paint");
        return t;
    }
    TranscriptView *view = window->view();
    const auto click = [window](const char *name) {
        QTest::mouseClick(window->findChild<QAbstractButton *>(QLatin1String(name)), Qt::LeftButton);
    };
    t.toHexMs = untilPainted(paints, [&] { click("viewHex"); });
    t.toRawMs = untilPainted(paints, [&] { click("viewRaw"); });
    if (window->model().mode() != conversation::ViewMode::Raw)
        t.error = QStringLiteral("the view buttons did not switch to raw");
    untilPainted(paints, [&] { click("viewText"); });
    view->setFocus();
    t.toStartMs = untilPainted(paints, [&] { QTest::keyClick(view, Qt::Key_Home); });
    if (t.error.isEmpty() && view->top() != conversation::RowPos{})
        t.error = QStringLiteral("Home did not go to the start");
    t.toEndMs = untilPainted(paints, [&] { QTest::keyClick(view, Qt::Key_End); });
    if (t.error.isEmpty() && !view->isFollowing())
        t.error = QStringLiteral("End did not go to the end");

    // Find from the start, as after Home.
    untilPainted(paints, [&] { QTest::keyClick(view, Qt::Key_Home); });
    const FindTarget target = lastBytesOfLastInbound(recording);
    if (!target.valid) {
        t.error = QStringLiteral("nothing recorded to find");
        return t;
    }
    window->findChild<QLineEdit *>(QStringLiteral("findText"))->setText(target.typed);
    if (window->findChild<QCheckBox *>(QStringLiteral("findHex"))->isChecked() != target.hex)
        click("findHex");
    const FindRun run = findNext(*window, paints, target, budget);
    t.findMs = run.ms;
    t.findStallMs = run.stallMs;
    if (t.error.isEmpty())
        t.error = run.error;
    // For text, the same with Match case checked, which compares the bytes as they are: from
    // the start again, and without the first match, since Next goes on after a match shown.
    if (t.error.isEmpty() && !target.hex) {
        view->setHighlight({});
        untilPainted(paints, [&] { QTest::keyClick(view, Qt::Key_Home); });
        click("findCase");
        const FindRun exact = findNext(*window, paints, target, budget);
        t.findMatchCaseMs = exact.ms;
        t.error = exact.error;
    }
    if (!t.error.isEmpty())
        t.findMs = t.findMatchCaseMs = -1;
    if (t.error.isEmpty())
        timeExport(*window, budget, t);
    return t;
}
