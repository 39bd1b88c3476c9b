#pragma once

// Builds the real window headless, with its log folder in a temporary directory, and finds its
// controls by name.
#include "ApplicationSetup.h"
#include "runtime/Controls.h"
#include "net/SocketEndpoint.h"
#include "text/TextBoxModel.h"
#include "textview/TextBoxView.h"
#include "frmTCPPassThrough.h"
#include "support/LoopbackPeers.h"
#include "support/TestRuntime.h"

#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class WindowFixture
{
public:
    // The boxes keep their files in a private folder under boxStorageParent, the system's
    // temporary folder unless it is given.
    explicit WindowFixture(const QString &boxStorageParent = QString())
    {
        auto runtime = std::make_unique<TestRuntime>(logDir.path());
        runtime->setBoxStorageParent(boxStorageParent);
        m_runtime = runtime.get();
        window = std::make_unique<frmTCPPassThrough>(std::move(runtime));
    }

    template<typename T = QWidget>
    T *control(const char *name) const
    {
        T *found = window->findChild<T *>(QLatin1String(name));
        if (!found)
            qFatal("no control %s", name);
        return found;
    }
    CommandButton *button(const char *name) const { return control<CommandButton>(name); }
    QLineEdit *line(const char *name) const { return control<QLineEdit>(name); }
    TextBoxModel *box(const char *name) const { return control<TextBoxView>(name)->model(); }
    SocketEndpoint *socket(const char *name) const { return control<SocketEndpoint>(name); }
    SocketEndpoint *sckClient() const { return socket("sckClient"); }
    SocketEndpoint *sckConnectToServer() const { return socket("sckConnectToServer"); }
    TestRuntime &runtime() const { return *m_runtime; }
    // A left click on a button, as the user makes it.
    void click(const char *name) const { QTest::mouseClick(button(name), Qt::LeftButton); }

    // Listens on a port typed into the box, as a user does: the window listens on it again when
    // its client leaves, and holds it meanwhile, which it does only for a port it was told (not
    // for port 0). The port is reserved until the click.
    quint16 listenOnFreePort() const
    {
        return listenOnReservedPort([this](quint16 port) {
            line("txtListenPort")->setText(QString::number(port));
            QTest::mouseClick(button("cmdListen"), Qt::LeftButton);
            return sckClient()->State() == sckListening;
        });
    }
    void pointAtServer(const QString &port, const QString &host = QStringLiteral("127.0.0.1")) const
    {
        line("txtServerAddress")->setText(host);
        line("txtServerPort")->setText(port);
    }
    // Points at the server, turns link mode on and listens: a relay waiting for its client.
    quint16 relayInLinkMode(const QString &serverPort, const QString &host = QStringLiteral("127.0.0.1")) const
    {
        pointAtServer(serverPort, host);
        QTest::mouseClick(button("cmdLink"), Qt::LeftButton);
        return listenOnFreePort();
    }

    QTemporaryDir logDir;
    std::unique_ptr<frmTCPPassThrough> window;

private:
    TestRuntime *m_runtime = nullptr;
};
