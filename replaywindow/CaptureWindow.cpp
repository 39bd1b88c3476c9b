#include "replaywindow/CaptureWindow.h"

#include "capture/SessionCapture.h"
#include "conversation/ConversationWindow.h"
#include "conversation/TranscriptSearch.h"
#include "conversation/TranscriptView.h"
#include "replay/CaptureImport.h"
#include "replay/TurnDiff.h"
#include "replaywindow/ComparisonView.h"
#include "replaywindow/ConversationLink.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <limits>

namespace replaywindow {

namespace {

constexpr int kIdRole = Qt::UserRole;

QPushButton *button(const QString &caption, const char *name)
{
    auto *b = new QPushButton(caption);
    b->setObjectName(QLatin1String(name));
    return b;
}

} // namespace

CaptureWindow::CaptureWindow(QWidget *parent)
    : QWidget(parent, Qt::Window), m_recording(std::make_shared<replay::AssembledRecording>())
{
    setObjectName(QStringLiteral("captureWindow"));
    setWindowTitle(QStringLiteral("Captures and replays - TCP-IP Passthrough"));
    m_model = std::make_unique<conversation::TranscriptModel>(*m_recording);
    buildControls();
    connect(&m_searchTimer, &QTimer::timeout, this, [this] {
        // A short slice at a time, so that the window keeps painting and taking input.
        if (!m_search || m_search->step(15) == conversation::TranscriptSearch::State::Running)
            return;
        m_searchTimer.stop();
        const bool found = m_search->state() == conversation::TranscriptSearch::State::Found;
        if (found) {
            const conversation::StreamRange match = m_search->match();
            m_view->setHighlight(match);
            conversation::RowPos pos;
            if (m_model->rowOf(match, pos))
                m_view->reveal(pos);
            say(QStringLiteral("Found at offset %1 of %2 in #%3")
                    .arg(match.from)
                    .arg(session::directionName(match.direction))
                    .arg(match.connection));
        } else {
            say(QStringLiteral("Not found"));
        }
        m_search.reset();
        emit searchFinished(found);
    });
    resize(1000, 700);
}

CaptureWindow::~CaptureWindow() = default;

void CaptureWindow::find(const QString &what, bool hex, bool forwards)
{
    using conversation::SearchPattern;
    std::optional<SearchPattern> pattern = hex ? SearchPattern::hex(what) : SearchPattern::text(what, true);
    if (!pattern || pattern->bytes.isEmpty()) {
        say(hex ? QStringLiteral("Hex bytes are pairs of hex digits, like de ad be ef") : QStringLiteral("Type what to find"));
        return;
    }
    // From just past the match shown, or from the top of the view.
    qint64 entry = m_view->top().entry;
    qint64 offset = forwards ? 0 : std::numeric_limits<qint64>::max();
    conversation::RowPos at;
    if (!m_view->highlight().isEmpty() && m_model->rowOf(m_view->highlight(), at)) {
        entry = at.entry;
        offset = forwards ? m_view->highlight().from + 1 : m_view->highlight().from;
    }
    m_search = std::make_unique<conversation::TranscriptSearch>(*m_model, *pattern, forwards, entry, offset);
    say(QStringLiteral("Searching…"));
    m_searchTimer.start(0);
}

void CaptureWindow::buildControls()
{
    auto *open = button(QStringLiteral("&Open capture…"), "openCapture");
    connect(open, &QPushButton::clicked, this, &CaptureWindow::openChosen);
    auto *addLive = button(QStringLiteral("Add &live connections"), "addLiveConnections");
    addLive->setToolTip(QStringLiteral("Copy the connections selected in the conversation window, to replay or compare them"));
    connect(addLive, &QPushButton::clicked, this, [this] {
        if (!m_live)
            return;
        const QList<quint32> ids = m_liveSelection ? m_liveSelection() : QList<quint32>();
        for (const quint32 id : ids)
            addConnection(*m_live, id, QStringLiteral("live #%1").arg(id));
    });
    m_server = new QLineEdit;
    m_server->setObjectName(QStringLiteral("replayServer"));
    m_server->setPlaceholderText(QStringLiteral("host:port"));
    m_pace = new QComboBox;
    m_pace->setObjectName(QStringLiteral("replayPace"));
    m_pace->addItem(QStringLiteral("turn by turn"), int(replay::Pace::Turns));
    m_pace->addItem(QStringLiteral("as recorded"), int(replay::Pace::Recorded));
    m_pace->addItem(QStringLiteral("fast"), int(replay::Pace::Fast));
    auto *replayButton = button(QStringLiteral("&Replay"), "replayConnection");
    connect(replayButton, &QPushButton::clicked, this, &CaptureWindow::replaySelected);
    m_ignore = new QLineEdit;
    m_ignore->setObjectName(QStringLiteral("ignoreRules"));
    m_ignore->setPlaceholderText(QStringLiteral("ignore: a regular expression, e.g. Date: [^\\r\\n]*"));
    auto *compareButton = button(QStringLiteral("&Compare"), "compareConnections");
    compareButton->setToolTip(QStringLiteral("Compare the two selected connections, or a replay with its original"));
    connect(compareButton, &QPushButton::clicked, this, &CaptureWindow::compareSelected);
    auto *exportButton = button(QStringLiteral("Export pcapng…"), "exportPcapng");
    connect(exportButton, &QPushButton::clicked, this, &CaptureWindow::exportSelected);
    auto *saveButton = button(QStringLiteral("Save transcri&pt…"), "saveTranscript");
    connect(saveButton, &QPushButton::clicked, this, &CaptureWindow::saveTranscript);
    auto *saveComparisonButton = button(QStringLiteral("Save comparison…"), "saveComparison");
    saveComparisonButton->setToolTip(QStringLiteral("The ignore rules, the summary and the diff of each turn that differs"));
    connect(saveComparisonButton, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save comparison"), QStringLiteral("comparison.txt"));
        if (!path.isEmpty())
            saveComparison(path);
    });
    auto *mode = new QComboBox;
    mode->setObjectName(QStringLiteral("viewMode"));
    mode->addItem(QStringLiteral("Text"), int(conversation::ViewMode::Text));
    mode->addItem(QStringLiteral("Hex"), int(conversation::ViewMode::Hex));
    mode->addItem(QStringLiteral("Raw"), int(conversation::ViewMode::Raw));
    connect(mode, &QComboBox::currentIndexChanged, this, [this, mode] {
        m_model->setMode(conversation::ViewMode(mode->currentData().toInt()));
        m_view->modelReset();
    });
    auto *findText = new QLineEdit;
    findText->setObjectName(QStringLiteral("findText"));
    findText->setPlaceholderText(QStringLiteral("find text, or hex bytes"));
    auto *findHex = new QCheckBox(QStringLiteral("He&x bytes"));
    findHex->setObjectName(QStringLiteral("findHex"));
    auto *findNext = button(QStringLiteral("&Next"), "findNext");
    auto *findPrevious = button(QStringLiteral("Pre&vious"), "findPrevious");
    connect(findNext, &QPushButton::clicked, this, [this, findText, findHex] { find(findText->text(), findHex->isChecked(), true); });
    connect(findText, &QLineEdit::returnPressed, this, [this, findText, findHex] { find(findText->text(), findHex->isChecked(), true); });
    connect(findPrevious, &QPushButton::clicked, this, [this, findText, findHex] { find(findText->text(), findHex->isChecked(), false); });
    m_servePort = new QLineEdit;
    m_servePort->setObjectName(QStringLiteral("servePort"));
    m_servePort->setPlaceholderText(QStringLiteral("port"));
    m_servePort->setMaximumWidth(70);
    auto *serveButton = button(QStringLiteral("&Serve"), "serveConnection");
    serveButton->setToolTip(QStringLiteral("Answer clients that connect on the port with the selected connection's recorded server side"));
    connect(serveButton, &QPushButton::clicked, this, [this] {
        const QList<quint32> ids = selectedConnections();
        if (ids.size() != 1) {
            say(QStringLiteral("Select the one connection to serve."));
            return;
        }
        bool ok = false;
        const uint port = m_servePort->text().isEmpty() ? 0 : m_servePort->text().toUInt(&ok);
        if (!m_servePort->text().isEmpty() && (!ok || port > 65535)) {
            say(QStringLiteral("The port to serve on is a number from 0 (any free one) to 65535."));
            return;
        }
        serve(ids.front(), quint16(port));
    });
    auto *stopButton = button(QStringLiteral("Stop serving"), "stopServing");
    connect(stopButton, &QPushButton::clicked, this, &CaptureWindow::stopServing);

