#pragma once

#include "GeneralFunctions.h"

#include <QByteArray>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ChunkStore;
class CommandButton;
class FontCoverage;
class LogWriter;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class SendGate;
class SocketEndpoint;
class TextBoxView;
class StatusLine;
class TrafficFaults;

namespace faults {
enum class Ending : quint8;
class FaultsPanel;
}

namespace conversation {
class ConversationWindow;
}
class ValueCheckBox;
class WindowRuntime;

namespace session {
class SessionRecorder;
}

// The relay window. It listens for one client, connects to one server, shows what each side
// sends, sends text by hand and, in link mode, forwards each chunk to the other side.
//
// The relay's state lives in the controls: a connection's state is its endpoint's State(), link
// mode is the Tag of cmdLink, logging is the Value of chkLogToFile. Of its own it keeps
// blnServerOpenedForClient, a server's greeting held for an arriving client, and whether the
// window is closing. Every control and endpoint carries its name as objectName.
class frmTCPPassThrough final : public QWidget
{
    Q_OBJECT

public:
    explicit frmTCPPassThrough(std::unique_ptr<WindowRuntime> runtime, QWidget *parent = nullptr);
    frmTCPPassThrough();
    ~frmTCPPassThrough() override;

    bool blnServerOpenedForClientValue() const { return blnServerOpenedForClient; }
    bool linkModeOn() const;
    // Messages of the failures that reached the event dispatch, oldest first.
    const QStringList &reportedErrors() const { return m_reportedErrors; }
    // Every chunk and event of both endpoints; Clear All leaves it.
    session::SessionRecorder &recorder() const { return *m_recorder; }
    // The files that the four traffic boxes keep their bytes in; null when no folder could be
    // made for them, and they keep everything in memory.
    ChunkStore *boxStore() const { return m_boxStore.get(); }
    // The disk budget of the boxes and the recording together (0: none); past it their oldest
    // traffic is dropped. The status line's storage note says how much, and a click on it asks
    // for a new budget.
    void setDiskBudget(qint64 bytes);
    qint64 diskBudget() const;
    // What the window tells the user about that storage, empty while all is well.
    QString storageNote() const;
    // The faults and rules on the forwarding, and their hold queues.
    TrafficFaults &trafficFaults() const { return *m_faults; }
    // Opens (or raises) the conversation window, where opened captures are listed too.
    void showConversation() { openConversation(); }

signals:
    void errorReported(const QString &message);

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // The handlers. Only the window's own events call them (see wireEvents); tests and the
    // benchmark drive the controls.

    // Window and state.
    void Form_Load();
    void cmdClearAll_Click();
    void cmdLink_Click();

    // Client side.
    void cmdListen_Click();
    void CloseClientConnection();
    void sckClient_ConnectionRequest(qint32 requestId);
    void sckClient_Close();

    // Server side.
    void cmdConnectToServer_Click();
    void CloseServerConnection();
    void sckConnectToServer_Connect();
    void sckConnectToServer_Close();

    // Data relay and manual sending.
    void sckClient_DataArrival(qint32 bytesTotal);
    void sckConnectToServer_DataArrival(qint32 bytesTotal);
    void cmdSendToClient_Click();
    void cmdSendToServer_Click();

