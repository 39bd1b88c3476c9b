#include "TlsControl.h"

#include "PortBoxMenu.h"
#include "StatusLine.h"
#include "net/EndpointEvent.h"
#include "net/SocketEndpoint.h"
#include "tls/LocalAuthority.h"

#include <QActionGroup>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>

TlsControl::TlsControl(const TlsOptions &options, QString authorityFolder, SocketEndpoint *clientSide,
                       SocketEndpoint *serverSide, StatusLine *statusLine, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_authorityFolder(std::move(authorityFolder))
    , m_clientSide(clientSide)
    , m_serverSide(serverSide)
    , m_statusLine(statusLine)
{
    setObjectName(QStringLiteral("tlsControl"));
    connect(serverSide, &SocketEndpoint::eventOccurred, this, &TlsControl::onServerEvent);
}

QString TlsControl::apply()
{
    RelayTls::Made made = RelayTls::make(m_options, m_authorityFolder);
    if (!made.tls && !made.error.isEmpty())
        return made.error;
    m_tls = made.tls;
    if (m_tls) {
        for (const QString &name : m_allowed)
            m_tls->allowCertificateOf(name);
        m_tls->attachTo(m_clientSide, m_serverSide);
    } else {
        m_clientSide->setStreamLayers({});
        m_serverSide->setStreamLayers({});
    }
    showStandingNote();
    offerToAllowRefused();
    return {};
}

QString TlsControl::setClientSide(TlsOptions::ClientSide side)
{
    const TlsOptions before = m_options;
    m_options.clientSide = side;
    if (side == TlsOptions::ClientSide::Off) {
        m_options.certificateFile.reset();
        m_options.keyFile.reset();
    }
    const QString error = apply();
    if (!error.isEmpty())
        m_options = before;
    return error;
}

QString TlsControl::setServerSide(bool on, bool checked)
{
    const TlsOptions before = m_options;
    m_options.serverSide = on;
    m_options.insecure = on && !checked;
    const QString error = apply();
    if (!error.isEmpty())
        m_options = before;
    return error;
}

QString TlsControl::allowRefusedCertificate()
{
    if (m_refusedName.isEmpty())
        return QStringLiteral("no server's certificate has been refused");
    m_allowed.insert(m_refusedName.toLower());
    return apply();
}

QString TlsControl::exportAuthority(const QString &file) const
{
    return RelayTls::exportAuthority(m_authorityFolder, file);
}

void TlsControl::onServerEvent(const EndpointEvent &event)
{
    // "TLS with 127.0.0.1:443 failed: the server's certificate is not accepted: …"
    if (event.kind == EndpointEvent::Kind::ConnectFailed && event.reason.startsWith(QLatin1String("the server's certificate"))) {
        QString name = event.host.trimmed();
        if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
            name = name.mid(1, name.size() - 2);
        m_refusedName = name;
        offerToAllowRefused();
    }
}

void TlsControl::offerToAllowRefused()
{
    if (!m_statusLine)
        return;
    const bool applies = !m_refusedName.isEmpty() && m_options.serverSide && !m_options.insecure
                         && !m_allowed.count(m_refusedName.toLower());
    if (!applies) {
        m_statusLine->setNoteAction(StatusWarnings::Concern::ServerSide, QString(), QString(), {});
        return;
    }
    // Beside the refusal's own warning: the user decides with the reason in view.
    m_statusLine->setNoteAction(StatusWarnings::Concern::ServerSide, QStringLiteral("Allow for this run"),
                                QStringLiteral("Let the certificate of %1 through for this run").arg(m_refusedName),
                                [this] {
                                    if (const QString error = allowRefusedCertificate(); !error.isEmpty() && m_statusLine)
                                        m_statusLine->showNote(QStringLiteral("The certificate was not let through: %1").arg(error),
                                                               StatusWarnings::Concern::Tls);
                                });
}

void TlsControl::showStandingNote()
{
    if (!m_statusLine)
        return;
    m_statusLine->showNote(m_tls ? m_tls->standingNote() : QString(), StatusWarnings::Concern::Tls);
}

void TlsControl::addMenus(QLineEdit *listenPortBox, QLineEdit *serverPortBox)
{
    PortBoxMenu::addSection(listenPortBox, [this](QMenu *menu) { fillClientMenu(menu); });
    PortBoxMenu::addSection(serverPortBox, [this](QMenu *menu) { fillServerMenu(menu); });
}

void TlsControl::fillClientMenu(QMenu *menu)
{
    menu->addSection(QStringLiteral("Towards the client, from the next one"));
    auto *group = new QActionGroup(menu);
    const auto choice = [&](const QString &text, const char *name, TlsOptions::ClientSide side) {
        QAction *action = menu->addAction(text);
        action->setObjectName(QLatin1String(name));
        action->setCheckable(true);
        action->setChecked(m_options.clientSide == side);
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, side] {
            if (const QString error = setClientSide(side); !error.isEmpty() && m_statusLine)
                m_statusLine->showNote(QStringLiteral("TLS cannot be switched on: %1").arg(error), StatusWarnings::Concern::Tls);
        });
    };
    choice(QStringLiteral("Plain TCP"), "clientPlain", TlsOptions::ClientSide::Off);
    choice(QStringLiteral("TLS"), "clientTls", TlsOptions::ClientSide::On);
    choice(QStringLiteral("TLS, or plain TCP for a client that speaks it"), "clientTlsOrPlain", TlsOptions::ClientSide::Auto);
    QAction *exportCa = menu->addAction(QStringLiteral("Export CA certificate…"));
    exportCa->setObjectName(QStringLiteral("exportCaCertificate"));
    const tls::LocalAuthority::Opened authority = tls::LocalAuthority::openOrCreate(m_authorityFolder);
    if (authority.authority)
        exportCa->setToolTip(QStringLiteral("SHA-256 %1").arg(authority.authority->summary().sha256));
    connect(exportCa, &QAction::triggered, this, [this] {
        const QString file = QFileDialog::getSaveFileName(nullptr, QStringLiteral("Export CA certificate"),
                                                          QDir::home().filePath(QStringLiteral("tcp-passthrough-ca.pem")),
                                                          QStringLiteral("PEM certificates (*.pem *.crt)"));
        if (file.isEmpty())
            return;
        if (const QString error = exportAuthority(file); !error.isEmpty() && m_statusLine)
            m_statusLine->showNote(QStringLiteral("The CA certificate was not exported: %1").arg(error), StatusWarnings::Concern::Tls);
    });
}

void TlsControl::fillServerMenu(QMenu *menu)
{
    menu->addSection(QStringLiteral("Towards the server, from the next connect"));
    auto *group = new QActionGroup(menu);
    const auto choice = [&](const QString &text, const char *name, bool on, bool checked) {
        QAction *action = menu->addAction(text);
        action->setObjectName(QLatin1String(name));
        action->setCheckable(true);
        action->setChecked(m_options.serverSide == on && (!on || m_options.insecure != checked));
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, on, checked] { setServerSide(on, checked); });
    };
    choice(QStringLiteral("Plain TCP"), "serverPlain", false, true);
    choice(QStringLiteral("TLS, the server's certificate checked"), "serverTls", true, true);
    choice(QStringLiteral("TLS, the server's certificate NOT checked"), "serverTlsUnchecked", true, false);
    if (!m_refusedName.isEmpty() && m_options.serverSide && !m_options.insecure && !m_allowed.count(m_refusedName.toLower())) {
        QAction *allow = menu->addAction(QStringLiteral("Let the certificate of %1 through for this run").arg(m_refusedName));
        allow->setObjectName(QStringLiteral("allowRefusedCertificate"));
        connect(allow, &QAction::triggered, this, [this] { allowRefusedCertificate(); });
    }
}