    auto *row = new QHBoxLayout;
    row->addWidget(open);
    row->addWidget(addLive);
    row->addSpacing(12);
    row->addWidget(new QLabel(QStringLiteral("Server:")));
    row->addWidget(m_server);
    row->addWidget(m_pace);
    row->addWidget(replayButton);
    row->addSpacing(12);
    row->addWidget(m_ignore, 1);
    row->addWidget(compareButton);
    row->addWidget(exportButton);

    auto *second = new QHBoxLayout;
    second->addWidget(new QLabel(QStringLiteral("View:")));
    second->addWidget(mode);
    second->addWidget(saveButton);
    second->addWidget(saveComparisonButton);
    second->addSpacing(12);
    second->addWidget(findText, 1);
    second->addWidget(findHex);
    second->addWidget(findPrevious);
    second->addWidget(findNext);
    second->addSpacing(12);
    second->addWidget(new QLabel(QStringLiteral("Serve on port:")));
    second->addWidget(m_servePort);
    second->addWidget(serveButton);
    second->addWidget(stopButton);

    m_list = new QTreeWidget;
    m_list->setObjectName(QStringLiteral("connectionList"));
    m_list->setRootIsDecorated(false);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setHeaderLabels({QStringLiteral("#"), QStringLiteral("From"), QStringLiteral("Side"), QStringLiteral("Peer"),
                             QStringLiteral("Start"), QStringLiteral("Bytes in"), QStringLiteral("Bytes out"),
                             QStringLiteral("State")});
    m_list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    connect(m_list, &QTreeWidget::currentItemChanged, this, &CaptureWindow::showSelected);

