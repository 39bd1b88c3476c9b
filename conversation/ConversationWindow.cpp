/*
 * Shows recorded traffic in a window, with a connection list, filters, a search, and saves to
 * files. All of it is driven on the window's thread by timers: refresh() brings new records into
 * the model and tells the view, while continueSearch() and continueSave() run one slice of a
 * running search or save. applyFilter() carries the choices in the list and the boxes to the model
 * and then resets the view. Filter changes and clears cancel a running search, because it holds
 * positions in the model's entries. At most one search and one save exist at a time, in m_search
 * and m_save.
 */
#include "conversation/ConversationWindow.h"

#include "conversation/OpenedConnections.h"
#include "conversation/TranscriptSearch.h"
#include "conversation/TranscriptView.h"
#include "conversation/StreamingSaves.h"
#include "conversation/TranscriptWriter.h"
#include "runtime/ScreenFit.h"
#include "session/SessionRecorder.h"

#include <QButtonGroup>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>
#include <QShortcut>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace conversation {

using session::ConnectionRecord;
using session::Direction;

namespace {

// Holds two things by column: in column 0 the connection's id, in column 1 whether the row has
// been shown as ended.
constexpr int kIdRole = Qt::UserRole;

// Below one second in milliseconds with one decimal, otherwise in seconds with three: 1500 gives
// "1.5 ms", 2500000 gives "2.500 s".
QString durationText(session::Microseconds us)
{
    if (us < 1'000'000)
        return QStringLiteral("%1 ms").arg(double(us) / 1000.0, 0, 'f', 1);
    return QStringLiteral("%1 s").arg(double(us) / 1e6, 0, 'f', 3);
}

// Uses the C locale, so numbers look the same whatever the user's settings are.
QString number(qint64 n)
{
    return QLocale::c().toString(n);
}

// Returns the widget with its own type, so that a control can be created, named and stored in one
// expression. The object name is for looking it up in code, the accessible name for assistive
// tools.
template<typename W>
W *named(W *widget, const char *objectName, const QString &accessibleName)
{
    widget->setObjectName(QLatin1String(objectName));
    widget->setAccessibleName(accessibleName);
    return widget;
}

} // namespace

