// The window's controls, its start-up, the two toggles of its own state, and the entry of
// every event into its handler.
#include "frmTCPPassThrough.h"

#include "runtime/Controls.h"
#include "runtime/Conversions.h"
#include "runtime/PaintPacer.h"
#include "runtime/RuntimeError.h"
#include "net/Backpressure.h"
#include "net/SendGate.h"
#include "net/SocketEndpoint.h"
#include "runtime/SystemColor.h"
#include "text/TextBoxModel.h"
#include "store/ChunkStore.h"
#include "store/DiskBudget.h"
#include "store/StorageFolder.h"
#include "textview/FontCoverage.h"
#include "textview/TextBoxView.h"
#include "StatusLine.h"
#include "DiskBudgetDialog.h"
#include "conversation/ConversationWindow.h"
#include "replaywindow/ConversationLink.h"
#include "HalfCloseRelay.h"
#include "ListenAddressMenu.h"
#include "TrafficFaults.h"
#include "faults/ui/FaultsPanel.h"
#include "faults/ui/HoldQueuePane.h"
#include "LogWriter.h"
#include "WindowIcon.h"
#include "session/SessionRecorder.h"
#include "runtime/WindowRuntime.h"

#include <QAbstractButton>
#include <QAction>
#include <QCloseEvent>
#include <QShortcut>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include <cstdio>
#include <type_traits>

namespace {

// Positions and sizes are designed in twips; 15 twips make one pixel at 96 dots per inch.
constexpr int kTwipsPerPixel = 15;

QRect fromTwips(int left, int top, int width, int height)
{
    return QRect(left / kTwipsPerPixel, top / kTwipsPerPixel, width / kTwipsPerPixel,
                 height / kTwipsPerPixel);
}

template<typename Control>
Control *place(Control *control, const char *name, QRect geometry)
{
    control->setObjectName(QLatin1String(name));
    control->setGeometry(geometry);
    // A button keeps the size it is placed at whatever its caption says. Without it, each new
    // caption (Listen, Close, Connect, Disconnect: several per short connection) asked its
    // frame to lay out again through a posted event, for a frame that has no layout.
    if constexpr (std::is_base_of_v<QAbstractButton, Control>)
        control->setFixedSize(geometry.size());
    return control;
}

// Display boxes look like fields of the dialog, in the button face colours, but still accept
// typing like every other box.
void useGreyColours(QWidget *box)
{
    QPalette grey = box->palette();
    grey.setColor(QPalette::Base, SystemColor::resolve(SystemColor::kButtonFace, grey));
    grey.setColor(QPalette::Text, SystemColor::resolve(SystemColor::kButtonText, grey));
    box->setPalette(grey);
}

const QString kLinkOffCaption = QStringLiteral("Lin&k Client To Server");
const QString kLinkOnCaption = QStringLiteral("Break Lin&k");
constexpr quint32 kLinkOnColour = 0x0000FF00;

} // namespace

frmTCPPassThrough::frmTCPPassThrough()
    : frmTCPPassThrough(std::make_unique<QtWindowRuntime>())
{
}

frmTCPPassThrough::frmTCPPassThrough(std::unique_ptr<WindowRuntime> runtime, QWidget *parent)
    : QWidget(parent)
    , m_runtime(std::move(runtime))
    , m_recorder(std::make_unique<session::SessionRecorder>())
{
    setObjectName(QStringLiteral("frmTCPPassThrough"));
    setWindowTitle(QStringLiteral("TCP-IP Passthrough"));
    setWindowIcon(WindowIcon::create());
    // The designed client area, and the status line below it. The frames keep their places;
    // the window may be made wider, and the status line grows with it to show more of its texts.
    const QSize designed(8355 / kTwipsPerPixel, 6255 / kTwipsPerPixel + StatusLine::kHeight);
    resize(designed);
    setMinimumSize(designed);
    setMaximumHeight(designed.height());
    createControls();
    ListenAddressMenu::attach(txtListenPort, sckClient);
    new PaintPacer(this);
    m_recorder->observe(sckClient, sckConnectToServer);
    m_statusLine = new StatusLine(*m_recorder, m_runtime->applicationFolder(), this);
    m_statusLine->setLinkModeReader([this] { return linkModeOn(); });
    m_statusLine->setGeometry(0, 6255 / kTwipsPerPixel, 8355 / kTwipsPerPixel, StatusLine::kHeight);
    createBoxStore();
    m_fontCoverage = FontCoverage::ofInstalledFonts();
    for (TextBoxView *box : {txtSendToServer, txtServerReturn, txtClientReturn, txtSendToClient})
        box->setFontCoverage(m_fontCoverage);
    createLogWriter();
    addConversationEntryPoints();
    wireEvents();
    addFaultsEntryPoints();
    Form_Load();
}