    m_view = new conversation::TranscriptView(*m_model);
    m_comparison = new ComparisonView;
    m_tabs = new QTabWidget;
    m_tabs->addTab(m_view, QStringLiteral("&Transcript"));
    m_tabs->addTab(m_comparison, QStringLiteral("Co&mparison"));

    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("captureStatus"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);

    auto *split = new QSplitter(Qt::Vertical);
    split->addWidget(m_list);
    split->addWidget(m_tabs);
    split->setStretchFactor(1, 4);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addLayout(second);
    layout->addWidget(split, 1);
    layout->addWidget(m_status);
}

void CaptureWindow::say(const QString &text)
{
    m_status->setText(text);
}

QString CaptureWindow::statusText() const
{
    return m_status->text();
}

void CaptureWindow::openChosen()
{
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Open capture"), QString(),
                                                      QStringLiteral("Captures (*.pcapng *.pcap *.cap);;All files (*)"));
    if (!path.isEmpty())
        openCapture(path);
}

bool CaptureWindow::openCapture(const QString &path)
{
    const replay::CaptureImport import = replay::importCapture(path);
    const QString name = QFileInfo(path).fileName();
    int added = 0;
    for (const session::ConnectionRecord &connection : import.recording->connections()) {
        m_recording->absorb(*import.recording, connection.id, QStringLiteral("from %1").arg(name));
        ++added;
    }
    modelChanged();
    if (!import.outcome.ok()) {
        say(QStringLiteral("%1: reading stopped at byte %2: %3 %4 connections read before it.")
                .arg(name)
                .arg(import.outcome.stoppedAt)
                .arg(import.outcome.error)
                .arg(added));
        return added > 0;
    }
    say(QStringLiteral("%1: %2 connections, %3 packets").arg(name).arg(added).arg(import.outcome.packets));
    return true;
}

