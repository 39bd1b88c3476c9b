#include "StatusLine.h"

#include "runtime/SystemColor.h"

#include "GeneralFunctions.h"
#include "StatusHistory.h"
#include "session/SessionRecorder.h"

#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QShortcut>
#include <QLocale>
#include <QEvent>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

QString bytesText(qint64 bytes)
{
    return QLocale::c().formattedDataSize(bytes, 1);
}

// A text that does not fit is cut at its end, never in its middle: what it is about comes
// first. The whole text is in the history, the tool tip and the accessible name.
QString elided(const QString &text, const QLabel *label)
{
    return label->fontMetrics().elidedText(text, Qt::ElideRight, label->width());
}

// A warning red that reads against the palette's window colour: darker on a light window,
// lighter on a dark one, until it has a contrast of at least 4.5 to 1.
QColor warningColour(const QPalette &palette)
{
    const QColor background = palette.color(QPalette::Window);
    const bool dark = SystemColor::luminance(background) < 0.18;
    QColor colour = dark ? QColor(0xff, 0x8a, 0x80) : QColor(0xb0, 0x10, 0x10);
    for (int step = 0; step < 20 && SystemColor::contrast(colour, background) < 4.5; ++step)
        colour = dark ? colour.lighter(110) : colour.darker(115);
    return colour;
}

} // namespace

StatusLine::StatusLine(const session::SessionRecorder &recorder, const QString &logFolder, QWidget *parent)
    : QWidget(parent)
    , m_recorder(recorder)
    , m_linkModeOn([] { return false; })
    , m_warnings(recorder, [this] { return m_linkModeOn(); })
{
    setObjectName(QStringLiteral("statusLine"));
    setAccessibleName(QStringLiteral("Status"));

    m_eventText = QStringLiteral("No connection yet");
    m_event = new QLabel(m_eventText, this);
    m_event->setObjectName(QStringLiteral("statusEvent"));
    // Assistive tools read the whole text as the label's name; the screen may show it cut.
    m_event->setAccessibleName(m_eventText);
    m_event->setAccessibleDescription(QStringLiteral("Newest event"));
    m_event->setTextFormat(Qt::PlainText);

    m_note = new QLabel(this);
    m_note->setObjectName(QStringLiteral("statusNote"));
    m_note->setAccessibleDescription(QStringLiteral("Newest failure or warning"));
    m_note->setTextFormat(Qt::PlainText);
    m_note->setMinimumWidth(1);

    m_counters = new QLabel(this);
    m_counters->setObjectName(QStringLiteral("statusCounters"));
    // Named by their whole texts, as the event line is: the screen may show them cut.
    m_counters->setAccessibleDescription(QStringLiteral("Bytes each way"));
    m_counters->setTextFormat(Qt::PlainText);

    m_folderText = QStringLiteral("Logs: ") + QDir::toNativeSeparators(logFolder);
    m_logFolder = new QLabel(this);
    m_logFolder->setObjectName(QStringLiteral("statusLogFolder"));
    m_logFolder->setAccessibleName(m_folderText);
    m_logFolder->setAccessibleDescription(QStringLiteral("Log folder"));
    m_logFolder->setTextFormat(Qt::PlainText);
    m_logFolder->setToolTip(QDir::toNativeSeparators(logFolder));
    m_logFolder->setMinimumWidth(1);
    m_logFolder->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    m_link = new QToolButton(this);
    m_link->setText(QStringLiteral("Conversation…"));
    m_link->setObjectName(QStringLiteral("statusConversationLink"));
    m_link->setAccessibleName(QStringLiteral("Open the conversation window"));
    m_link->setAutoRaise(true);
    m_link->setCursor(Qt::PointingHandCursor);
    // The window's tab order stays as it was; the keyboard has Ctrl+Shift+T.
    m_link->setFocusPolicy(Qt::NoFocus);
    m_link->setToolTip(QStringLiteral("Every chunk and event in order (Ctrl+Shift+T)"));
    QFont underlined = m_link->font();
    underlined.setUnderline(true);
    m_link->setFont(underlined);
    QPalette linkColours = m_link->palette();
    linkColours.setColor(QPalette::ButtonText, linkColours.color(QPalette::Link));
    m_link->setPalette(linkColours);
    connect(m_link, &QToolButton::clicked, this, &StatusLine::conversationRequested);

    m_storageNote = new QLabel(this);
    m_storageNote->setObjectName(QStringLiteral("statusStorageNote"));
    m_storageNote->setAccessibleDescription(QStringLiteral("Storage of the boxes"));
    m_storageNote->setTextFormat(Qt::PlainText);
    m_storageNote->installEventFilter(this);
    m_storageNote->hide();

    // The labels that change with every connection are opaque, in the window's own colour: a
    // new event, warning or count then repaints the label alone, not the window behind it.
    // The warning line is therefore never hidden, only emptied.
    for (QLabel *label : {m_event, m_note, m_counters}) {
        label->setBackgroundRole(QPalette::Window);
        label->setAutoFillBackground(true);
    }
    useWarningColours();

    m_history = new StatusHistory(this);
    m_history->add(StatusHistory::Kind::Event, m_eventText);
    for (QLabel *label : {m_event, m_note}) {
        label->installEventFilter(this);
        label->setCursor(Qt::PointingHandCursor);
    }
    if (parent) {
        auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E), parent);
        shortcut->setObjectName(QStringLiteral("statusHistoryShortcut"));
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &StatusLine::openHistory);
        auto *budget = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D), parent);
        budget->setObjectName(QStringLiteral("diskBudgetShortcut"));
        budget->setContext(Qt::WindowShortcut);
        connect(budget, &QShortcut::activated, this, &StatusLine::diskBudgetRequested);
    }

    resize(parent ? parent->width() : 557, kHeight);
    placeRows();

    connect(&recorder, &session::SessionRecorder::eventRecorded, this,
            [this](const session::EventRecord &event) { showNewestEvent(event); });
    connect(&m_refreshTimer, &QTimer::timeout, this, &StatusLine::refresh);
    m_refreshTimer.start(250);
    m_eventShowTimer.setSingleShot(true);
    connect(&m_eventShowTimer, &QTimer::timeout, this, &StatusLine::showPendingEvent);
    refresh();
}