ConversationWindow::ConversationWindow(session::SessionRecorder &recorder, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_recorder(recorder)
    , m_model(recorder)
{
    setObjectName(QStringLiteral("conversationWindow"));
    setWindowTitle(QStringLiteral("Conversation - TCP-IP Passthrough"));
    setAccessibleName(QStringLiteral("Conversation"));
    // Taken before the first poll, so that clears from before this window existed are not handled
    // as new ones.
    m_seenClears = recorder.clearCount();
    // The dialog is reached through this function object, so another way to choose a path can take
    // its place; chooseFile() is the one caller.
    m_chooseFile = [](QWidget *owner, const QString &caption, const QString &suggested) {
        return QFileDialog::getSaveFileName(owner, caption, suggested);
    };
    buildControls();
    // The close shortcut closes at once, while Escape goes through escape(), which first ends a
    // running search.
    auto *closeKey = new QShortcut(QKeySequence::Close, this, this, &QWidget::close);
    closeKey->setObjectName(QStringLiteral("closeShortcut"));
    auto *escapeKey = new QShortcut(QKeySequence(Qt::Key_Escape), this, this, &ConversationWindow::escape);
    escapeKey->setObjectName(QStringLiteral("escapeShortcut"));
    // The signal handles a clear when it happens. refresh() compares the clear counts as well, and
    // onCleared() stores the count, so one clear is not handled twice.
    connect(&recorder, &session::SessionRecorder::cleared, this, &ConversationWindow::onCleared);
    connect(&m_pollTimer, &QTimer::timeout, this, &ConversationWindow::refresh);
    m_pollTimer.start(100);
    // The search and save timers are connected here but started by startSearch() and startSave(),
    // and stopped when the job ends.
    connect(&m_searchTimer, &QTimer::timeout, this, &ConversationWindow::continueSearch);
    connect(&m_saveTimer, &QTimer::timeout, this, &ConversationWindow::continueSave);
    refreshConnections();
    resize(900, 640);
}

void ConversationWindow::showEvent(QShowEvent *event)
{
    // Placed when it first shows, on the screen it shows on; after that where the user puts it.
    if (!std::exchange(m_placed, true))
        placeOnScreen(this, QSize(900, 640));
    QWidget::showEvent(event);
}

ConversationWindow::~ConversationWindow() = default;

void ConversationWindow::setCaptureOpener(std::function<void()> opener)
{
    m_captureOpener = std::move(opener);
    // The button shows only while there is something to call; an empty function hides it again.
    m_openCapture->setVisible(bool(m_captureOpener));
}

void ConversationWindow::addPane(QWidget *pane)
{
    m_splitter->addWidget(pane);
    m_splitter->setStretchFactor(m_splitter->indexOf(pane), 1);
}

void ConversationWindow::buildControls()
{
    m_connections = named(new QTreeWidget, "connectionList", QStringLiteral("Connections"));
    m_connections->setRootIsDecorated(false);
    m_connections->setUniformRowHeights(true);
    m_connections->setHeaderLabels({QStringLiteral("#"), QStringLiteral("Side"), QStringLiteral("Peer"),
                                    QStringLiteral("Start"), QStringLiteral("Duration"),
                                    QStringLiteral("Bytes in"), QStringLiteral("Bytes out"), QStringLiteral("State"),
                                    QStringLiteral("From")});
    // Built right after the tree it works on, because applyFilter() and refreshConnections() both
    // rely on it.
    m_opened = std::make_unique<OpenedConnections>(*m_connections);
    auto *all = new QTreeWidgetItem(m_connections, {QString(), QString(), QStringLiteral("All connections")});
    // Id 0 stands for all connections, in applyFilter() and selectedConnections() alike.
    all->setData(0, kIdRole, 0u);
    // Made current before currentItemChanged is connected below: applyFilter() uses the boxes and
    // the view, which do not exist yet.
    m_connections->setCurrentItem(all);
    // Several connections can be selected for an export; the current one is shown.
    m_connections->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Sized to their contents when a longer text comes (refreshConnections): a list that sized
    // them on every change measured every row again for each counter it updated.
    for (int column = 0; column < m_connections->columnCount(); ++column)
        m_connections->resizeColumnToContents(column);
    connect(m_connections, &QTreeWidget::currentItemChanged, this, [this] { applyFilter(); });

    // What to show.
    auto *filters = new QHBoxLayout;
    filters->addWidget(new QLabel(QStringLiteral("View:")));
    m_modes = new QButtonGroup(this);
    const std::pair<const char *, QString> modes[] = {{"viewText", QStringLiteral("&Text")},
                                                      {"viewHex", QStringLiteral("He&x")},
                                                      {"viewRaw", QStringLiteral("&Raw")}};
    for (int i = 0; i < 3; ++i) {
        auto *button = named(new QRadioButton(modes[i].second), modes[i].first,
                             QStringLiteral("Show as ") + QString(modes[i].second).remove(u'&'));
        // The button's id is its index, and the click handler casts it to ViewMode, so the order
        // of this table must match that enum.
        m_modes->addButton(button, i);
        filters->addWidget(button);
    }
    m_modes->button(0)->setChecked(true);
    connect(m_modes, &QButtonGroup::idClicked, this, [this](int id) {
        // The top entry is kept but its row goes back to 0, because an entry's rows are laid out
        // differently in each mode and the old row may not exist. A view that followed the end
        // goes on following it.
        const RowPos top = m_view->top();
        const bool following = m_view->isFollowing();
        m_model.setMode(ViewMode(id));
        if (following)
            m_view->scrollToEnd();
        else
            m_view->setTop({top.entry, 0});
    });
    filters->addSpacing(12);
    filters->addWidget(new QLabel(QStringLiteral("Show:")));
    // Indexed by the Direction value, so the order here must be that of the enum.
    const char *directionNames[] = {"showClientToRelay", "showRelayToServer", "showServerToRelay", "showRelayToClient"};
    for (int d = 0; d < session::kDirectionCount; ++d) {
        const QString name = session::directionName(Direction(d));
        m_direction[d] = named(new QCheckBox(name), directionNames[d], QStringLiteral("Show ") + name);
        // Checked before toggled is connected, so that setting the start value does not run
        // applyFilter() on a half-built window. The events box below keeps the same order.
        m_direction[d]->setChecked(true);
        connect(m_direction[d], &QCheckBox::toggled, this, [this] { applyFilter(); });
        filters->addWidget(m_direction[d]);
    }
    colourDirections();
    m_events = named(new QCheckBox(QStringLiteral("&Events")), "showEvents", QStringLiteral("Show connection events"));
    m_events->setChecked(true);
    connect(m_events, &QCheckBox::toggled, this, [this] { applyFilter(); });
    filters->addWidget(m_events);
    filters->addStretch();

    // Find.
    auto *findRow = new QHBoxLayout;
    auto *findLabel = new QLabel(QStringLiteral("&Find:"));
    m_findText = named(new QLineEdit, "findText", QStringLiteral("Find text or hex bytes"));
    m_findText->setPlaceholderText(QStringLiteral("text, or hex bytes like de ad be ef"));
    findLabel->setBuddy(m_findText);
    m_findHex = named(new QCheckBox(QStringLiteral("Hex &bytes")), "findHex", QStringLiteral("Find hex bytes"));
    m_findCase = named(new QCheckBox(QStringLiteral("Match &case")), "findCase", QStringLiteral("Match case"));
    m_findPrevious = named(new QPushButton(QStringLiteral("&Previous")), "findPrevious", QStringLiteral("Find previous"));
    m_findNext = named(new QPushButton(QStringLiteral("&Next")), "findNext", QStringLiteral("Find next"));
    m_progress = named(new QProgressBar, "findProgress", QStringLiteral("Search progress"));
    // Progress is shown in thousandths, whatever unit the search counts in.
    m_progress->setRange(0, 1000);
    m_progress->setMaximumWidth(140);
    m_progress->hide();
    m_cancel = named(new QPushButton(QStringLiteral("Cancel")), "findCancel", QStringLiteral("Cancel the search"));
    m_cancel->hide();
    connect(m_findText, &QLineEdit::returnPressed, this, [this] { find(true); });
    connect(m_findNext, &QPushButton::clicked, this, [this] { find(true); });
    connect(m_findPrevious, &QPushButton::clicked, this, [this] { find(false); });
    connect(m_cancel, &QPushButton::clicked, this, &ConversationWindow::cancelSearch);
    for (QWidget *w : std::initializer_list<QWidget *>{findLabel, m_findText, m_findHex, m_findCase, m_findPrevious,
                                                       m_findNext, m_progress, m_cancel})
        findRow->addWidget(w);

    // Go to, save, clear.
    auto *actions = new QHBoxLayout;
    auto *goLabel = new QLabel(QStringLiteral("&Go to:"));
    m_goTo = named(new QLineEdit, "goTo", QStringLiteral("Go to an offset or a time"));
    m_goTo->setPlaceholderText(QStringLiteral("offset (1234, 0x4d2) or time 12:34:56.789"));
    goLabel->setBuddy(m_goTo);
    auto *go = named(new QPushButton(QStringLiteral("G&o")), "goToButton", QStringLiteral("Go"));
    connect(go, &QPushButton::clicked, this, [this] { goTo(m_goTo->text()); });
    connect(m_goTo, &QLineEdit::returnPressed, this, [this] { goTo(m_goTo->text()); });
    auto *saveRawButton = named(new QPushButton(QStringLiteral("Save r&aw…")), "saveRaw",
                                QStringLiteral("Save the raw bytes of one direction"));
    auto *rawMenu = new QMenu(saveRawButton);
    saveRawButton->setMenu(rawMenu);
    // Filled anew each time it opens, so that it lists the connections of the recording and filter
    // in force at that moment.
    connect(rawMenu, &QMenu::aboutToShow, this, [this, rawMenu] {
        rawMenu->clear();
        const auto add = [this, rawMenu](const ConnectionRecord &c) {
            for (Direction d : {session::inboundOf(c.side), session::outboundOf(c.side)}) {
                // The id and direction are captured by value: the record that c refers to may have
                // moved or gone by the time the action is chosen.
                rawMenu->addAction(QStringLiteral("#%1 %2 %3").arg(c.id).arg(c.peerText(), session::directionName(d)),
                                   this, [this, id = c.id, d] { saveRaw(id, d); });
            }
        };
        // With one connection shown, just its two directions are offered. When the id finds no
        // record, every connection of the recording is listed.
        if (const ConnectionRecord *c = m_model.recording().connection(m_model.connection()))
            add(*c);
        else
            for (const ConnectionRecord &c : m_model.recording().connections())
                add(c);
        if (rawMenu->isEmpty())
            rawMenu->addAction(QStringLiteral("Nothing recorded"))->setEnabled(false);
    });
    auto *saveText = named(new QPushButton(QStringLiteral("Save tran&script…")), "saveTranscript",
                           QStringLiteral("Save the transcript as text"));
    connect(saveText, &QPushButton::clicked, this, [this] { saveTranscript(ViewMode::Text); });
    auto *saveHex = named(new QPushButton(QStringLiteral("Save hex &dump…")), "saveHexDump",
                          QStringLiteral("Save the hex dump"));
    connect(saveHex, &QPushButton::clicked, this, [this] { saveTranscript(ViewMode::Hex); });
    auto *exportButton = named(new QPushButton(QStringLiteral("Export pcapng…")), "exportPcapng",
                               QStringLiteral("Export the selected connections, or all of them, as pcapng"));
    exportButton->setToolTip(QStringLiteral("A capture file for Wireshark or tshark: the connections selected above, or all"));
    connect(exportButton, &QPushButton::clicked, this, &ConversationWindow::exportCapture);
    auto *clear = named(new QPushButton(QStringLiteral("C&lear")), "clearRecording",
                        QStringLiteral("Clear the recorded conversation"));
    connect(clear, &QPushButton::clicked, this, [this] { m_recorder.clear(); });
    for (QWidget *w : std::initializer_list<QWidget *>{goLabel, m_goTo, go})
        actions->addWidget(w);
    addReuseControls(*actions);
    m_saveProgress = named(new QProgressBar, "saveProgress", QStringLiteral("Save progress"));
    m_saveProgress->setRange(0, 1000);
    m_saveProgress->setMaximumWidth(140);
    m_saveProgress->hide();
    m_saveCancel = named(new QPushButton(QStringLiteral("Cancel save")), "saveCancel", QStringLiteral("Cancel the save"));
    m_saveCancel->hide();
    connect(m_saveCancel, &QPushButton::clicked, this, &ConversationWindow::cancelSave);
    m_openCapture = named(new QPushButton(QStringLiteral("Open capture…")), "openCapture",
                          QStringLiteral("Open a capture file, to view, replay or compare its connections"));
    // Hidden until setCaptureOpener() supplies a function.
    m_openCapture->hide();
    connect(m_openCapture, &QPushButton::clicked, this, [this] {
        if (m_captureOpener)
            m_captureOpener();
    });
    // The files' buttons have a row of their own, so that the window fits a small screen.
    auto *files = new QHBoxLayout;
    files->addStretch();
    for (QWidget *w : std::initializer_list<QWidget *>{m_saveProgress, m_saveCancel, saveRawButton, saveText, saveHex,
                                                       exportButton, m_openCapture, clear})
        files->addWidget(w);

    m_view = new TranscriptView(m_model);

    m_newTraffic = new QWidget;
    m_newTraffic->setObjectName(QStringLiteral("newTrafficBar"));
    auto *bar = new QHBoxLayout(m_newTraffic);
    bar->setContentsMargins(0, 0, 0, 0);
    // A label's text is what assistive tools read of it: a name of its own would hide the text.
    m_newTrafficText = new QLabel;
    m_newTrafficText->setObjectName(QStringLiteral("newTrafficText"));
    m_newTrafficText->setAccessibleDescription(QStringLiteral("New traffic"));
    auto *jump = named(new QPushButton(QStringLiteral("&Jump to end")), "jumpToEnd", QStringLiteral("Jump to the end"));
    connect(jump, &QPushButton::clicked, this, [this] { m_view->scrollToEnd(); });
    bar->addWidget(m_newTrafficText);
    bar->addStretch();
    bar->addWidget(jump);
    m_newTraffic->hide();
    // The view reports traffic that came while it was not at the end; the bar stays until the view
    // follows the end again, as the followingChanged handler below arranges.
    connect(m_view, &TranscriptView::trafficWhileAway, this, [this](qint64 entries, qint64 bytes) {
        m_newTrafficText->setText(QStringLiteral("New below: %1 bytes in %2 entries").arg(number(bytes), number(entries)));
        m_newTraffic->show();
    });
    connect(m_view, &TranscriptView::catchingUp, this, [this] {
        // A clear is left to refresh(), which starts the view afresh.
        if (m_recorder.clearCount() == m_seenClears)
            m_model.sync();
    });
    connect(m_view, &TranscriptView::followingChanged, this, [this](bool following) {
        if (following)
            m_newTraffic->hide();
    });

    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("conversationStatus"));
    m_status->setAccessibleDescription(QStringLiteral("Status"));
    // Messages hold file paths and peer texts. As plain text they are shown as they are, where a
    // label's default would render anything that looks like markup.
    m_status->setTextFormat(Qt::PlainText);

    auto *lower = new QWidget;
    auto *lowerLayout = new QVBoxLayout(lower);
    lowerLayout->setContentsMargins(0, 0, 0, 0);
    lowerLayout->addLayout(filters);
    lowerLayout->addLayout(findRow);
    lowerLayout->addLayout(actions);
    lowerLayout->addLayout(files);
    lowerLayout->addWidget(m_view, 1);
    lowerLayout->addWidget(m_newTraffic);
    lowerLayout->addWidget(m_status);

    auto *splitter = new QSplitter(Qt::Vertical);
    splitter->addWidget(m_connections);
    splitter->addWidget(lower);
    // Extra height goes to the lower part. The start heights 130 and 510 add up to the 640 that
    // the constructor gives the window.
    splitter->setStretchFactor(1, 4);
    splitter->setSizes({130, 510});
    // Kept for addPane(), which adds further panes below these two.
    m_splitter = splitter;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addWidget(splitter);
}