quint32 CaptureWindow::addConnection(const session::Recording &recording, quint32 connection, const QString &origin)
{
    const quint32 id = m_recording->absorb(recording, connection, origin);
    modelChanged();
    return id;
}

void CaptureWindow::setLiveRecording(const session::Recording *live, std::function<QList<quint32>()> selected)
{
    m_live = live;
    m_liveSelection = std::move(selected);
}

void CaptureWindow::modelChanged()
{
    m_model->sync();
    m_view->modelReset();
    refreshList();
    emit connectionsChanged();
}

void CaptureWindow::refreshList()
{
    const QList<quint32> selected = selectedConnections();
    m_list->clear();
    for (const session::ConnectionRecord &c : m_recording->connections()) {
        auto *item = new QTreeWidgetItem(m_list);
        item->setData(0, kIdRole, c.id);
        item->setText(0, QString::number(c.id));
        item->setText(1, m_recording->originOf(c.id));
        item->setText(2, c.side == session::Side::Client ? QStringLiteral("client") : QStringLiteral("server"));
        item->setText(3, c.peerText());
        item->setText(4, conversation::TranscriptModel::timeText(c.start));
        item->setText(5, QString::number(c.bytesIn));
        item->setText(6, QString::number(c.bytesOut));
        item->setText(7, c.isOpen() ? QStringLiteral("open") : c.endText);
        item->setSelected(selected.contains(c.id));
    }
}

QList<quint32> CaptureWindow::selectedConnections() const
{
    QList<quint32> ids;
    for (QTreeWidgetItem *item : m_list->selectedItems())
        ids << item->data(0, kIdRole).toUInt();
    std::sort(ids.begin(), ids.end());
    return ids;
}

void CaptureWindow::selectConnection(quint32 connection)
{
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = m_list->topLevelItem(i);
        const bool chosen = item->data(0, kIdRole).toUInt() == connection;
        item->setSelected(chosen);
        if (chosen)
            m_list->setCurrentItem(item);
    }
}

void CaptureWindow::suggestServer(const QString &hostPort)
{
    if (m_server->text().trimmed().isEmpty())
        m_server->setText(hostPort);
}

QString CaptureWindow::server() const
{
    return m_server->text();
}

void CaptureWindow::selectConnections(const QList<quint32> &connections)
{
    if (connections.isEmpty())
        return;
    selectConnection(connections.front());
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = m_list->topLevelItem(i);
        if (connections.contains(item->data(0, kIdRole).toUInt()))
            item->setSelected(true);
    }
}

void CaptureWindow::showSelected()
{
    QTreeWidgetItem *current = m_list->currentItem();
    const quint32 id = current ? current->data(0, kIdRole).toUInt() : 0;
    m_model->setConnection(id);
    m_view->modelReset();
    if (const session::ConnectionRecord *c = m_recording->connection(id); c && m_server->text().isEmpty() && c->hostPort != 0)
        m_server->setText(QStringLiteral("%1:%2").arg(c->host).arg(c->hostPort));
}

quint32 CaptureWindow::replayedFrom(quint32 connection) const
{
    const auto it = m_replayOf.find(connection);
    return it == m_replayOf.end() ? 0 : it->second;
}

std::optional<replay::IgnoreRules> CaptureWindow::ignoreRules()
{
    QString error;
    const QStringList patterns = m_ignore->text().isEmpty() ? QStringList() : QStringList{m_ignore->text()};
    std::optional<replay::IgnoreRules> rules = replay::IgnoreRules::fromPatterns(patterns, &error);
    if (!rules)
        say(error);
    return rules;
}