void StatusLine::setLinkModeReader(std::function<bool()> linkModeOn)
{
    m_linkModeOn = std::move(linkModeOn);
}

// Three rows under the frames, placed like the controls above them, as wide as the window.
void StatusLine::placeRows()
{
    constexpr int kLinkWidth = 100;
    constexpr int kFolderWidth = 210;
    const int row = kRowHeight;
    const int full = std::max(1, width() - 16);
    constexpr int kFaultsWidth = 60;
    // "Faults…", once there, stands left of the conversation's link and the event gives up its room.
    const int links = kLinkWidth + (m_faultsLink ? kFaultsWidth + 4 : 0);
    m_event->setGeometry(8, 2, std::max(1, full - links), row);
    m_link->setGeometry(width() - 8 - kLinkWidth, 2, kLinkWidth, row);
    if (m_faultsLink)
        m_faultsLink->setGeometry(width() - 8 - kLinkWidth - 4 - kFaultsWidth, 2, kFaultsWidth, row);
    m_note->setGeometry(8, 2 + row, full, row);
    m_counters->setGeometry(8, 2 + 2 * row, std::max(1, full - kFolderWidth), row);
    // The budget link, once there, stands at the row's end and the log folder gives up its
    // room: the folder is whole in its tool tip, the counters would lose what they count.
    int budgetWidth = 0;
    if (m_budgetLink && !m_budgetLink->text().isEmpty()) {
        budgetWidth = std::min(m_budgetLink->sizeHint().width(), kFolderWidth - 40);
        m_budgetLink->setGeometry(width() - 8 - budgetWidth, 2 + 2 * row, budgetWidth, row);
        budgetWidth += 4;
    }
    m_logFolder->setGeometry(width() - 8 - kFolderWidth, 2 + 2 * row, kFolderWidth - budgetWidth, row);
    m_storageNote->setGeometry(8, 2 + 2 * row, full, row);
    if (m_faultsNote)
        m_faultsNote->setGeometry(m_logFolder->geometry());
    m_logFolder->setText(elided(m_folderText, m_logFolder));
    m_storageNote->setText(elided(m_storageText, m_storageNote));
    m_counters->setText(elided(m_countersText, m_counters));
    m_event->setText(elidedEvent(m_eventText));
    showWarning();
}