frmTCPPassThrough::~frmTCPPassThrough()
{
    // It reads the recorder, which goes before the window's children do.
    delete m_conversation;
    delete m_faultsPanel;
}

void frmTCPPassThrough::addConversationEntryPoints()
{
    connect(m_statusLine, &StatusLine::conversationRequested, this, &frmTCPPassThrough::openConversation);
    // No caption's access key is a Ctrl combination, so this one clashes with none.
    auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T), this);
    shortcut->setObjectName(QStringLiteral("conversationShortcut"));
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, &frmTCPPassThrough::openConversation);
    for (TextBoxView *box : {txtSendToServer, txtServerReturn, txtClientReturn, txtSendToClient}) {
        auto *action = new QAction(QStringLiteral("Show Conversation…"), box);
        action->setObjectName(QStringLiteral("showConversation"));
        connect(action, &QAction::triggered, this, &frmTCPPassThrough::openConversation);
        box->addAction(action);
    }
}

void frmTCPPassThrough::openConversation()
{
    if (!m_conversation) {
        m_conversation = new conversation::ConversationWindow(*m_recorder, this);
        m_conversation->setFontCoverage(m_fontCoverage);
        // Opened and replayed connections show in its list beside the live ones.
        replaywindow::linkConversation(*m_conversation, *m_recorder, this, [this] {
            const QString host = txtServerAddress->text().trimmed();
            const QString port = txtServerPort->text().trimmed();
            return host.isEmpty() || port.isEmpty() ? QString() : host + u':' + port;
        });
        // The chunks that faults hold show beside the conversation they belong to.
        m_conversation->addPane(new faults::HoldQueuePane(*m_faults));
        auto *faultsShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F), m_conversation);
        faultsShortcut->setObjectName(QStringLiteral("faultsShortcut"));
        connect(faultsShortcut, &QShortcut::activated, this, &frmTCPPassThrough::openFaults);
    }
    m_conversation->show();
    m_conversation->raise();
    m_conversation->activateWindow();
}

void frmTCPPassThrough::addFaultsEntryPoints()
{
    m_statusLine->addFaultsLink();
    connect(m_statusLine, &StatusLine::faultsRequested, this, &frmTCPPassThrough::openFaults);
    auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F), this);
    shortcut->setObjectName(QStringLiteral("faultsShortcut"));
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, &frmTCPPassThrough::openFaults);
    connect(m_faults, &TrafficFaults::settingsChanged, this,
            [this] { m_statusLine->showFaultsNote(m_faults->settings().statusText()); });
}

void frmTCPPassThrough::openFaults()
{
    if (!m_faultsPanel)
        m_faultsPanel = new faults::FaultsPanel(*m_faults, this);
    m_faultsPanel->show();
    m_faultsPanel->raise();
    m_faultsPanel->activateWindow();
}

