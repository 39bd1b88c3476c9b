// The client side: listening, accepting one client, and closing it again.
#include "frmTCPPassThrough.h"

#include "runtime/Controls.h"
#include "runtime/Conversions.h"
#include "runtime/RuntimeError.h"
#include "net/SocketEndpoint.h"

#include <QLineEdit>
#include <QScopeGuard>

#include <utility>

namespace {

qint32 listenPortFrom(const QString &text)
{
    try {
        return Conversions::toInt32(Conversions::lenientNumber(text));
    } catch (const ConversionError &error) {
        throw ConversionError(QStringLiteral("Could not listen on port \"%1\": %2").arg(text, error.message()));
    }
}

} // namespace

void frmTCPPassThrough::cmdListen_Click()
{
    if (sckClient->State() != sckClosed) {
        CloseClientConnection();
        return;
    }
    sckClient->setLocalPort(listenPortFrom(txtListenPort->text()));
    sckClient->Listen();
    cmdListen->setText(QStringLiteral("&Listening"));
}

void frmTCPPassThrough::closeClientSide()
{
    sckClient->Close();
    cmdListen->setText(QStringLiteral("&Listen"));
    cmdSendToClient->setEnabled(false);
    txtClientAddress->setText(QString());
    // Closes a server connection opened for this client whatever the link mode is now.
    if (sckConnectToServer->State() == sckConnected && blnServerOpenedForClient)
        CloseServerConnection();
}

void frmTCPPassThrough::CloseClientConnection()
{
    closeClientSide();
    blnServerOpenedForClient = false;
}

void frmTCPPassThrough::sckClient_Close()
{
    // Unlike a close by the user, the flag changes only if the server side was closed too.
    closeClientSide();
    cmdListen_Click();
}

void frmTCPPassThrough::sckClient_ConnectionRequest(qint32 requestId)
{
    const bool link = linkModeOn();
    const bool opensServer = link && sckConnectToServer->State() == sckClosed;

    // A request nested in another one's wait holds its own server's greeting; the outer
    // request's is put back when this one ends, however it ends.
    std::vector<QByteArray> outerGreeting;
    const bool outerHolding = m_holdingGreeting;
    auto restoreOuterGreeting = qScopeGuard([&] {
        if (opensServer) {
            m_heldGreeting = std::move(outerGreeting);
            m_holdingGreeting = outerHolding;
        }
    });

    if (opensServer) {
        blnServerOpenedForClient = true;
        outerGreeting = std::exchange(m_heldGreeting, {});
        m_holdingGreeting = true;
        cmdConnectToServer_Click();
        // Waits for the outcome of the attempt while the rest of the window keeps working.
        // It also ends when the attempt is gone (the server accepted and closed at once, or a
        // nested handler closed it), since nothing would ever end the wait then. The state is
        // read twice in each pass on purpose: an attempt can end between the two readings.
        for (;;) {
            const int first = sckConnectToServer->State();
            const int second = sckConnectToServer->State();
            if (first == sckError || second == sckConnected || second == sckClosed)
                break;
            yieldInsideWait();
        }
    }

    if (sckClient->State() != sckClosed)
        sckClient->Close();
    sckClient->setLocalPort(0);
    sckClient->Accept(requestId);
    cmdSendToClient->setEnabled(true);
    txtClientAddress->setText(clientAddressText());
    cmdListen->setText(QStringLiteral("C&lose"));

    // What the server said while the client was being accepted is the client's too.
    if (opensServer) {
        const std::vector<QByteArray> greeting = std::exchange(m_heldGreeting, {});
        restoreOuterGreeting.dismiss();
        m_heldGreeting = std::move(outerGreeting);
        m_holdingGreeting = outerHolding;
        forwardHeldGreeting(greeting);
    }

    if (linkModeOn() && sckConnectToServer->State() != sckConnected)
        cmdConnectToServer_Click();
}

QString frmTCPPassThrough::clientAddressText() const
{
    return Conversions::trim(sckClient->RemoteHostIP() + u' ' + Conversions::integerToText(sckClient->RemotePort()));
}