void StatusLine::openHistory()
{
    m_history->open();
}

bool StatusLine::eventFilter(QObject *watched, QEvent *event)
{
    if ((watched == m_event || watched == m_note) && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        openHistory();
        return true;
    }
    if (watched == m_storageNote && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        emit storageNoteClicked();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void StatusLine::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeRows();
}

void StatusLine::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        useWarningColours();
}

void StatusLine::useWarningColours()
{
    for (QLabel *label : {m_note, m_storageNote}) {
        QPalette colours = palette();
        colours.setColor(QPalette::WindowText, warningColour(colours));
        label->setPalette(colours);
    }
}

QString StatusLine::eventText() const
{
    return m_eventText;
}

void StatusLine::showStorageNote(const QString &text)
{
    m_storageNote->setText(elided(text, m_storageNote));
    m_storageNote->setToolTip(text);
    m_storageText = text;
    m_storageNote->setAccessibleName(text);
    m_history->add(StatusHistory::Kind::Warning, text);
    m_counters->hide();
    m_logFolder->hide();
    if (m_budgetLink)
        m_budgetLink->hide();
    m_storageNote->show();
}

void StatusLine::clearStorageNote()
{
    m_storageText.clear();
    m_storageNote->clear();
    m_storageNote->setToolTip(QString());
    m_storageNote->setAccessibleDescription(QString());
    m_storageNote->hide();
    m_counters->show();
    m_logFolder->show();
    if (m_budgetLink)
        m_budgetLink->setVisible(!m_budgetLink->text().isEmpty());
}

QString StatusLine::storageNote() const
{
    return m_storageText;
}

QString StatusLine::countersText() const
{
    return m_countersText;
}

QString StatusLine::noteText() const
{
    return m_warnings.shown();
}

void StatusLine::showNote(const QString &text, StatusWarnings::Concern concern)
{
    if (m_warnings.raise(concern, text)) {
        showWarning();
        m_history->add(StatusHistory::Kind::Warning, m_warnings.shown());
    }
}

void StatusLine::showWarning()
{
    const QString text = m_warnings.shown();
    const bool withAction = m_noteAction && !m_noteAction->text().isEmpty() && m_warnings.shownConcern() == m_noteActionConcern;
    QRect noteRow(8, 2 + kRowHeight, std::max(1, width() - 16), kRowHeight);
    if (withAction) {
        const int actionWidth = m_noteAction->sizeHint().width();
        m_noteAction->setGeometry(noteRow.right() - actionWidth + 1, noteRow.top(), actionWidth, kRowHeight);
        noteRow.setRight(std::max(noteRow.left(), noteRow.right() - actionWidth - 4));
    }
    if (m_noteAction)
        m_noteAction->setVisible(withAction);
    m_note->setGeometry(noteRow);
    m_note->setAccessibleName(text);
    m_note->setToolTip(text.isEmpty() ? QString() : text + QStringLiteral("\n(click for the recent events and notes, Ctrl+Shift+E)"));
    m_note->setText(elided(text, m_note));
}

void StatusLine::logEntryWritten(const QString &path, const GeneralFunctions::LogEntryResult &result)
{
    if (result.ok()) {
        if (std::exchange(m_logFailing, false))
            showNote(QString(), StatusWarnings::Concern::Log);
        return;
    }
    if (std::exchange(m_logFailing, true))
        return;
    showNote(QStringLiteral("Log entry could not be written to %1: %2; the traffic is relayed but not logged")
                 .arg(QDir::toNativeSeparators(path), result.failure),
             StatusWarnings::Concern::Log);
}