    void createControls();
    // A private folder for the traffic boxes' files, after sweeping what crashed runs left.
    void createBoxStore();
    void showDroppedTraffic();
    // The status line's budget link reads the budget in force.
    void showDiskBudget();
    void askForDiskBudget();
    // The status line, the shortcut and the boxes' menus all open the conversation window.
    void addConversationEntryPoints();
    void openConversation();
    // The status line, the shortcut and the conversation window open the faults' window.
    void addFaultsEntryPoints();
    void openFaults();
    void wireEvents();
    // Connects one event to its handler, entered through runGuarded under the handler's name.
    template<typename Sender, typename Signal, typename... Args>
    void route(Sender *sender, Signal signal, const char *handlerName, void (frmTCPPassThrough::*handler)(Args...));
    // Every event enters its handler here: a failure ends the handler and the handlers that
    // it called, and is reported; it never reaches Qt's event loop.
    void runGuarded(const char *handlerName, const std::function<void()> &run);
    void reportError(const QString &message);
    // Yields once inside a wait; throws when the window closed meanwhile, since no handler
    // runs after that.
    void yieldInsideWait();
    // Closes a side and resets its controls, as the user's close and the peer's close share.
    void closeClientSide();
    void closeServerSide();
    void appendToBox(TextBoxView *box, const QByteArray &chunk);
    void sendBox(SocketEndpoint *socket, TextBoxView *box);
    QString clientAddressText() const;
    QString dailyLogPath(const char *suffix) const;
    // Queues the chunk's entry in the day's log of that direction; what is sent after this
    // waits until the entry is written.
    void logChunk(const char *suffix, const QByteArray &chunk);
    void createLogWriter();
    void forwardHeldGreeting(const std::vector<QByteArray> &held);
    // Link mode's sending of a chunk to the other side: through the faults while any act on
    // that way, straight to the endpoint otherwise.
    void forwardToServer(const QByteArray &chunk);
    void forwardToClient(const QByteArray &chunk);
    // A fault or the user ends sides: the endpoints close or reset, then the window's close
    // handlers run as for a peer that went away.
    void endSidesByFault(bool client, bool server, faults::Ending ending);

    std::unique_ptr<WindowRuntime> m_runtime;
    std::unique_ptr<session::SessionRecorder> m_recorder;
    StatusLine *m_statusLine = nullptr;
    // Shared with the boxes' models, which may outlive the window's members.
    std::shared_ptr<ChunkStore> m_boxStore;
    // Shared with the boxes and the conversation window, read on their paint threads too.
    std::shared_ptr<const FontCoverage> m_fontCoverage;
    LogWriter *m_logWriter = nullptr;
    SendGate *m_sendGate = nullptr;
    TrafficFaults *m_faults = nullptr;
    conversation::ConversationWindow *m_conversation = nullptr; // made when first opened
    faults::FaultsPanel *m_faultsPanel = nullptr;               // made when first opened

    // A server connection that the relay opened by itself for an arriving client in link mode.
    bool blnServerOpenedForClient = false;

    // The link button's tag as last read, and whether it said link mode is on.
    struct ParsedTag
    {
        QString text;
        bool on = false;
    };
    mutable std::optional<ParsedTag> m_linkTag;

    // While a connection request waits for the server that it connected for, what that server
    // sends is kept here as well, to be forwarded once the client is accepted: a server that
    // greets first (SMTP, FTP) would otherwise greet nobody.
    bool m_holdingGreeting = false;
    std::vector<QByteArray> m_heldGreeting;

    bool m_closing = false;
    QStringList m_reportedErrors;
    QMessageBox *m_errorBox = nullptr;

    QGroupBox *fraConnectToServer = nullptr;
    QLabel *lblServerAddress = nullptr;
    QLineEdit *txtServerAddress = nullptr;
    QLabel *lblServerPort = nullptr;
    QLineEdit *txtServerPort = nullptr;
    CommandButton *cmdConnectToServer = nullptr;
    TextBoxView *txtSendToServer = nullptr;
    CommandButton *cmdSendToServer = nullptr;
    QLabel *lblReturnText = nullptr;
    TextBoxView *txtServerReturn = nullptr;
    CommandButton *cmdClearAll = nullptr;
    CommandButton *cmdLink = nullptr;
    ValueCheckBox *chkLogToFile = nullptr;
    SocketEndpoint *sckConnectToServer = nullptr;
    QGroupBox *fraListenForConnection = nullptr;
    QLabel *lblClientSentText = nullptr;
    QLabel *lblListenPort = nullptr;
    QLineEdit *txtListenPort = nullptr;
    CommandButton *cmdListen = nullptr;
    TextBoxView *txtClientReturn = nullptr;
    QLabel *lblClientAddress = nullptr;
    QLineEdit *txtClientAddress = nullptr;
    TextBoxView *txtSendToClient = nullptr;
    CommandButton *cmdSendToClient = nullptr;
    SocketEndpoint *sckClient = nullptr;
};
