#pragma once

#include "RelayTls.h"
#include "StartOptions.h"

#include <QObject>
#include <QPointer>

class QLineEdit;
class QMenu;
class SocketEndpoint;
class StatusLine;
struct EndpointEvent;

// TLS for the window's two sides, as the command line starts it and as the port boxes' menus
// change it: each change applies to the next connection of that side. The status line keeps in
// view what the user must not forget (certificates not checked, or let through).
class TlsControl final : public QObject
{
    Q_OBJECT

public:
    TlsControl(const TlsOptions &options, QString authorityFolder, SocketEndpoint *clientSide, SocketEndpoint *serverSide,
               StatusLine *statusLine, QObject *parent = nullptr);

    // Puts the options in force; the error in words when they cannot be (the settings before
    // stay then), else empty.
    QString apply();
    const TlsOptions &options() const { return m_options; }
    QString setClientSide(TlsOptions::ClientSide side);
    QString setServerSide(bool on, bool checked);
    // Lets the certificate of the server whose check failed last through, for this run.
    QString allowRefusedCertificate();
    QString refusedServerName() const { return m_refusedName; }
    QString exportAuthority(const QString &file) const;
    QString authorityFolder() const { return m_authorityFolder; }

    // The port boxes' menu sections.
    void addMenus(QLineEdit *listenPortBox, QLineEdit *serverPortBox);

private:
    void onServerEvent(const EndpointEvent &event);
    void fillClientMenu(QMenu *menu);
    void fillServerMenu(QMenu *menu);
    void showStandingNote();
    // The status line's link that lets the refused certificate through, while it can.
    void offerToAllowRefused();

    TlsOptions m_options;
    QString m_authorityFolder;
    QPointer<SocketEndpoint> m_clientSide;
    QPointer<SocketEndpoint> m_serverSide;
    QPointer<StatusLine> m_statusLine;
    std::shared_ptr<RelayTls> m_tls;
    QString m_refusedName; // the server name of the last certificate refused
    std::set<QString> m_allowed;
};