// Each direction's box in the colour of its rows, which follows the palette.
void ConversationWindow::colourDirections()
{
    // Starts from the window's own palette each time, so a change of theme reaches the boxes'
    // other colours too.
    for (int d = 0; d < session::kDirectionCount; ++d) {
        QPalette colours = palette();
        colours.setColor(QPalette::WindowText, TranscriptView::directionColour(Direction(d), palette()));
        m_direction[d]->setPalette(colours);
    }
}

void ConversationWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A palette change can arrive before buildControls() has made the boxes, hence the test of the
    // first one. Colouring sets the boxes' palettes and not this window's, so it does not lead
    // back here.
    if (event->type() == QEvent::PaletteChange && m_direction[0])
        colourDirections();
}

void ConversationWindow::say(const QString &message)
{
    m_status->setText(message);
}

QString ConversationWindow::statusText() const
{
    return m_status->text();
}

void ConversationWindow::setFontCoverage(std::shared_ptr<const FontCoverage> coverage)
{
    m_view->setFontCoverage(std::move(coverage));
}

void ConversationWindow::refresh()
{
    // A clear goes first: the entry positions used below would otherwise belong to a recording
    // that is gone.
    if (m_recorder.clearCount() != m_seenClears)
        onCleared();
    // The oldest chunks may have been dropped for the disk budget: the view follows the rest.
    m_view->entriesMovedUp(m_model.forgetDroppedChunks());
    // Counted after the dropped entries were removed, so that it is the index of the first entry
    // sync() adds. With 100 entries, 10 dropped and 5 added, the loop below covers 90 to 94.
    const qint64 before = m_model.entryCount();
    const qint64 added = m_model.sync();
    qint64 bytes = 0;
    // Events are passed over, as they carry no chunk and chunkOf() has nothing to give for them.
    for (qint64 e = before; e < m_model.entryCount(); ++e)
        if (!m_model.isEvent(e))
            bytes += m_model.chunkOf(e).size();
    m_view->entriesAdded(added, bytes);
    // The counters and durations of open connections change with every chunk; the list (which
    // sizes its columns to their contents) shows them twice a second, and at once when
    // something happened to a connection.
    constexpr qint64 kCountersMs = 500;
    // The event count catches changes to a connection at once, an invalid clock means the list was
    // never shown, and otherwise half a second must have passed.
    if (m_recorder.events().size() != m_eventsShown || !m_connectionsShown.isValid()
        || m_connectionsShown.elapsed() >= kCountersMs)
        refreshConnections();
}