void StatusLine::showNewestEvent(const session::EventRecord &event)
{
    m_eventText = event.text;
    m_event->setAccessibleName(event.text);
    const QString whole = event.reason.isEmpty() ? event.text : event.text + QStringLiteral(" (") + event.reason + u')';
    m_eventTip = whole;
    m_history->add(StatusHistory::Kind::Event, whole, event.time);
    if (m_warnings.eventRecorded(event)) {
        showWarning();
        m_history->add(StatusHistory::Kind::Warning, m_warnings.shown());
    }
    // A connection that comes and goes records several events in one pass of the event loop,
    // and only the last one is ever painted: eliding it (a text layout), its tool tip and
    // reading the counters wait for the end of the pass, before its paint, and are done once
    // for all.
    if (std::exchange(m_eventShowPending, true))
        return;
    const qint64 since = m_sinceEventShown.isValid() ? m_sinceEventShown.elapsed() : kEventShowGapMs;
    if (since >= kEventShowGapMs)
        QMetaObject::invokeMethod(this, &StatusLine::showPendingEvent, Qt::QueuedConnection);
    else
        m_eventShowTimer.start(int(kEventShowGapMs - since));
}

void StatusLine::showPendingEvent()
{
    if (!std::exchange(m_eventShowPending, false))
        return;
    m_eventShowTimer.stop();
    m_sinceEventShown.start();
    m_event->setText(elidedEvent(m_eventText));
    m_event->setToolTip(m_eventTip + QStringLiteral("\n(click for the recent events and notes, Ctrl+Shift+E)"));
    refresh();
}

QString StatusLine::elidedEvent(const QString &text)
{
    constexpr std::size_t kKept = 8;
    const int width = m_event->width();
    const QFont &font = m_event->font();
    const auto same = [&](const ElidedEvent &known) { return known.width == width && known.text == text && known.font == font; };
    const auto found = std::find_if(m_elidedEvents.begin(), m_elidedEvents.end(), same);
    if (found != m_elidedEvents.end()) {
        std::rotate(m_elidedEvents.begin(), found, found + 1);
        return m_elidedEvents.front().shown;
    }
    if (m_elidedEvents.size() >= kKept)
        m_elidedEvents.pop_back();
    m_elidedEvents.insert(m_elidedEvents.begin(), ElidedEvent{text, width, font, elided(text, m_event)});
    return m_elidedEvents.front().shown;
}

void StatusLine::refresh()
{
    using session::Direction;
    const QString text = QStringLiteral("Client: %1 in, %2 out · Server: %3 in, %4 out")
                             .arg(bytesText(m_recorder.totalBytes(Direction::ClientToRelay)),
                                  bytesText(m_recorder.totalBytes(Direction::RelayToClient)),
                                  bytesText(m_recorder.totalBytes(Direction::ServerToRelay)),
                                  bytesText(m_recorder.totalBytes(Direction::RelayToServer)));
    if (text != m_countersText) {
        m_countersText = text;
        m_counters->setText(elided(text, m_counters));
        m_counters->setAccessibleName(text);
    }
}

namespace {

QToolButton *linkButton(const QString &text, const char *name, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setText(text);
    button->setObjectName(QLatin1String(name));
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    QFont underlined = button->font();
    underlined.setUnderline(true);
    button->setFont(underlined);
    return button;
}

} // namespace

void StatusLine::setNoteAction(StatusWarnings::Concern concern, const QString &text, const QString &description,
                               std::function<void()> action)
{
    if (!m_noteAction) {
        m_noteAction = linkButton(QString(), "statusNoteAction", this);
        QPalette colours = m_noteAction->palette();
        colours.setColor(QPalette::ButtonText, colours.color(QPalette::Link));
        m_noteAction->setPalette(colours);
        connect(m_noteAction, &QToolButton::clicked, this, [this] {
            // Offered once: the action's outcome is a warning of its own.
            std::function<void()> call = std::exchange(m_noteActionCall, {});
            m_noteAction->setText(QString());
            showWarning();
            if (call)
                call();
        });
    }
    m_noteActionConcern = concern;
    m_noteActionCall = std::move(action);
    m_noteAction->setText(text);
    m_noteAction->setAccessibleName(description.isEmpty() ? text : description);
    m_noteAction->setToolTip(description);
    showWarning();
}

