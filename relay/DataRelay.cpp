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
    const QString path = dailyLogPath(suffix);
    if (path.isEmpty())
        return;
    // The stamp reads the clock again, as the log routine does when it is called.
    m_logWriter->append(m_sendGate->issue(), path, m_entryHeads.headFor(m_runtime->now(), m_runtime->locale()), chunk);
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
        sckConnectToServer->SendData(chunk);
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
        sckClient->SendData(chunk);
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
        sckClient->SendData(chunk);
        bytes += chunk.size();
    }
    m_recorder->greetingForwarded(qint64(held.size()), bytes);
}

void frmTCPPassThrough::cmdSendToClient_Click()
{
    sendBox(sckClient, txtSendToClient);
}

void frmTCPPassThrough::cmdSendToServer_Click()
{
    sendBox(sckConnectToServer, txtSendToServer);
}