void ConversationWindow::refreshConnections()
{
    // Noted on every path into this method, so that a direct call, such as the one after a clear,
    // also restarts the wait in refresh().
    m_eventsShown = m_recorder.events().size();
    m_connectionsShown.start();
    // One time for all rows, so that the durations of open connections are measured to the same
    // moment.
    const session::Microseconds now = session::SessionRecorder::now();
    QTreeWidgetItem *root = m_connections->invisibleRootItem();
    const QFontMetrics metrics(m_connections->font());
    unsigned widened = 0;
    // Items after "All connections", in id order like the records.
    int item = 1;
    // Merges two lists in id order, the records and the live rows. With rows 1, 2, 3 and records
    // 2, 3, 4, row 1 is deleted, rows 2 and 3 are kept, and a row for 4 is inserted behind them.
    // Both lists must stay sorted for this to work.
    for (const ConnectionRecord &c : m_recorder.connections()) {
        // liveEnd() is asked again on each pass, because removing a row changes where the live
        // rows stop. Rows from there on are not touched by this method.
        while (item < m_opened->liveEnd() && root->child(item)->data(0, kIdRole).toUInt() < c.id)
            delete root->takeChild(item);
        QTreeWidgetItem *row = item < m_opened->liveEnd() ? root->child(item) : nullptr;
        // The row at this place is missing or belongs to a later connection, so a new one goes in
        // before it.
        if (!row || row->data(0, kIdRole).toUInt() != c.id) {
            row = new QTreeWidgetItem;
            row->setData(0, kIdRole, c.id);
            root->insertChild(item, row);
        } else if (!c.isOpen() && row->data(1, kIdRole).toBool()) {
            ++item; // ended and shown as ended: nothing changes any more
            continue;
        }
        // In the order of the header labels. The last column, "From", has no text here and keeps
        // what it has.
        const QString texts[] = {
            QString::number(c.id),
            c.side == session::Side::Client ? QStringLiteral("client") : QStringLiteral("server"),
            c.peerText(),
            TranscriptModel::timeText(c.start),
            durationText(c.duration(now)),
            number(c.bytesIn),
            number(c.bytesOut),
            c.isOpen() ? (c.established ? QStringLiteral("open") : QStringLiteral("connecting")) : c.endText,
        };
        for (int column = 0; column < int(std::size(texts)); ++column) {
            // Setting an equal text would still make the tree do work, so an unchanged cell is
            // left alone.
            if (row->text(column) == texts[column])
                continue;
            row->setText(column, texts[column]);
            // Compared with the widest text seen so far in that column, which is not lowered when
            // rows go. A counter that gains a digit makes its column resize; one that changes
            // within its width does not.
            if (const int width = metrics.horizontalAdvance(texts[column]); width > m_widestText[size_t(column)]) {
                m_widestText[size_t(column)] = width;
                // One bit for each column: columns 0 and 5 give 0b100001.
                widened |= 1u << column;
            }
        }
        // Set after the texts, so an ended connection gets its final counters and end text once
        // before later passes skip it.
        if (row->data(1, kIdRole).toBool() != !c.isOpen())
            row->setData(1, kIdRole, !c.isOpen());
        ++item;
    }
    // Live rows left over have an id beyond the last record, so their connections are gone.
    while (item < m_opened->liveEnd())
        delete root->takeChild(item);
    // Shifts the mask right once per column and stops when no bit is left: 0b100001 resizes
    // columns 0 and 5 and ends there.
    for (int column = 0; widened != 0; ++column, widened >>= 1)
        if (widened & 1u)
            m_connections->resizeColumnToContents(column);
}

