// The traffic: showing each chunk, forwarding it in link mode, logging it, sending by hand.
#include "frmTCPPassThrough.h"

#include "runtime/Controls.h"
#include "GeneralFunctions.h"
#include "LogWriter.h"
#include "net/SendGate.h"
#include "net/SocketEndpoint.h"
#include "text/TextBoxModel.h"
#include "textview/TextBoxView.h"
#include "runtime/WindowRuntime.h"
#include "session/SessionRecorder.h"
#include "StatusLine.h"
#include "TrafficFaults.h"

void frmTCPPassThrough::appendToBox(TextBoxView *box, const QByteArray &chunk)
{
    // The box's text grows by the chunk and the caret moves to the end of what it now holds;
    // the view catches up on its own schedule, so this costs the chunk, not the box. The
    // recorder stored the chunk as it arrived: the box refers to those bytes of the store.
    TextBoxModel *model = box->model();
    model->appendStored(chunk, m_recorder->storedSpanOf(chunk));
    model->setSelStart(model->size());
}

void frmTCPPassThrough::sendBox(SocketEndpoint *socket, TextBoxView *box)
{
    const TextBoxModel *model = box->model();
    if (model->isEmpty()) {
        socket->SendData(QByteArray());
        return;
    }
    model->forEachPiece([socket](const QByteArray &piece) { socket->SendData(piece); });
}

QString frmTCPPassThrough::dailyLogPath(const char *suffix) const
{
    return GeneralFunctions::DailyLogPath(m_runtime->applicationFolder(), m_runtime->now().date(), suffix);
}

void frmTCPPassThrough::logChunk(const char *suffix, const QByteArray &chunk)
{
    // The log routine reads the clock again for the stamp; the writer writes the entry in turn,
    // and the chunk forwarded after it waits for its ticket.
    GeneralFunctions::AppendToLogFile(dailyLogPath(suffix), true, chunk, *m_runtime, *m_logWriter, m_sendGate->issue());
}

void frmTCPPassThrough::createLogWriter()
{
    m_logWriter = new LogWriter(this);
    m_sendGate = new SendGate(this);
    connect(m_logWriter, &LogWriter::written, this, [this](quint64 upTo, const QList<LogWriter::Outcome> &outcomes) {
        m_sendGate->pass(upTo);
        for (const LogWriter::Outcome &outcome : outcomes)
            m_statusLine->logEntryWritten(outcome.path, outcome.result);
    });
    sckClient->setSendGate(m_sendGate);
    sckConnectToServer->setSendGate(m_sendGate);
}

void frmTCPPassThrough::sckClient_DataArrival(qint32 bytesTotal)
{
    const QByteArray chunk = sckClient->GetData(bytesTotal);
    appendToBox(txtClientReturn, chunk);
    const bool link = linkModeOn();
    const int serverState = sckConnectToServer->State();
    if (link && serverState == sckConnected) {
        appendToBox(txtSendToServer, chunk);
        if (chkLogToFile->Value() == 1)
            logChunk(GeneralFunctions::kClientLogSuffix, chunk);
        forwardToServer(chunk);
    }
}

void frmTCPPassThrough::sckConnectToServer_DataArrival(qint32 bytesTotal)
{
    const QByteArray chunk = sckConnectToServer->GetData(bytesTotal);
    appendToBox(txtServerReturn, chunk);
    const bool link = linkModeOn();
    const int clientState = sckClient->State();
    if (link && clientState == sckConnected) {
        appendToBox(txtSendToClient, chunk);
        forwardToClient(chunk);
    } else if (link && m_holdingGreeting) {
        // The client that this server was connected for is still being accepted.
        m_heldGreeting.push_back(chunk);
    }
    if (chkLogToFile->Value() == 1)
        logChunk(GeneralFunctions::kServerLogSuffix, chunk);
}

void frmTCPPassThrough::forwardHeldGreeting(const std::vector<QByteArray> &held)
{
    if (held.empty() || !linkModeOn() || sckClient->State() != sckConnected)
        return;
    qint64 bytes = 0;
    for (const QByteArray &chunk : held) {
        appendToBox(txtSendToClient, chunk);
        forwardToClient(chunk);
        bytes += chunk.size();
    }
    m_recorder->greetingForwarded(qint64(held.size()), bytes);
}

void frmTCPPassThrough::forwardToServer(const QByteArray &chunk)
{
    if (m_faults->routes(faults::Way::ClientToServer))
        m_faults->forward(faults::Way::ClientToServer, chunk);
    else
        sckConnectToServer->SendData(chunk);
}

void frmTCPPassThrough::forwardToClient(const QByteArray &chunk)
{
    if (m_faults->routes(faults::Way::ServerToClient))
        m_faults->forward(faults::Way::ServerToClient, chunk);
    else
        sckClient->SendData(chunk);
}

void frmTCPPassThrough::endSidesByFault(bool client, bool server, faults::Ending ending)
{
    runGuarded("endSidesByFault", [&] {
        // Only a side with a connection ends; a side that listens or is closed stays as it is.
        const auto end = [ending](SocketEndpoint *side) {
            if (side->State() != sckConnected && side->State() != sckClosing)
                return false;
            if (ending == faults::Ending::Reset)
                side->Reset();
            else
                side->Close();
            return true;
        };
        const bool clientEnded = client && end(sckClient);
        const bool serverEnded = server && end(sckConnectToServer);
        if (clientEnded && serverEnded) {
            CloseServerConnection();
            sckClient_Close();
        } else if (clientEnded) {
            sckClient_Close();
        } else if (serverEnded) {
            sckConnectToServer_Close();
        }
    });
}

void frmTCPPassThrough::cmdSendToClient_Click()
{
    sendBox(sckClient, txtSendToClient);
}

void frmTCPPassThrough::cmdSendToServer_Click()
{
    sendBox(sckConnectToServer, txtSendToServer);
}