void CaptureWindow::replaySelected()
{
    const QList<quint32> ids = selectedConnections();
    if (ids.size() != 1) {
        say(QStringLiteral("Select the one connection to replay."));
        return;
    }
    const QString text = m_server->text().trimmed();
    const qsizetype colon = text.lastIndexOf(u':');
    bool ok = false;
    const uint port = colon > 0 ? text.mid(colon + 1).toUInt(&ok) : 0;
    if (!ok || port == 0 || port > 65535) {
        say(QStringLiteral("The server is host:port, for example 127.0.0.1:8080."));
        return;
    }
    replay::ReplayOptions options;
    options.host = text.left(colon).remove(u'[').remove(u']');
    options.port = quint16(port);
    options.pace = replay::Pace(m_pace->currentData().toInt());
    replay(ids.front(), options);
}

void CaptureWindow::replay(quint32 connection, const replay::ReplayOptions &options)
{
    const replay::Conversation recorded = replay::conversationOf(*m_recording, connection);
    if (recorded.turnsOf(replay::End::Dialler) == 0) {
        say(QStringLiteral("On #%1 the client sent nothing: there is nothing to replay.").arg(connection));
        return;
    }
    auto replayer = std::make_unique<replay::Replayer>(recorded, options);
    replay::Replayer *running = replayer.get();
    connect(running, &replay::Replayer::finished, this, [this, running, connection] {
        if (!running->reachedServer()) {
            say(running->errorString());
        } else {
            const quint32 id = m_recording->absorb(*running->recording(), running->connectionId(),
                                                   QStringLiteral("replay of #%1").arg(connection));
            m_replayOf[id] = connection;
            modelChanged();
            compare(connection, id);
            emit replayFinished(id);
        }
        // Deleted later: the replayer is still in the middle of emitting.
        for (auto it = m_replays.begin(); it != m_replays.end(); ++it) {
            if (it->get() == running) {
                it->release()->deleteLater();
                m_replays.erase(it);
                break;
            }
        }
    });
    say(QStringLiteral("Replaying #%1 against %2:%3 (%4)…").arg(connection).arg(options.host).arg(options.port).arg(replay::nameOf(options.pace)));
    m_replays.push_back(std::move(replayer));
    running->start();
}

void CaptureWindow::compareSelected()
{
    const QList<quint32> ids = selectedConnections();
    if (ids.size() == 2) {
        compare(ids[0], ids[1]);
    } else if (ids.size() == 1 && replayedFrom(ids[0]) != 0) {
        compare(replayedFrom(ids[0]), ids[0]);
    } else {
        say(QStringLiteral("Select two connections to compare, or a replay to compare with its original."));
    }
}

void CaptureWindow::compare(quint32 left, quint32 right)
{
    const std::optional<replay::IgnoreRules> rules = ignoreRules();
    if (!rules)
        return;
    m_comparedLeft = replay::conversationOf(*m_recording, left);
    m_comparedRight = replay::conversationOf(*m_recording, right);
    m_comparedNames[0] = QStringLiteral("#%1").arg(left);
    m_comparedNames[1] = QStringLiteral("#%1").arg(right);
    m_comparedRules = rules;
    m_comparison->setConversations(m_comparedLeft, m_comparedNames[0], m_comparedRight, m_comparedNames[1], *rules);
    m_tabs->setCurrentWidget(m_comparison);
    say(QStringLiteral("#%1 and #%2: %3").arg(left).arg(right).arg(m_comparison->summaryText()));
}