// The recording is set before the connection id, as the same number can mean different connections
// in the live and the opened recording. The search is cancelled first, since the changes below
// renumber the entries it walks.
void ConversationWindow::applyFilter()
{
    cancelSearch();
    QTreeWidgetItem *current = m_connections->currentItem();
    // An opened item without a loaded recording falls back to the live one.
    if (OpenedConnections::isOpened(current) && m_opened->recording())
        m_model.setRecording(*m_opened->recording());
    else
        m_model.setRecording(m_recorder);
    DirectionMask mask = 0;
    for (int d = 0; d < session::kDirectionCount; ++d)
        if (m_direction[d]->isChecked())
            mask |= maskOf(Direction(d));
    // With no current item the id is 0, which shows all connections.
    m_model.setConnection(current ? current->data(0, kIdRole).toUInt() : 0);
    m_model.setDirections(mask);
    m_model.setEventsShown(m_events->isChecked());
    // The view drops its old positions before it scrolls, so that the end it goes to is that of
    // the new entries.
    m_view->modelReset();
    m_view->scrollToEnd();
}

void ConversationWindow::onCleared()
{
    // Stored first, so that refresh() sees this clear as handled.
    m_seenClears = m_recorder.clearCount();
    cancelSearch();
    // The save is ended before the model is reset, because a transcript save was given that model
    // to read from.
    if (m_save) {
        // What it was writing is gone.
        m_save->cancel();
        finishSave();
    }
    m_model.reset();
    m_view->modelReset();
    m_newTraffic->hide();
    refreshConnections();
    // Said last, so that it replaces the messages that a cancelled search or save left in the
    // status line.
    say(QStringLiteral("Cleared"));
}

// Works out where to start, from the match shown or else from the top of the view, and then hands
// over to startSearch(). Repeated calls therefore step from match to match, in either direction.
void ConversationWindow::find(bool forwards)
{
    cancelSearch();
    std::optional<SearchPattern> pattern;
    // In hex mode the text is parsed as bytes and the case box plays no part. An empty pattern
    // after hex() means that the text could not be read as such.
    if (m_findHex->isChecked()) {
        pattern = SearchPattern::hex(m_findText->text());
        if (!pattern) {
            say(QStringLiteral("Hex bytes are pairs of hex digits, like de ad be ef"));
            return;
        }
    } else if (!m_findText->text().isEmpty()) {
        pattern = SearchPattern::text(m_findText->text(), m_findCase->isChecked());
    } else {
        say(QStringLiteral("Type what to find"));
        return;
    }
    // From the match shown, or from the top of the view.
    qint64 entry = m_view->top().entry;
    // The defaults take in the whole start entry: from offset 0 forwards, from the largest offset
    // backwards.
    qint64 offset = forwards ? 0 : std::numeric_limits<qint64>::max();
    // In the start entry's header line: none, the whole line.
    std::optional<qint64> headerStart;
    // Forwards from a chunk's bytes its header, above them, is behind.
    const qint64 pastTheHeader = std::numeric_limits<qint64>::max();
    RowPos at;
    const TranscriptView::EventHighlight &lit = m_view->eventHighlight();
    if (lit.entry >= 0 && lit.entry < m_model.entryCount()) {
        entry = lit.entry;
        if (m_model.isEvent(entry)) {
            // One past the start of the match, not past its end, so that overlapping matches are
            // found: after a match at 10 the search goes on at 11. Backwards it takes 10 itself as
            // its starting point.
            offset = forwards ? lit.from + 1 : lit.from;
        } else {
            // A match in a header line: on in that line, then the chunk's bytes below it
            // forwards, none of them backwards.
            offset = m_model.chunkOf(entry).offset;
            headerStart = forwards ? lit.from + 1 : lit.from;
        }
    } else if (!m_view->highlight().isEmpty() && m_model.rowOf(m_view->highlight(), at)) {
        entry = at.entry;
        offset = forwards ? m_view->highlight().from + 1 : m_view->highlight().from;
        if (forwards)
            headerStart = pastTheHeader;
    } else if (m_model.entryCount() > 0 && !m_model.isEvent(entry)) {
        const Row top = m_model.row(m_view->top().entry, m_view->top().row);
        // When a chunk's data row is at the top, the search starts at that row's first byte, so
        // that forwards it passes over what has scrolled away. On any other row the defaults
        // stand.
        if (top.kind == Row::Kind::Data) {
            offset = top.bytes.from;
            if (forwards)
                headerStart = pastTheHeader;
        }
    }
    // Kept in a member because TranscriptSearch is given a reference to it, and because the pass
    // after a wrap uses the same pattern again.
    m_searchPattern = std::make_unique<SearchPattern>(std::move(*pattern));
    m_searchForwards = forwards;
    m_searchWrapped = false;
    // Where the pass after a wrap has to stop.
    m_searchStart = entry;
    m_progress->setValue(0);
    m_progress->show();
    m_cancel->show();
    say(QStringLiteral("Searching…"));
    // A stop entry of -1 means none: the first pass runs to the end of the model.
    startSearch(entry, offset, -1, headerStart);
}