QString StatusLine::noteActionText() const
{
    return m_noteAction && m_noteAction->isVisibleTo(this) ? m_noteAction->text() : QString();
}

void StatusLine::addFaultsLink()
{
    if (m_faultsLink)
        return;
    m_faultsLink = linkButton(QStringLiteral("Faults…"), "statusFaultsLink", this);
    m_faultsLink->setAccessibleName(QStringLiteral("Open the faults window"));
    m_faultsLink->setToolTip(QStringLiteral("Delay, throttle, cut, hold and edit the traffic (Ctrl+Shift+F)"));
    QPalette colours = m_faultsLink->palette();
    colours.setColor(QPalette::ButtonText, colours.color(QPalette::Link));
    m_faultsLink->setPalette(colours);
    m_faultsLink->show();
    connect(m_faultsLink, &QToolButton::clicked, this, &StatusLine::faultsRequested);

    m_faultsNote = linkButton(QString(), "statusFaultsNote", this);
    m_faultsNote->setAccessibleName(QStringLiteral("Faults on"));
    QPalette warning = m_faultsNote->palette();
    warning.setColor(QPalette::ButtonText, QColor(0xb0, 0x30, 0x00));
    m_faultsNote->setPalette(warning);
    QFont bold = m_faultsNote->font();
    bold.setBold(true);
    m_faultsNote->setFont(bold);
    m_faultsNote->hide();
    placeRows();
    connect(m_faultsNote, &QToolButton::clicked, this, &StatusLine::faultsRequested);
}

void StatusLine::showFaultsNote(const QString &text)
{
    addFaultsLink();
    m_faultsNote->setAccessibleDescription(text);
    m_faultsNote->setToolTip(text);
    m_faultsNote->setText(m_faultsNote->fontMetrics().elidedText(text, Qt::ElideRight, m_faultsNote->width() - 8));
    const bool on = !text.isEmpty() && m_storageNote->isHidden();
    m_faultsNote->setVisible(on);
    m_logFolder->setVisible(!on && m_storageNote->isHidden());
}

void StatusLine::showDiskBudget(const QString &text)
{
    if (!m_budgetLink) {
        if (text.isEmpty())
            return;
        m_budgetLink = linkButton(QString(), "statusBudgetLink", this);
        m_budgetLink->setAccessibleDescription(QStringLiteral("Change the disk budget"));
        m_budgetLink->setToolTip(QStringLiteral("The traffic the boxes and the recording keep on disk at most; past it the "
                                                "oldest is dropped. Click to change it (Ctrl+Shift+D)"));
        QPalette colours = m_budgetLink->palette();
        colours.setColor(QPalette::ButtonText, colours.color(QPalette::Link));
        m_budgetLink->setPalette(colours);
        connect(m_budgetLink, &QToolButton::clicked, this, &StatusLine::diskBudgetRequested);
    }
    m_budgetLink->setText(text);
    m_budgetLink->setAccessibleName(text);
    m_budgetLink->setVisible(!text.isEmpty() && m_storageNote->isHidden());
    placeRows();
    if (m_faultsNote)
        m_faultsNote->setText(m_faultsNote->fontMetrics().elidedText(m_faultsNote->accessibleDescription(), Qt::ElideRight,
                                                                     m_faultsNote->width() - 8));
}

QString StatusLine::diskBudgetText() const
{
    return m_budgetLink && m_budgetLink->isVisibleTo(this) ? m_budgetLink->text() : QString();
}

QString StatusLine::faultsNote() const
{
    return m_faultsNote ? m_faultsNote->accessibleDescription() : QString();
}