bool CaptureWindow::saveComparison(const QString &path)
{
    if (!m_comparedRules) {
        say(QStringLiteral("Compare two connections first."));
        return false;
    }
    const replay::Comparison &comparison = m_comparison->comparison();
    QString text = QStringLiteral("Comparison of %1 with %2\n").arg(m_comparedNames[0], m_comparedNames[1]);
    text += QStringLiteral("Ignore rules:%1\n").arg(m_comparedRules->isEmpty() ? QStringLiteral(" none") : QString());
    for (const QString &pattern : m_comparedRules->patterns())
        text += QStringLiteral("  %1\n").arg(pattern);
    text += comparison.summary() + u'\n';
    for (const replay::TurnComparison &turn : comparison.turns) {
        if (turn.differs())
            text += replay::turnDiff(turn, *m_comparedRules, m_comparedNames[0], m_comparedNames[1]);
    }
    QFile file(path);
    const QByteArray bytes = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        say(QStringLiteral("Cannot save %1: %2").arg(path, file.errorString()));
        return false;
    }
    say(QStringLiteral("Saved the comparison to %1").arg(path));
    return true;
}

quint16 CaptureWindow::serve(quint32 connection, quint16 port)
{
    const replay::Conversation recorded = replay::conversationOf(*m_recording, connection);
    if (recorded.turns.empty()) {
        say(QStringLiteral("#%1 holds nothing to serve.").arg(connection));
        return 0;
    }
    stopServing();
    auto server = std::make_unique<replay::RecordingServer>(recorded, 500);
    QString error;
    if (!server->listen(port, &error)) {
        say(error);
        return 0;
    }
    m_serving = std::move(server);
    say(QStringLiteral("Serving #%1 on port %2").arg(connection).arg(m_serving->port()));
    return m_serving->port();
}

void CaptureWindow::stopServing()
{
    if (m_serving)
        say(QStringLiteral("Stopped serving on port %1").arg(m_serving->port()));
    m_serving.reset();
}

void CaptureWindow::exportSelected()
{
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export pcapng"), QStringLiteral("connections.pcapng"));
    if (path.isEmpty())
        return;
    const CaptureError error = exportPcapng(*m_recording, selectedConnections(), path);
    say(error.ok() ? QStringLiteral("Exported to %1").arg(path) : error.message);
}

void CaptureWindow::saveTranscript()
{
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save transcript"), QStringLiteral("transcript.txt"));
    if (path.isEmpty())
        return;
    QFile file(path);
    const bool saved = file.open(QIODevice::WriteOnly) && m_model->writeTranscript(file);
    say(saved ? QStringLiteral("Saved to %1").arg(path) : QStringLiteral("Cannot save %1: %2").arg(path, file.errorString()));
}

CaptureWindow *captureStoreOf(QWidget *parent)
{
    auto *window = parent->findChild<CaptureWindow *>(QString(), Qt::FindDirectChildrenOnly);
    return window ? window : new CaptureWindow(parent);
}

CaptureWindow *captureWindowOf(QWidget *parent)
{
    CaptureWindow *window = captureStoreOf(parent);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

QStringList takeOpenArguments(QStringList &arguments)
{
    QStringList paths;
    for (qsizetype i = 1; i < arguments.size();) {
        if (arguments[i] == QLatin1String("--open") && i + 1 < arguments.size()) {
            paths << arguments[i + 1];
            arguments.remove(i, 2);
        } else if (arguments[i].startsWith(QLatin1String("--open="))) {
            paths << arguments[i].mid(7);
            arguments.remove(i);
        } else {
            ++i;
        }
    }
    return paths;
}

void openCaptures(QWidget *parent, const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    // Into the conversation window's list, where it is open; into the capture window otherwise.
    if (auto *conversation = parent->findChild<conversation::ConversationWindow *>(QString(), Qt::FindDirectChildrenOnly)) {
        CaptureWindow *store = captureStoreOf(parent);
        for (const QString &path : paths)
            openInConversation(*conversation, *store, path);
        return;
    }
    CaptureWindow *window = captureWindowOf(parent);
    for (const QString &path : paths)
        window->openCapture(path);
}

} // namespace replaywindow