// Runs the first slice at once, so that a short search is over before a timer is needed. A
// stopEntry below 0 sets no limit, and an empty headerStart leaves the header setting alone.
void ConversationWindow::startSearch(qint64 entry, qint64 offset, qint64 stopEntry, std::optional<qint64> headerStart)
{
    m_search = std::make_unique<TranscriptSearch>(m_model, *m_searchPattern, m_searchForwards, entry, offset);
    if (headerStart)
        m_search->setHeaderStart(*headerStart);
    if (stopEntry >= 0)
        m_search->stopAt(stopEntry);
    continueSearch();
    // continueSearch() may already have finished and released the search, in which case no timer
    // must start.
    if (m_search)
        m_searchTimer.start(0);
}

void ConversationWindow::continueSearch()
{
    if (!m_search)
        return;
    // A slice short enough that the window keeps painting and taking input.
    const TranscriptSearch::State state = m_search->step(15);
    // The test avoids a division by zero in an empty search. With 3 of 12 done the bar is set to
    // 250 of 1000.
    if (m_search->total() > 0)
        m_progress->setValue(int(1000 * m_search->done() / m_search->total()));
    if (state != TranscriptSearch::State::Running)
        finishSearch();
}

void ConversationWindow::finishSearch()
{
    // Stopped in every case; if the search wraps, startSearch() starts the timer again.
    m_searchTimer.stop();
    const bool found = m_search->state() == TranscriptSearch::State::Found;
    // m_searchWrapped allows one wrap, so a pattern that occurs nowhere ends after two passes. A
    // forward search from entry 40 of 100 first goes to the last entry, then starts at 0 with 40
    // as its stop entry.
    if (!found && !m_searchWrapped && m_model.entryCount() > 0) {
        // Nothing to the end: once more from the other end, so that "Not found" means nowhere.
        m_searchWrapped = true;
        m_search.reset();
        m_progress->setValue(0);
        if (m_searchForwards)
            startSearch(0, 0, m_searchStart);
        else
            startSearch(m_model.entryCount() - 1, std::numeric_limits<qint64>::max(), m_searchStart);
        return;
    }
    m_progress->hide();
    m_cancel->hide();
    const QString wrapped = !m_searchWrapped ? QString()
                            : m_searchForwards ? QStringLiteral("Wrapped to the start. ")
                                               : QStringLiteral("Wrapped to the end. ");
    if (found && m_search->matchIsEvent()) {
        const StreamRange match = m_search->match();
        const qint64 entry = m_search->matchEntry();
        // Events and header lines share this highlight, which counts positions in the line's text.
        // Matches in stream bytes use setHighlight() below, and find() looks at both to go on from
        // the last match.
        m_view->setEventHighlight(entry, match.from, match.to);
        m_view->reveal({entry, 0});
        m_searchStatus = wrapped + QStringLiteral("Found in the event at %1").arg(TranscriptModel::timeText(m_model.timeOf(entry)));
    } else if (found && m_search->matchIsHeader()) {
        const StreamRange match = m_search->match();
        const qint64 entry = m_search->matchEntry();
        m_view->setEventHighlight(entry, match.from, match.to);
        m_view->reveal({entry, 0});
        const session::ChunkRecord chunk = m_model.chunkOf(entry);
        const ConnectionRecord *c = m_recorder.connection(match.connection);
        m_searchStatus = wrapped + QStringLiteral("Found in the header of the chunk at offset %1 of %2 in #%3 %4")
                             .arg(number(chunk.offset), session::directionName(match.direction))
                             .arg(match.connection)
                             .arg(c ? c->peerText() : QString());
    } else if (found) {
        const StreamRange match = m_search->match();
        // Lights the range itself, which is in stream offsets; rowOf() then gives the row to
        // scroll to, if one shows it.
        m_view->setHighlight(match);
        RowPos pos;
        if (m_model.rowOf(match, pos))
            m_view->reveal(pos);
        const ConnectionRecord *c = m_model.recording().connection(match.connection);
        m_searchStatus = wrapped + QStringLiteral("Found at offset %1 of %2 in #%3 %4")
                             .arg(number(match.from), session::directionName(match.direction))
                             .arg(match.connection)
                             .arg(c ? c->peerText() : QString());
    } else {
        m_searchStatus = QStringLiteral("Not found");
    }
    // A find over a recording that lost its oldest chunks to the disk budget says so.
    if (const QString dropped = m_model.droppedNote(); !dropped.isEmpty())
        m_searchStatus += QStringLiteral(". ") + dropped;
    say(m_searchStatus);
    m_search.reset();
    m_searchPattern.reset();
    // Emitted after the search and its pattern are released, so that a slot may start another
    // search.
    emit searchFinished(found);
}