void frmTCPPassThrough::createBoxStore()
{
    StorageFolder::Created created = StorageFolder::create(m_runtime->boxStorageParent());
    if (!created.folder) {
        m_statusLine->showStorageNote(created.error + QStringLiteral(" The boxes keep all traffic in memory."));
        return;
    }
    // After a full disk, the store looks each second for room again.
    ChunkStore::Options options;
    options.retryInterval = std::chrono::seconds(1);
    // Until the user says otherwise, a run of days keeps the newest traffic in a quarter of
    // the disk that was free at start.
    options.budgetBytes = DiskBudget::defaultFor(DiskBudget::freeBytesOf(created.folder->path()));
    m_boxStore = std::make_shared<ChunkStore>(std::shared_ptr<StorageFolder>(std::move(created.folder)), options);
    // The relay goes on forwarding; only the boxes and the recording stop growing, and the
    // user is told why, until the disk has room again.
    connect(m_boxStore.get(), &ChunkStore::failed, this,
            [this](const QString &message) { m_statusLine->showStorageNote(message); });
    connect(m_boxStore.get(), &ChunkStore::recovered, this, [this] { m_statusLine->clearStorageNote(); });
    // A disk slower than the traffic holds both peers back, as a slow peer does, instead of
    // the window waiting on the disk with every chunk.
    connect(m_boxStore.get(), &ChunkStore::writerBehind, this, [this](bool behind) {
        const qint64 queued = m_boxStore->pendingBytes();
        for (SocketEndpoint *side : {sckClient, sckConnectToServer}) {
            if (behind)
                side->pauseReading(queued, SocketEndpoint::ReadPause::StoreBehind);
            else
                side->resumeReading(queued, SocketEndpoint::ReadPause::StoreBehind);
        }
    });
    connect(m_boxStore.get(), &ChunkStore::olderTrafficDropped, this, &frmTCPPassThrough::showDroppedTraffic,
            Qt::QueuedConnection);
    connect(m_statusLine, &StatusLine::storageNoteClicked, this, &frmTCPPassThrough::askForDiskBudget);
    connect(m_statusLine, &StatusLine::diskBudgetRequested, this, &frmTCPPassThrough::askForDiskBudget);
    showDiskBudget();
    for (TextBoxView *box : {txtSendToServer, txtServerReturn, txtClientReturn, txtSendToClient})
        box->model()->setStore(m_boxStore);
    // The recorder sees each chunk first and stores it; the boxes then get the same span.
    m_recorder->setStore(m_boxStore);
}

void frmTCPPassThrough::setDiskBudget(qint64 bytes)
{
    if (!m_boxStore)
        return;
    m_boxStore->setBudget(bytes);
    showDiskBudget();
    if (m_boxStore->droppedBytes() > 0)
        showDroppedTraffic();
}

void frmTCPPassThrough::showDiskBudget()
{
    const qint64 budget = diskBudget();
    m_statusLine->showDiskBudget(!m_boxStore ? QString()
                                 : budget > 0 ? QStringLiteral("Disk budget %1").arg(DiskBudget::formatBytes(budget))
                                              : QStringLiteral("Disk budget off"));
}

qint64 frmTCPPassThrough::diskBudget() const
{
    return m_boxStore ? m_boxStore->budget() : 0;
}

void frmTCPPassThrough::showDroppedTraffic()
{
    // A failure of the disk says more, and stays until it is over.
    if (!m_boxStore || m_boxStore->hasFailed() || m_boxStore->droppedBytes() == 0)
        return;
    const QString budget = m_boxStore->budget() > 0 ? DiskBudget::formatBytes(m_boxStore->budget()) : QStringLiteral("off");
    m_statusLine->showStorageNote(QStringLiteral("Disk budget %1: %2 (click to change)")
                                      .arg(budget, DiskBudget::droppedText(m_boxStore->droppedBytes())));
}

