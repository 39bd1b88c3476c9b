// The server side: connecting to the server named in the window, and closing again.
#include "frmTCPPassThrough.h"

#include "runtime/Controls.h"
#include "net/SocketEndpoint.h"

#include <QLineEdit>

void frmTCPPassThrough::cmdConnectToServer_Click()
{
    if (sckConnectToServer->State() != sckClosed) {
        CloseServerConnection();
        return;
    }
    sckConnectToServer->setLocalPort(0);
    sckConnectToServer->Connect(txtServerAddress->text(), txtServerPort->text());
}

void frmTCPPassThrough::closeServerSide()
{
    sckConnectToServer->Close();
    cmdConnectToServer->setText(QStringLiteral("Conn&ect"));
    cmdSendToServer->setEnabled(false);
}

void frmTCPPassThrough::CloseServerConnection()
{
    closeServerSide();
    blnServerOpenedForClient = false;
}

void frmTCPPassThrough::sckConnectToServer_Connect()
{
    cmdConnectToServer->setText(QStringLiteral("Disconn&ect"));
    cmdSendToServer->setEnabled(true);
}

void frmTCPPassThrough::sckConnectToServer_Close()
{
    // The server leaving does not by itself clear the flag.
    closeServerSide();

    const bool link = linkModeOn();
    const int clientState = sckClient->State();
    if (clientState != sckClosed && blnServerOpenedForClient && link) {
        CloseClientConnection();
        // Close leaves the client socket closed when it returns, so this wait ends at its first
        // reading; it is kept for a socket whose close would take a while.
        for (;;) {
            const int first = sckClient->State();
            const int second = sckClient->State();
            if (first == sckError || second == sckClosed)
                break;
            yieldInsideWait();
        }
        cmdListen_Click();
    }
}