// Does nothing when no search runs, so callers can use it without a test. searchFinished is not
// emitted for a cancelled search.
void ConversationWindow::cancelSearch()
{
    if (!m_search)
        return;
    m_searchTimer.stop();
    m_search.reset();
    m_searchPattern.reset();
    m_progress->hide();
    m_cancel->hide();
    m_searchStatus = QStringLiteral("Search cancelled");
    say(m_searchStatus);
}

QString ConversationWindow::searchStatus() const
{
    return m_searchStatus;
}

// Text with a colon is a time of day, anything else an offset in one stream. Returns false, with
// the cause in the status line, when the text cannot be read or leads nowhere; the view then stays
// where it is.
bool ConversationWindow::goTo(const QString &where)
{
    const QString text = where.trimmed();
    if (m_model.entryCount() == 0) {
        say(QStringLiteral("Nothing recorded yet"));
        return false;
    }
    if (text.contains(u':')) {
        // A time of day, on the day of the entry at the top.
        const QDateTime topTime = QDateTime::fromMSecsSinceEpoch(m_model.timeOf(m_view->top().entry) / 1000);
        const QStringList parts = text.split(u'.');
        // Two colons mean that seconds are given, one colon that they are left out.
        const QTime time = QTime::fromString(parts[0], parts[0].count(u':') == 2 ? QStringLiteral("H:m:s") : QStringLiteral("H:m"));
        bool fractionOk = true;
        qint64 micro = 0;
        // Digits after the point are filled up or cut to six, to count microseconds: "5" becomes
        // 500000 and "1234567" becomes 123456. fractionOk turns false for anything that is not a
        // number.
        if (parts.size() > 1)
            micro = parts[1].left(6).leftJustified(6, u'0').toLongLong(&fractionOk);
        if (!time.isValid() || !fractionOk || parts.size() > 2) {
            say(QStringLiteral("A time is HH:mm:ss with up to six decimals, like 12:34:56.789012"));
            return false;
        }
        // The recording counts in microseconds and QDateTime in milliseconds, hence the factor
        // 1000 here and the division above.
        const qint64 target = QDateTime(topTime.date(), time).toMSecsSinceEpoch() * 1000 + micro;
        const qint64 entry = m_model.entryAtTime(target);
        // An index at the end means that no entry is at or after that time.
        if (entry >= m_model.entryCount()) {
            say(QStringLiteral("Nothing at or after %1").arg(text));
            return false;
        }
        m_view->setTop({entry, 0});
        say(QStringLiteral("At %1").arg(TranscriptModel::timeText(m_model.timeOf(entry))));
        return true;
    }
    bool ok = false;
    // The prefix is cut off before the digits are read in base 16: "0x4d2" gives 1234. Without it
    // the text is read as decimal.
    const qint64 offset = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? text.mid(2).toLongLong(&ok, 16)
                                                                                      : text.toLongLong(&ok);
    if (!ok || offset < 0) {
        say(QStringLiteral("Type an offset (1234 or 0x4d2) or a time (12:34:56)"));
        return false;
    }
    // The stream of the chunk at the top, or of the first chunk below it.
    qint64 entry = m_view->top().entry;
    // Events belong to no byte stream, so they are passed over.
    while (entry < m_model.entryCount() && m_model.isEvent(entry))
        ++entry;
    if (entry >= m_model.entryCount()) {
        say(QStringLiteral("No chunk to take the stream from"));
        return false;
    }
    const session::ChunkRecord &chunk = m_model.chunkOf(entry);
    RowPos pos;
    if (!m_model.rowAtOffset(chunk.connection, chunk.dir(), offset, pos)) {
        say(QStringLiteral("Offset %1 is past the end of #%2 %3").arg(number(offset)).arg(chunk.connection).arg(session::directionName(chunk.dir())));
        return false;
    }
    m_view->setTop(pos);
    // The range is half open: offset 1234 lights the one byte from 1234 up to 1235.
    m_view->setHighlight({chunk.connection, chunk.dir(), offset, offset + 1});
    say(QStringLiteral("Offset %1 of #%2 %3").arg(number(offset)).arg(chunk.connection).arg(session::directionName(chunk.dir())));
    return true;
}

// While a search runs, Escape ends it and leaves the window open; pressed again, it closes the
// window.
void ConversationWindow::escape()
{
    if (m_search) {
        cancelSearch();
        return;
    }
    close();
}

// Folders are remembered by file suffix, so transcripts and hex dumps, both .txt, share one while
// raw bytes and captures have their own. Returns an empty string when nothing was chosen.
QString ConversationWindow::chooseFile(const QString &caption, const QString &suggested)
{
    if (!m_chooseFile)
        return QString();
    const QString kind = QFileInfo(suggested).suffix();
    const auto folder = m_lastFolders.find(kind);
    const QString path = m_chooseFile(this, caption,
                                      folder != m_lastFolders.end() ? QDir(folder->second).filePath(suggested) : suggested);
    // A cancelled dialog leaves the remembered folder as it was.
    if (!path.isEmpty())
        m_lastFolders[kind] = QFileInfo(path).absolutePath();
    return path;
}

