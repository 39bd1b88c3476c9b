#include "StatusLine.h"

#include "GeneralFunctions.h"
#include "session/SessionRecorder.h"

#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QLocale>
#include <QToolButton>

#include <algorithm>
#include <utility>

namespace {

QString bytesText(qint64 bytes)
{
    return QLocale::c().formattedDataSize(bytes, 1);
}

QString elided(const QString &text, const QLabel *label)
{
    return label->fontMetrics().elidedText(text, Qt::ElideMiddle, label->width());
}

} // namespace

StatusLine::StatusLine(const session::SessionRecorder &recorder, const QString &logFolder, QWidget *parent)
    : QWidget(parent)
    , m_recorder(recorder)
{
    setObjectName(QStringLiteral("statusLine"));
    setAccessibleName(QStringLiteral("Status"));

    m_event = new QLabel(QStringLiteral("No connection yet"), this);
    m_event->setObjectName(QStringLiteral("statusEvent"));
    m_event->setAccessibleName(QStringLiteral("Newest event"));
    m_event->setTextFormat(Qt::PlainText);
    m_event->setAccessibleDescription(m_event->text());

    m_note = new QLabel(this);
    m_note->setObjectName(QStringLiteral("statusNote"));
    m_note->setAccessibleName(QStringLiteral("Note"));
    m_note->setTextFormat(Qt::PlainText);
    m_note->setMinimumWidth(1);
    m_note->hide();

    m_counters = new QLabel(this);
    m_counters->setObjectName(QStringLiteral("statusCounters"));
    m_counters->setAccessibleName(QStringLiteral("Bytes each way"));
    m_counters->setTextFormat(Qt::PlainText);

    const QString folder = QDir::toNativeSeparators(logFolder);
    m_logFolder = new QLabel(this);
    m_logFolder->setObjectName(QStringLiteral("statusLogFolder"));
    m_logFolder->setAccessibleName(QStringLiteral("Log folder"));
    m_logFolder->setTextFormat(Qt::PlainText);
    m_logFolder->setToolTip(folder);
    m_logFolder->setMinimumWidth(1);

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

    // Two rows under the frames, placed like the controls above them.
    constexpr int kRow = 18;
    constexpr int kLinkWidth = 100;
    constexpr int kFolderWidth = 210;
    const int width = parent ? parent->width() : 557;
    m_event->setGeometry(8, 2, width - 16 - kLinkWidth, kRow);
    m_note->setGeometry(8, 2, width - 16 - kLinkWidth, kRow);
    m_link->setGeometry(width - 8 - kLinkWidth, 2, kLinkWidth, kRow);
    m_counters->setGeometry(8, 2 + kRow, width - 16 - kFolderWidth, kRow);
    m_logFolder->setGeometry(width - 8 - kFolderWidth, 2 + kRow, kFolderWidth, kRow);
    m_logFolder->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_logFolder->setText(elided(QStringLiteral("Logs: ") + folder, m_logFolder));

    // The labels that change with every connection are opaque, in the window's own colour: a
    // new event or count then repaints the label alone, not the window behind it.
    for (QLabel *label : {m_event, m_counters}) {
        label->setBackgroundRole(QPalette::Window);
        label->setAutoFillBackground(true);
    }

    m_storageNote = new QLabel(this);
    m_storageNote->setObjectName(QStringLiteral("statusStorageNote"));
    m_storageNote->setAccessibleName(QStringLiteral("Storage of the boxes"));
    m_storageNote->setTextFormat(Qt::PlainText);
    m_storageNote->setGeometry(8, 2 + kRow, width - 16, kRow);
    QPalette warning = m_storageNote->palette();
    warning.setColor(QPalette::WindowText, QColor(0xa0, 0x10, 0x10));
    m_storageNote->setPalette(warning);
    m_storageNote->hide();

    connect(&recorder, &session::SessionRecorder::eventRecorded, this,
            [this](const session::EventRecord &event) { showNewestEvent(event); });
    connect(&m_refreshTimer, &QTimer::timeout, this, &StatusLine::refresh);
    m_refreshTimer.start(250);
    refresh();
}

QString StatusLine::eventText() const
{
    return m_event->accessibleDescription();
}

void StatusLine::showStorageNote(const QString &text)
{
    m_storageNote->setText(elided(text, m_storageNote));
    m_storageNote->setToolTip(text);
    m_storageNote->setAccessibleDescription(text);
    m_counters->hide();
    m_logFolder->hide();
    m_storageNote->show();
}

void StatusLine::clearStorageNote()
{
    m_storageNote->clear();
    m_storageNote->setToolTip(QString());
    m_storageNote->setAccessibleDescription(QString());
    m_storageNote->hide();
    m_counters->show();
    m_logFolder->show();
}

QString StatusLine::storageNote() const
{
    return m_storageNote->accessibleDescription();
}

QString StatusLine::countersText() const
{
    return m_counters->text();
}

QString StatusLine::noteText() const
{
    return m_note->accessibleDescription();
}

void StatusLine::showNote(const QString &text)
{
    m_note->setAccessibleDescription(text);
    m_note->setToolTip(text);
    m_note->setVisible(!text.isEmpty());
    placeRow();
}

void StatusLine::logEntryWritten(const QString &path, const GeneralFunctions::LogEntryResult &result)
{
    if (result.ok()) {
        m_logFailing = false;
        return;
    }
    if (std::exchange(m_logFailing, true))
        return;
    showNote(QStringLiteral("Log entry could not be written to %1: %2").arg(QDir::toNativeSeparators(path), result.failure));
}

// The event and the note share the first row, half each while there is a note.
void StatusLine::placeRow()
{
    const QRect row = m_event->geometry().united(m_note->geometry());
    if (m_note->isVisible()) {
        const int half = row.width() / 2;
        m_event->setGeometry(row.x(), row.y(), half - 4, row.height());
        m_note->setGeometry(row.x() + half, row.y(), row.width() - half, row.height());
        m_note->setText(elided(m_note->accessibleDescription(), m_note));
    } else {
        m_event->setGeometry(row);
    }
    m_event->setText(elided(m_event->accessibleDescription(), m_event));
}

void StatusLine::showNewestEvent(const session::EventRecord &event)
{
    m_event->setAccessibleDescription(event.text);
    m_event->setToolTip(event.reason.isEmpty() ? event.text : event.text + QStringLiteral(" (") + event.reason + u')');
    // A connection that comes and goes records several events in one pass of the event loop,
    // and only the last one is ever painted: eliding it (a text layout) and reading the
    // counters wait for the end of the pass, before its paint, and are done once for all.
    if (!std::exchange(m_eventShowPending, true))
        QMetaObject::invokeMethod(this, &StatusLine::showPendingEvent, Qt::QueuedConnection);
}

void StatusLine::showPendingEvent()
{
    m_eventShowPending = false;
    m_event->setText(elidedEvent(m_event->accessibleDescription()));
    refresh();
}

QString StatusLine::elidedEvent(const QString &text)
{
    constexpr std::size_t kKept = 8;
    const int width = m_event->width();
    const QString font = m_event->font().key();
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
    if (text != m_counters->text())
        m_counters->setText(text);
}
