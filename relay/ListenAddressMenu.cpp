#include "ListenAddressMenu.h"

#include "PortBoxMenu.h"
#include "net/SocketEndpoint.h"

#include <QActionGroup>
#include <QLineEdit>
#include <QMenu>
#include <QNetworkInterface>

namespace ListenAddressMenu {

namespace {

void addChoice(QMenu *menu, QActionGroup *group, SocketEndpoint *endpoint, const QString &text, const QString &name,
               const QHostAddress &address)
{
    QAction *action = menu->addAction(text);
    action->setObjectName(name);
    action->setCheckable(true);
    action->setChecked(endpoint->listenAddress() == address);
    group->addAction(action);
    QObject::connect(action, &QAction::triggered, endpoint, [endpoint, address] { endpoint->setListenAddress(address); });
}

// The machine's own addresses, loopback left out (it has its own entry) and IPv6 link-local
// ones too, which need an interface named with them.
QList<QHostAddress> ownAddresses()
{
    QList<QHostAddress> addresses;
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.isLoopback() || address.isLinkLocal())
            continue;
        addresses << address;
    }
    return addresses;
}

} // namespace

void attach(QLineEdit *portBox, SocketEndpoint *endpoint)
{
    PortBoxMenu::addSection(portBox, [endpoint](QMenu *menu) {
        menu->addSection(QStringLiteral("Address, from the next Listen"));
        auto *group = new QActionGroup(menu);
        addChoice(menu, group, endpoint, QStringLiteral("Listen on all addresses"), QStringLiteral("listenOnAllAddresses"),
                  QHostAddress(QHostAddress::Any));
        addChoice(menu, group, endpoint, QStringLiteral("Listen on loopback only (127.0.0.1)"),
                  QStringLiteral("listenOnLoopback"), QHostAddress(QHostAddress::LocalHost));
        QList<QHostAddress> addresses = ownAddresses();
        // A choice made on the command line stays offered even if no interface has it now.
        const QHostAddress chosen = endpoint->listenAddress();
        if (chosen != QHostAddress(QHostAddress::Any) && chosen != QHostAddress(QHostAddress::LocalHost)
            && !addresses.contains(chosen))
            addresses << chosen;
        for (const QHostAddress &address : addresses)
            addChoice(menu, group, endpoint, QStringLiteral("Listen on %1 only").arg(address.toString()),
                      QStringLiteral("listenOn ") + address.toString(), address);
    }, "listenAddressMenu");
}

} // namespace ListenAddressMenu