void ConversationWindow::saveRaw(quint32 connection, Direction direction)
{
    // The arrow in a direction's name is replaced by "-to-", to keep it out of the file name.
    const QString name = QStringLiteral("connection-%1-%2.bin")
                             .arg(connection)
                             .arg(session::directionName(direction).replace(QStringLiteral("→"), QStringLiteral("-to-")));
    const QString path = chooseFile(QStringLiteral("Save the raw bytes of %1").arg(session::directionName(direction)), name);
    if (path.isEmpty())
        return;
    // Called after a path was chosen, so that backing out of the dialog leaves a running save
    // alone. saveTranscript() and exportCapture() keep the same order.
    cancelSave();
    startSave(startRawSave(m_model.recording(), connection, direction, path), kBackgroundPollMs);
}

void ConversationWindow::saveTranscript(ViewMode mode)
{
    const bool hex = mode == ViewMode::Hex;
    const QString path = chooseFile(hex ? QStringLiteral("Save the hex dump") : QStringLiteral("Save the transcript"),
                                    hex ? QStringLiteral("conversation-hex.txt") : QStringLiteral("conversation.txt"));
    if (path.isEmpty())
        return;
    cancelSave();
    // Brings in what was recorded while the dialog was open, before the writer is given the model.
    refresh();
    // A poll time of 0 runs the next slice as soon as the event loop has dealt with what is
    // waiting. Saves with a writer thread use kBackgroundPollMs instead, since that thread works
    // between polls.
    startSave(std::make_unique<TranscriptWriter>(m_model.recording(), m_model, mode, path), 0);
}

// Takes over the job and replaces m_save, so callers first cancel a save that is still running.
// The first slice runs at once, which reports a file that could not be opened without waiting for
// the timer.
void ConversationWindow::startSave(std::unique_ptr<SaveJob> job, int pollMs)
{
    m_save = std::move(job);
    m_saveProgress->setValue(0);
    m_saveProgress->show();
    m_saveCancel->show();
    say(QStringLiteral("Saving to %1…").arg(m_save->path()));
    continueSave();
    // The first slice may have ended the save, and finishSave() has then emptied m_save.
    if (m_save)
        m_saveTimer.start(pollMs);
}

void ConversationWindow::continueSave()
{
    if (!m_save)
        return;
    // A slice short enough that the window keeps painting and taking input.
    const SaveJob::State state = m_save->step(15);
    // A job with nothing to write has a total of 0, and the bar then stays where it is.
    if (m_save->total() > 0)
        m_saveProgress->setValue(int(1000 * m_save->done() / m_save->total()));
    if (state != SaveJob::State::Running)
        finishSave();
}

void ConversationWindow::cancelSave()
{
    if (!m_save)
        return;
    // BackgroundSave joins its writer in cancel(), so the state that finishSave() reads is final.
    // It can be Done if the writer finished just before.
    m_save->cancel();
    finishSave();
}

void ConversationWindow::finishSave()
{
    m_saveTimer.stop();
    m_saveProgress->hide();
    m_saveCancel->hide();
    // Moved to a local, so that m_save is empty when saveFinished is emitted and a slot may start
    // the next save. The job itself lives until the end of this method, as the messages below
    // still need it.
    const std::unique_ptr<SaveJob> save = std::move(m_save);
    const bool saved = save->state() == SaveJob::State::Done;
    switch (save->state()) {
    case SaveJob::State::Done:
        // A save over a recording that lost its oldest chunks says so after its own message.
        if (const QString dropped = m_model.droppedNote(QStringLiteral("Saved")); !dropped.isEmpty())
            say(save->doneMessage() + QStringLiteral(". ") + dropped);
        else
            say(save->doneMessage());
        break;
    case SaveJob::State::Failed:
        say(save->failureMessage());
        break;
    case SaveJob::State::Cancelled:
    case SaveJob::State::Running:
        say(QStringLiteral("Save to %1 cancelled").arg(save->path()));
        break;
    }
    emit saveFinished(saved);
}

// Returns the ids in ascending order. An empty list means everything, both when nothing suitable
// is selected and when "All connections" is part of the selection.
QList<quint32> ConversationWindow::selectedConnections() const
{
    QList<quint32> ids;
    // Of the recording shown: numbers of the live and the opened recording are apart.
    const bool opened = showsOpened();
    for (const QTreeWidgetItem *item : m_connections->selectedItems()) {
        // A selection can span the live and the opened rows, but an export reads one recording, so
        // the other one's rows are left out.
        if (OpenedConnections::isOpened(item) != opened)
            continue;
        const quint32 id = item->data(0, kIdRole).toUInt();
        if (id == 0)
            return {}; // "All connections"
        ids << id;
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

void ConversationWindow::exportCapture()
{
    // Brings the list up to date before the selection is read from it.
    refresh();
    // Read before the dialog opens and used unchanged afterwards, so that the export holds the
    // connections the caption counted, even if the selection changes meanwhile.
    const QList<quint32> ids = selectedConnections();
    const QString caption = ids.isEmpty() ? QStringLiteral("Export the conversation as pcapng")
                                          : QStringLiteral("Export %1 selected connection%2 as pcapng").arg(ids.size()).arg(ids.size() == 1 ? "" : "s");
    const QString path = chooseFile(caption, QStringLiteral("conversation.pcapng"));
    if (path.isEmpty())
        return;
    cancelSave();
    std::unique_ptr<BackgroundSave> exported = startPcapngExport(m_model.recording(), ids, path);
    const QString what = ids.isEmpty() ? QStringLiteral("the conversation")
                         : ids.size() == 1 ? QStringLiteral("connection #%1").arg(ids.front())
                                           : QStringLiteral("%1 connections").arg(ids.size());
    // Set before startSave(), whose first slice could already finish the job and show its message.
    exported->setDoneMessage(QStringLiteral("Exported %1 to %2").arg(what, path));
    startSave(std::move(exported), kBackgroundPollMs);
}

} // namespace conversation