void frmTCPPassThrough::askForDiskBudget()
{
    if (!m_boxStore || m_boxStore->hasFailed())
        return;
    // One dialog at a time: the link, the note and the shortcut raise the one that is open.
    auto *open = findChild<DiskBudgetDialog *>(QString(), Qt::FindDirectChildrenOnly);
    if (open && open->isVisible()) {
        open->raise();
        open->activateWindow();
        return;
    }
    auto *dialog = new DiskBudgetDialog(m_boxStore->budget(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &DiskBudgetDialog::budgetChosen, this, [this](qint64 bytes) {
        setDiskBudget(bytes);
        showDroppedTraffic();
    });
    dialog->open();
}

QString frmTCPPassThrough::storageNote() const
{
    return m_statusLine->storageNote();
}

void frmTCPPassThrough::createControls()
{
    fraConnectToServer = place(new QGroupBox(QStringLiteral("Connect To Server:"), this),
                               "fraConnectToServer", fromTwips(60, 0, 8235, 3075));
    fraListenForConnection = place(new QGroupBox(QStringLiteral("Listen for Connection:"), this),
                                   "fraListenForConnection", fromTwips(60, 3120, 8235, 3075));
    QWidget *server = fraConnectToServer;
    QWidget *client = fraListenForConnection;

    lblServerAddress = place(new QLabel(QStringLiteral("&Address:"), server), "lblServerAddress",
                             fromTwips(120, 300, 615, 195));
    txtServerAddress = place(new QLineEdit(QStringLiteral("127.0.0.1"), server), "txtServerAddress",
                             fromTwips(780, 300, 1275, 285));
    lblServerPort = place(new QLabel(QStringLiteral("&Port:"), server), "lblServerPort",
                          fromTwips(2160, 300, 330, 195));
    txtServerPort = place(new QLineEdit(QStringLiteral("80"), server), "txtServerPort",
                          fromTwips(2520, 300, 495, 285));
    cmdConnectToServer = place(new CommandButton(QStringLiteral("Conn&ect"), server),
                               "cmdConnectToServer", fromTwips(3060, 300, 1035, 315));
    txtSendToServer = place(new TextBoxView(server), "txtSendToServer", fromTwips(120, 660, 3975, 1935));
    cmdSendToServer = place(new CommandButton(QStringLiteral("Send to &Server"), server),
                            "cmdSendToServer", fromTwips(120, 2640, 3975, 315));
    lblReturnText = place(new QLabel(QStringLiteral("Returned Text:"), server), "lblReturnText",
                          fromTwips(4140, 300, 1065, 195));
    txtServerReturn = place(new TextBoxView(server), "txtServerReturn", fromTwips(4140, 660, 3975, 2295));
    cmdLink = place(new CommandButton(kLinkOffCaption, this), "cmdLink", fromTwips(3000, 3000, 2415, 255));
    lblClientSentText = place(new QLabel(QStringLiteral("Sent by Client:"), client), "lblClientSentText",
                              fromTwips(120, 300, 1020, 195));
    lblListenPort = place(new QLabel(QStringLiteral("&Listen Port:"), client), "lblListenPort",
                          fromTwips(1500, 300, 795, 195));
    txtListenPort = place(new QLineEdit(QStringLiteral("81"), client), "txtListenPort",
                          fromTwips(2400, 300, 495, 285));
    cmdListen = place(new CommandButton(QStringLiteral("Liste&n"), client), "cmdListen",
                      fromTwips(2940, 300, 1155, 315));
    txtClientReturn = place(new TextBoxView(client), "txtClientReturn", fromTwips(120, 660, 3975, 2295));
    lblClientAddress = place(new QLabel(QStringLiteral("Cl&ient Address:"), client), "lblClientAddress",
                             fromTwips(4140, 300, 1050, 195));
    txtClientAddress = place(new QLineEdit(client), "txtClientAddress", fromTwips(5220, 300, 2895, 285));
    txtSendToClient = place(new TextBoxView(client), "txtSendToClient", fromTwips(4140, 660, 3975, 1935));
    cmdSendToClient = place(new CommandButton(QStringLiteral("Send to &Client"), client),
                            "cmdSendToClient", fromTwips(4140, 2640, 3975, 315));
    cmdClearAll = place(new CommandButton(QStringLiteral("Clear All"), server), "cmdClearAll",
                        fromTwips(7320, 180, 795, 435));
    chkLogToFile = place(new ValueCheckBox(QStringLiteral(" Log To File"), this), "chkLogToFile",
                         fromTwips(6900, 3000, 1215, 255));

    sckConnectToServer = new SocketEndpoint(QStringLiteral("sckConnectToServer"), this);
    sckConnectToServer->setObjectName(QStringLiteral("sckConnectToServer"));
    sckClient = new SocketEndpoint(QStringLiteral("sckClient"), fraListenForConnection);
    sckClient->setObjectName(QStringLiteral("sckClient"));

    // Each label's access key moves the focus to the box that follows it.
    lblServerAddress->setBuddy(txtServerAddress);
    lblServerPort->setBuddy(txtServerPort);
    lblListenPort->setBuddy(txtListenPort);
    lblClientAddress->setBuddy(txtClientAddress);
    lblClientSentText->setTextFormat(Qt::PlainText);
    lblReturnText->setTextFormat(Qt::PlainText);
    // Assistive tools name the traffic boxes after their labels; the send boxes have none, so
    // they are named after the buttons that send them.
    txtClientReturn->setAccessibleName(QStringLiteral("Sent by Client"));
    txtServerReturn->setAccessibleName(QStringLiteral("Returned Text"));
    txtSendToServer->setAccessibleName(QStringLiteral("Send to Server"));
    txtSendToClient->setAccessibleName(QStringLiteral("Send to Client"));
    // In link mode a chunk shows in both boxes of its column; the second box reuses the
    // first one's scan of its lines.
    txtClientReturn->shareChunkScansWith(txtSendToServer);
    txtServerReturn->shareChunkScansWith(txtSendToClient);

    useGreyColours(txtServerReturn);
    useGreyColours(txtClientReturn);
    useGreyColours(txtClientAddress);

    cmdSendToServer->setEnabled(false);
    cmdSendToClient->setEnabled(false);
    cmdLink->setTag(QStringLiteral("0"));
    cmdLink->setBackColor(SystemColor::kButtonFace);
    chkLogToFile->setValue(1);

    // The controls inside a frame whose look changes with a connection are opaque over it,
    // painted in the frame's own colour where their face does not reach: a new caption or
    // address then repaints the control alone, not the frame behind it.
    for (QWidget *control : std::initializer_list<QWidget *>{cmdConnectToServer, cmdSendToServer, cmdListen,
                                                            cmdSendToClient, txtClientAddress}) {
        control->setBackgroundRole(QPalette::Window);
        control->setAutoFillBackground(true);
    }

    // The two controls on the gap between the frames are drawn in front of both.
    cmdLink->raise();
    chkLogToFile->raise();

    QWidget *tabOrder[] = {txtServerAddress, txtServerPort, cmdConnectToServer, txtSendToServer,
                           cmdSendToServer, txtServerReturn, cmdLink, txtListenPort, cmdListen,
                           txtClientReturn, txtClientAddress, txtSendToClient, cmdSendToClient,
                           cmdClearAll, chkLogToFile};
    for (size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    for (QPushButton *button : findChildren<QPushButton *>())
        button->setAutoDefault(false);
    txtServerAddress->setFocus();
}

template<typename Sender, typename Signal, typename... Args>
void frmTCPPassThrough::route(Sender *sender, Signal signal, const char *handlerName,
                              void (frmTCPPassThrough::*handler)(Args...))
{
    connect(sender, signal, this, [this, handlerName, handler](Args... args) {
        runGuarded(handlerName, [&] { (this->*handler)(args...); });
    });
}

// The handler's name and its call come from one token, so they cannot drift apart.
#define HANDLER(name) #name, &frmTCPPassThrough::name

void frmTCPPassThrough::wireEvents()
{
    route(cmdClearAll, &QPushButton::clicked, HANDLER(cmdClearAll_Click));
    route(cmdLink, &QPushButton::clicked, HANDLER(cmdLink_Click));
    route(cmdListen, &QPushButton::clicked, HANDLER(cmdListen_Click));
    route(cmdConnectToServer, &QPushButton::clicked, HANDLER(cmdConnectToServer_Click));
    route(cmdSendToServer, &QPushButton::clicked, HANDLER(cmdSendToServer_Click));
    route(cmdSendToClient, &QPushButton::clicked, HANDLER(cmdSendToClient_Click));

    route(sckClient, &SocketEndpoint::ConnectionRequest, HANDLER(sckClient_ConnectionRequest));
    route(sckClient, &SocketEndpoint::DataArrival, HANDLER(sckClient_DataArrival));
    route(sckClient, &SocketEndpoint::CloseEvent, HANDLER(sckClient_Close));
    route(sckConnectToServer, &SocketEndpoint::ConnectEvent, HANDLER(sckConnectToServer_Connect));
    route(sckConnectToServer, &SocketEndpoint::DataArrival, HANDLER(sckConnectToServer_DataArrival));
    route(sckConnectToServer, &SocketEndpoint::CloseEvent, HANDLER(sckConnectToServer_Close));

    // Link mode's transport rules, which sit under the handlers: a side's FIN is passed on to
    // the other side, and a side that cannot take more holds back the one that feeds it. A FIN
    // is passed on only between a client and the server connection opened for it: a server
    // connected by hand outlives the clients that come and go, and is left alone by them as
    // by their closes.
    auto *halfClose = new HalfCloseRelay(*sckClient, *sckConnectToServer,
                                         [this] { return linkModeOn() && blnServerOpenedForClient; }, this);
    // Faults act where a chunk is sent on, after the handlers showed and recorded it; a FIN
    // waits behind what they still hold.
    m_faults = new TrafficFaults(*sckClient, *sckConnectToServer, *m_recorder, this);
    halfClose->setFinishDeferral([this](SocketEndpoint &sender, std::function<void()> passOn) {
        return m_faults->deferFinish(sender, std::move(passOn));
    });
    connect(m_faults, &TrafficFaults::endRequested, this, &frmTCPPassThrough::endSidesByFault);
    new Backpressure(*sckConnectToServer, *sckClient, this);
    new Backpressure(*sckClient, *sckConnectToServer, this);
}

#undef HANDLER

namespace {
// Thrown out of a wait when the window was closed meanwhile: the handler stops silently.
struct WindowClosedDuringWait
{
};
} // namespace

void frmTCPPassThrough::runGuarded(const char *handlerName, const std::function<void()> &run)
{
    if (m_closing)
        return;
    try {
        run();
    } catch (const WindowClosedDuringWait &) {
    } catch (const RuntimeError &error) {
        reportError(error.message());
    } catch (const std::exception &error) {
        reportError(QStringLiteral("%1 failed: %2").arg(QLatin1String(handlerName), QString::fromLocal8Bit(error.what())));
    }
}

void frmTCPPassThrough::reportError(const QString &message)
{
    m_reportedErrors.append(message);
    std::fprintf(stderr, "TCP-IP Passthrough: %s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
    // Shown without a modal loop, so the relay goes on while the message is up; a second
    // failure replaces the text of the box that is already showing.
    if (!m_errorBox) {
        m_errorBox = new QMessageBox(QMessageBox::Warning, windowTitle(), QString(), QMessageBox::Ok, this);
        m_errorBox->setObjectName(QStringLiteral("errorBox"));
        m_errorBox->setModal(false);
    }
    m_errorBox->setText(message);
    m_errorBox->show();
    emit errorReported(message);
}

void frmTCPPassThrough::yieldInsideWait()
{
    m_runtime->yieldToEventPump();
    if (m_closing)
        throw WindowClosedDuringWait{};
}

void frmTCPPassThrough::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_statusLine)
        m_statusLine->resize(width(), StatusLine::kHeight);
}

void frmTCPPassThrough::closeEvent(QCloseEvent *event)
{
    // No handler runs from here on; the endpoints go with the window, and what was queued for
    // a peer is still sent while the program ends its event loop.
    m_closing = true;
    // The entries still queued are written now, and what waited for them is sent on.
    m_logWriter->waitUntilWritten();
    m_sendGate->pass(m_sendGate->lastIssued());
    sckClient->Close();
    sckConnectToServer->Close();
    if (m_errorBox)
        m_errorBox->close();
    QWidget::closeEvent(event);
}

bool frmTCPPassThrough::linkModeOn() const
{
    // The tag is read afresh for every chunk; only the number read from the same text is
    // remembered, since parsing it was a few percent of a small round trip.
    const QString tag = cmdLink->Tag();
    if (!m_linkTag || tag != m_linkTag->text)
        m_linkTag = ParsedTag{tag, Conversions::lenientNumber(tag) != 0};
    return m_linkTag->on;
}

void frmTCPPassThrough::Form_Load()
{
    TextBoxModel *request = txtSendToServer->model();
    request->setText("GET / HTTP/1.1\r\n");
    request->setText(request->text() + "Host: localhost:81\r\n");
    request->setText(request->text() + "\r\n");
}

void frmTCPPassThrough::cmdClearAll_Click()
{
    txtClientReturn->model()->setText(QByteArray());
    txtSendToClient->model()->setText(QByteArray());
    txtSendToServer->model()->setText(QByteArray());
    txtServerReturn->model()->setText(QByteArray());
}

void frmTCPPassThrough::cmdLink_Click()
{
    if (linkModeOn()) {
        cmdConnectToServer->setEnabled(true);
        cmdLink->setTag(Conversions::integerToText(0));
        cmdLink->setText(kLinkOffCaption);
        cmdLink->setBackColor(SystemColor::kButtonFace);
    } else {
        cmdConnectToServer->setEnabled(false);
        cmdLink->setTag(Conversions::integerToText(1));
        cmdLink->setText(kLinkOnCaption);
        cmdLink->setBackColor(kLinkOnColour);
    }
}
