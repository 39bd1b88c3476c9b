// TLS on the window's sides with real peers: curl trusting the exported authority through a
// relay to python3's http.server, servers whose certificates fail their check, both sides at
// once with half-close, a client that speaks plain text to a TLS port, and a capture of the
// wire that tshark decrypts with the key log.
#include "RelayTls.h"
#include "StatusLine.h"
#include "WindowStart.h"
#include "session/Recording.h"
#include "session/SessionRecorder.h"
#include "support/HttpPeers.h"
#include "support/LoopbackCapture.h"
#include "support/WindowFixture.h"
#include "tls/LocalAuthority.h"
#include "tls/TlsContext.h"
#include "tls/TlsEngine.h"

#include <QApplication>
#include <QMenu>
#include <QRegularExpression>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QLabel>
#include <QToolButton>

namespace {

bool run(const QString &program, const QStringList &arguments, const QString &folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning() << program << arguments << process.readAllStandardError();
        return false;
    }
    return true;
}

// A certificate for localhost (or the names given): self-signed, or signed by a test
// authority (ca.crt).
bool makeServerCertificate(const QString &folder, bool selfSigned, const QString &names = QStringLiteral("DNS:localhost"))
{
    const QStringList key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    if (selfSigned)
        return run("openssl", QStringList{"req", "-x509"} + key + QStringList{"-keyout", "server.key", "-out", "server.crt", "-days", "30",
                   "-subj", "/CN=localhost", "-addext", "subjectAltName=" + names}, folder);
    QFile extensions(folder + "/server.ext");
    if (!extensions.open(QIODevice::WriteOnly))
        return false;
    extensions.write("subjectAltName=" + names.toLatin1() + "\nbasicConstraints=CA:FALSE\n");
    extensions.close();
    return run("openssl", QStringList{"req", "-x509"} + key + QStringList{"-keyout", "ca.key", "-out", "ca.crt", "-days", "30", "-subj",
               "/CN=Relay Test Authority"}, folder)
           && run("openssl", QStringList{"req"} + key + QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"}, folder)
           && run("openssl", {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                              "server.crt", "-days", "30", "-extfile", "server.ext"}, folder);
}

// `openssl s_server -www` with server.crt and server.key of folder, on a port the system
// chose: -www answers a GET with a page about the connection, then closes.
class OpensslServer
{
public:
    ~OpensslServer() { stop(); }
    // The port once it accepts; empty when it did not within 20 s (said() tells why).
    QString start(const QString &folder, const QStringList &more = {})
    {
        m_process.setWorkingDirectory(folder);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start("openssl", QStringList{"s_server", "-accept", "0", "-cert", "server.crt", "-key", "server.key", "-www"} + more);
        if (!QTest::qWaitFor([this] { return (m_said += m_process.readAll()).contains("ACCEPT"); }, 20000))
            return {};
        return QRegularExpression(QStringLiteral("ACCEPT .*:(\\d+)")).match(QString::fromLatin1(m_said)).captured(1);
    }
    const QByteArray &said() const { return m_said; }
    void stop()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
    QByteArray m_said;
};

// A python3 script as a server: it prints the port it listens on, then serves; it is given the
// folder of the test's certificates.
class PythonScriptServer
{
public:
    ~PythonScriptServer()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    QString port() const { return m_port; }

protected:
    bool run(const QString &script, const QString &folder)
    {
        m_process.start(QStringLiteral("python3"), {"-c", script, folder});
        if (!m_process.waitForReadyRead(20000))
            return false;
        m_port = QString::fromLatin1(m_process.readLine().trimmed());
        return !m_port.isEmpty();
    }

private:
    QProcess m_process;
    QString m_port;
};

// python3's ssl as the server: reads until the client's close_notify, then answers with what
// it read, upper-cased, and closes its side too: an answer that only a half-closed relay
// passes on.
class PythonTlsServer : public PythonScriptServer
{
public:
    bool start(const QString &folder)
    {
        const QString script = QStringLiteral(
            "import socket, ssl, sys\n"
            "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
            "context.load_cert_chain(sys.argv[1] + '/server.crt', sys.argv[1] + '/server.key')\n"
            "listener = socket.create_server(('127.0.0.1', 0))\n"
            "print(listener.getsockname()[1], flush=True)\n"
            "while True:\n"
            "    connection, _ = listener.accept()\n"
            "    try:\n"
            "        tls = context.wrap_socket(connection, server_side=True)\n"
            "        received = b''\n"
            "        while True:\n"
            "            data = tls.recv(65536)\n"
            "            if not data:\n"
            "                break\n"
            "            received += data\n"
            "        tls.sendall(b'answer after the close: ' + received.upper())\n"
            "        tls.unwrap()\n"
            "    except (ssl.SSLError, OSError):\n"
            "        pass\n"
            "    connection.close()\n");
        return run(script, folder);
    }
};

// python3's ssl as a server that answers every client with the server name it was asked for,
// and closes once the client says bye (or ends).
class ServerNameEcho : public PythonScriptServer
{
public:
    bool start(const QString &folder)
    {
        const QString script = QStringLiteral(
            "import socket, ssl, sys\n"
            "asked = [b'none']\n"
            "def note(sock, name, context):\n"
            "    asked[0] = (name or 'none').encode()\n"
            "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
            "context.load_cert_chain(sys.argv[1] + '/server.crt', sys.argv[1] + '/server.key')\n"
            "context.sni_callback = note\n"
            "listener = socket.create_server(('127.0.0.1', 0))\n"
            "print(listener.getsockname()[1], flush=True)\n"
            "while True:\n"
            "    connection, _ = listener.accept()\n"
            "    try:\n"
            "        tls = context.wrap_socket(connection, server_side=True)\n"
            "        tls.sendall(b'server name ' + asked[0] + b'\\n')\n"
            "        while True:\n"
            "            data = tls.recv(65536)\n"
            "            if not data or b'bye' in data:\n"
            "                break\n"
            "        tls.close()\n"
            "    except (ssl.SSLError, OSError):\n"
            "        pass\n"
            "    connection.close()\n");
        return run(script, folder);
    }
};

// A TLS client of our own engine over a real socket, so that the test can close its sending
// (close_notify) and still read.
class EngineClient : public QObject
{
public:
    EngineClient(std::shared_ptr<tls::ClientContext> context, const QString &name)
        : m_engine(tls::TlsEngine::forClient(std::move(context), name, {}, false))
    {
        connect(&socket, &QTcpSocket::readyRead, this, [this] { take(m_engine->fromPeer(socket.readAll())); });
        connect(&socket, &QTcpSocket::connected, this, [this] { take(m_engine->start()); });
    }
    void take(const tls::TlsEngine::Output &out)
    {
        if (!out.toPeer.isEmpty())
            socket.write(out.toPeer);
        received += out.plaintext;
        established |= out.established;
        peerClosed |= out.peerClosed;
        if (!out.failureText.isEmpty())
            failure = out.failureText;
    }
    tls::TlsEngine &engine() { return *m_engine; }

    QTcpSocket socket;
    QByteArray received;
    bool established = false;
    bool peerClosed = false;
    QString failure;

private:
    std::unique_ptr<tls::TlsEngine> m_engine;
};

bool recordedEvent(const WindowFixture &fixture, session::EventKind kind, const QString &contains)
{
    for (const session::EventRecord &event : fixture.window->recorder().events()) {
        if (event.kind == kind && event.text.contains(contains))
            return true;
    }
    return false;
}

QStringList eventTexts(const WindowFixture &fixture)
{
    QStringList texts;
    for (const session::EventRecord &event : fixture.window->recorder().events())
        texts << event.text;
    return texts;
}

} // namespace

class tst_TlsRelay : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void clientSideCarriesPlaintextToAPlainServer();
    void serverCertificateThatFailsIsSaidOrAllowed_data();
    void serverCertificateThatFailsIsSaidOrAllowed();
    void bothSidesCarryPlaintextAndHalfClose();
    void plainClientOnATlsPort_data();
    void plainClientOnATlsPort();
    void keyLogDecryptsACaptureOfTheWire();
    void opensslClientAndServerOnEitherSide();
    void portBoxMenusSwitchTlsAndLetACertificateThrough();
    void clientGetsTheProtocolTheServerChose_data();
    void clientGetsTheProtocolTheServerChose();
    void statusLineLinkLetsARefusedCertificateThrough();
    void clientWhoseHandshakeFailsAfterItsHelloIsClosedWithTheReason();
    void eachClientsServerNameGoesToItsOwnServer();

private:
    // TLS on the fixture's sides as options say; trust, when given, stands in for the system's
    // trust store.
    RelayTls::Made putTls(const WindowFixture &fixture, const TlsOptions &options, const QString &trust = QString())
    {
        if (!trust.isEmpty())
            qputenv("SSL_CERT_FILE", QFile::encodeName(trust));
        RelayTls::Made made = RelayTls::make(options, m_config.path());
        if (!trust.isEmpty())
            qunsetenv("SSL_CERT_FILE");
        if (made.tls)
            made.tls->attachTo(fixture.sckClient(), fixture.sckConnectToServer());
        return made;
    }

    QTemporaryDir m_config;
};

void tst_TlsRelay::init()
{
    QVERIFY(m_config.isValid());
}

void tst_TlsRelay::clientSideCarriesPlaintextToAPlainServer()
{
    QTemporaryDir files;
    QVERIFY(writeFile(files.filePath("index.txt"), "hello over tls\n"));
    HttpServerProcess http;
    QVERIFY(http.start(files.path()));

    WindowFixture fixture;
    TlsOptions options;
    options.clientSide = TlsOptions::ClientSide::On;
    const RelayTls::Made made = putTls(fixture, options);
    QVERIFY2(made.tls, qPrintable(made.error));
    const QString caFile = files.filePath("ca.pem");
    QCOMPARE(RelayTls::exportAuthority(m_config.path(), caFile), QString());
    const quint16 port = fixture.relayInLinkMode(http.portText());

    QProcess curl;
    curl.start("curl", {"-sS", "--cacert", caFile, "--resolve", QStringLiteral("example.test:%1:127.0.0.1").arg(port),
                        QStringLiteral("https://example.test:%1/index.txt").arg(port)});
    QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 30000);
    QVERIFY2(curl.exitCode() == 0, curl.readAllStandardError().constData());
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("hello over tls\n"));
    QVERIFY(fixture.box("txtClientReturn")->text().startsWith("GET /index.txt HTTP/1.1\r\nHost: example.test:"));
    QVERIFY(fixture.box("txtServerReturn")->text().endsWith("hello over tls\n"));
    QVERIFY2(recordedEvent(fixture, session::EventKind::TlsEstablished, "server name example.test"),
             qPrintable(eventTexts(fixture).join('\n')));
    QVERIFY(recordedEvent(fixture, session::EventKind::TlsEstablished, "certificate shown: subject CN=example.test"));
}

void tst_TlsRelay::serverCertificateThatFailsIsSaidOrAllowed_data()
{
    QTest::addColumn<bool>("insecure");
    QTest::newRow("checked") << false;
    QTest::newRow("allowed with --tls-insecure") << true;
}

void tst_TlsRelay::serverCertificateThatFailsIsSaidOrAllowed()
{
    QFETCH(bool, insecure);
    QTemporaryDir files;
    QVERIFY(makeServerCertificate(files.path(), true));
    PythonTlsServer server;
    QVERIFY(server.start(files.path()));

    WindowFixture fixture;
    TlsOptions options;
    options.serverSide = true;
    options.insecure = insecure;
    const RelayTls::Made made = putTls(fixture, options);
    QVERIFY2(made.tls, qPrintable(made.error));
    fixture.pointAtServer(server.port(), "localhost");
    fixture.click("cmdConnectToServer");
    if (!insecure) {
        QTRY_COMPARE_WITH_TIMEOUT(fixture.sckConnectToServer()->State(), int(sckError), 20000);
        QVERIFY2(recordedEvent(fixture, session::EventKind::ConnectFailed, "the server's certificate is not accepted: self-signed (CN=localhost)"),
                 qPrintable(eventTexts(fixture).join('\n')));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(fixture.sckConnectToServer()->State(), int(sckConnected), 20000);
        QVERIFY(recordedEvent(fixture, session::EventKind::TlsEstablished, "NOT VERIFIED, allowed for this run: self-signed"));
        QVERIFY(made.tls->standingNote().contains("NOT checked"));
    }
}

void tst_TlsRelay::bothSidesCarryPlaintextAndHalfClose()
{
    QTemporaryDir files;
    QVERIFY(makeServerCertificate(files.path(), false));
    PythonTlsServer server;
    QVERIFY(server.start(files.path()));
    WindowFixture fixture;
    TlsOptions options;
    options.clientSide = TlsOptions::ClientSide::On;
    options.serverSide = true;
    // The server's authority stands in for the system's trust store.
    const RelayTls::Made made = putTls(fixture, options, files.filePath("ca.crt"));
    QVERIFY2(made.tls, qPrintable(made.error));
    const quint16 port = fixture.relayInLinkMode(server.port(), "127.0.0.1");

    auto authority = tls::LocalAuthority::openOrCreate(m_config.path()).authority;
    QVERIFY(authority);
    QVERIFY(writeFile(files.filePath("relay-ca.crt"), authority->certificatePem()));
    QString error;
    auto context = tls::ClientContext::make(files.filePath("relay-ca.crt"), nullptr, &error);
    QVERIFY2(context, qPrintable(error));
    // The client asks for localhost, and the relay asks the server for the same name: the
    // server's certificate is for localhost, not for the address typed in the window.
    EngineClient client(context, QStringLiteral("localhost"));
    client.socket.connectToHost(QHostAddress::LocalHost, port);
    QTRY_VERIFY_WITH_TIMEOUT(client.established || !client.failure.isEmpty(), 20000);
    QVERIFY2(client.failure.isEmpty(), qPrintable(client.failure));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.sckConnectToServer()->State(), int(sckConnected), 20000);
    client.take(client.engine().send("half of a conversation"));
    client.take(client.engine().close());
    QTRY_VERIFY_WITH_TIMEOUT(client.peerClosed, 20000);
    QCOMPARE(client.received, QByteArray("answer after the close: HALF OF A CONVERSATION"));
    QCOMPARE(fixture.box("txtClientReturn")->text(), QByteArray("half of a conversation"));
    QCOMPARE(fixture.box("txtServerReturn")->text(), QByteArray("answer after the close: HALF OF A CONVERSATION"));
    QVERIFY2(recordedEvent(fixture, session::EventKind::TlsEstablished, "server's certificate: subject CN=localhost"),
             qPrintable(eventTexts(fixture).join('\n')));
}

void tst_TlsRelay::plainClientOnATlsPort_data()
{
    QTest::addColumn<bool>("automatic");
    QTest::newRow("on: refused") << false;
    QTest::newRow("auto: relayed as plain") << true;
}

void tst_TlsRelay::plainClientOnATlsPort()
{
    QFETCH(bool, automatic);
    QTemporaryDir files;
    QVERIFY(writeFile(files.filePath("index.txt"), "plain answer\n"));
    HttpServerProcess http;
    QVERIFY(http.start(files.path()));
    WindowFixture fixture;
    TlsOptions options;
    options.clientSide = automatic ? TlsOptions::ClientSide::Auto : TlsOptions::ClientSide::On;
    const RelayTls::Made made = putTls(fixture, options);
    QVERIFY2(made.tls, qPrintable(made.error));
    const quint16 port = fixture.relayInLinkMode(http.portText());

    QProcess curl;
    curl.start("curl", {"-sS", QStringLiteral("http://127.0.0.1:%1/index.txt").arg(port)});
    QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 30000);
    if (automatic) {
        QCOMPARE(curl.exitCode(), 0);
        QCOMPARE(curl.readAllStandardOutput(), QByteArray("plain answer\n"));
        QVERIFY(recordedEvent(fixture, session::EventKind::TlsEstablished, "no TLS: the client spoke plain TCP"));
    } else {
        QVERIFY(curl.exitCode() != 0);
        QVERIFY2(recordedEvent(fixture, session::EventKind::TlsFailed, "sent plain text, not a TLS handshake"),
                 qPrintable(eventTexts(fixture).join('\n')));
        QVERIFY(recordedEvent(fixture, session::EventKind::TlsFailed, "Client 127.0.0.1 "));
        QCOMPARE(fixture.box("txtClientReturn")->text(), QByteArray());
    }
}

void tst_TlsRelay::keyLogDecryptsACaptureOfTheWire()
{
    if (!LoopbackCapture::available() || QStandardPaths::findExecutable("tshark").isEmpty())
        QSKIP("dumpcap and tshark are needed");
    QTemporaryDir files;
    QVERIFY(writeFile(files.filePath("secret.txt"), "what only the key log shows\n"));
    HttpServerProcess http;
    QVERIFY(http.start(files.path()));
    WindowFixture fixture;
    TlsOptions options;
    options.clientSide = TlsOptions::ClientSide::On;
    options.keyLogFile = files.filePath("keys.log");
    const RelayTls::Made made = putTls(fixture, options);
    QVERIFY2(made.tls, qPrintable(made.error));
    const quint16 port = fixture.relayInLinkMode(http.portText());
    QCOMPARE(RelayTls::exportAuthority(m_config.path(), files.filePath("ca.pem")), QString());

    LoopbackCapture capture;
    if (!capture.start(QStringLiteral("tcp port %1").arg(port)))
        QSKIP("dumpcap cannot capture on lo here");

    QProcess curl;
    curl.start("curl", {"-sS", "--cacert", files.filePath("ca.pem"), QStringLiteral("https://127.0.0.1:%1/secret.txt").arg(port)});
    QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 30000);
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("what only the key log shows\n"));
    QTRY_VERIFY_WITH_TIMEOUT(fixture.sckClient()->State() != sckConnected, 20000);
    const QString wire = files.filePath("wire.pcapng");
    QVERIFY(capture.finish(wire, QStringLiteral("tcp.port==%1").arg(port)));

    QProcess plain;
    plain.start("tshark", {"-r", wire, "-d", "tcp.port==" + QString::number(port) + ",tls", "-Y", "http"});
    QVERIFY(plain.waitForFinished(60000));
    QVERIFY(!plain.readAllStandardOutput().contains("GET /secret.txt"));
    QProcess decrypted;
    // The relay's port is no port tshark knows for TLS: it is told.
    const QString portText = QString::number(port);
    decrypted.start("tshark", {"-r", wire, "-o", "tls.keylog_file:" + files.filePath("keys.log"), "-d", "tcp.port==" + portText + ",tls",
                               "-d", "tls.port==" + portText + ",http", "-Y", "http", "-T", "fields", "-e", "http.request.uri",
                               "-e", "http.file_data"});
    QVERIFY(decrypted.waitForFinished(60000));
    const QByteArray fields = decrypted.readAllStandardOutput();
    QVERIFY2(fields.contains("/secret.txt"), fields.constData());
    QVERIFY2(fields.contains("what only the key log shows"), fields.constData());
}

void tst_TlsRelay::opensslClientAndServerOnEitherSide()
{
    QTemporaryDir files;
    QVERIFY(makeServerCertificate(files.path(), false));
    OpensslServer server;
    const QString serverPort = server.start(files.path());
    QVERIFY2(!serverPort.isEmpty(), server.said().constData());

    WindowFixture fixture;
    TlsOptions options;
    options.clientSide = TlsOptions::ClientSide::On;
    options.serverSide = true;
    // The server's authority stands in for the system's trust store.
    const RelayTls::Made made = putTls(fixture, options, files.filePath("ca.crt"));
    QVERIFY2(made.tls, qPrintable(made.error));
    const quint16 port = fixture.relayInLinkMode(serverPort, "127.0.0.1");
    QCOMPARE(RelayTls::exportAuthority(m_config.path(), files.filePath("relay-ca.pem")), QString());

    QProcess client;
    client.setWorkingDirectory(files.path());
    client.start("openssl", {"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(port), "-servername", "localhost",
                             "-CAfile", "relay-ca.pem", "-verify_return_error", "-quiet"});
    QVERIFY(client.waitForStarted(20000));
    client.write("GET / HTTP/1.0\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QProcess::NotRunning, 30000);
    const QByteArray page = client.readAllStandardOutput();
    QVERIFY2(page.startsWith("HTTP/1.0 200 ok"), (page + client.readAllStandardError()).constData());
    QCOMPARE(client.exitCode(), 0);
    // The relay saw the plaintext of both, and s_server saw the name the client asked for.
    QVERIFY(fixture.box("txtClientReturn")->text().startsWith("GET / HTTP/1.0\r\n"));
    QVERIFY(fixture.box("txtServerReturn")->text().startsWith("HTTP/1.0 200 ok"));
    QVERIFY2(recordedEvent(fixture, session::EventKind::TlsEstablished, "server name localhost"), qPrintable(eventTexts(fixture).join('\n')));
    QVERIFY(recordedEvent(fixture, session::EventKind::TlsEstablished, "server's certificate: subject CN=localhost"));
    server.stop();
}

void tst_TlsRelay::portBoxMenusSwitchTlsAndLetACertificateThrough()
{
    QTemporaryDir files;
    QVERIFY(makeServerCertificate(files.path(), true));
    PythonTlsServer server;
    QVERIFY(server.start(files.path()));
    WindowFixture fixture;
    QCOMPARE(WindowStart::startTls(*fixture.window, StartOptions(), m_config.path()), QString());

    // Opens a port box's menu and picks an entry, as a right click would.
    auto pick = [&](const char *box, const char *menuName, const char *entry) {
        QLineEdit *portBox = fixture.line(box);
        emit portBox->customContextMenuRequested(QPoint(2, 2));
        QMenu *menu = nullptr;
        for (QMenu *candidate : portBox->findChildren<QMenu *>(QLatin1String(menuName)))
            menu = candidate;
        if (!menu)
            return false;
        QAction *action = menu->findChild<QAction *>(QLatin1String(entry));
        if (action)
            action->trigger();
        menu->close();
        return action != nullptr;
    };
    QVERIFY(!pick("txtServerPort", "txtServerPortMenu", "allowRefusedCertificate")); // nothing refused yet
    QVERIFY(pick("txtServerPort", "txtServerPortMenu", "serverTls"));
    fixture.pointAtServer(server.port(), "localhost");
    fixture.click("cmdConnectToServer");
    QTRY_COMPARE_WITH_TIMEOUT(fixture.sckConnectToServer()->State(), int(sckError), 20000);
    auto *statusLine = fixture.control<StatusLine>("statusLine");
    QTRY_VERIFY(statusLine->noteText().contains("self-signed"));

    fixture.click("cmdConnectToServer"); // clears the failed attempt
    QVERIFY(pick("txtServerPort", "txtServerPortMenu", "allowRefusedCertificate"));
    QVERIFY2(statusLine->noteText().contains("the certificate of localhost is let through for this run"),
             qPrintable(statusLine->noteText()));
    fixture.click("cmdConnectToServer");
    QTRY_COMPARE_WITH_TIMEOUT(fixture.sckConnectToServer()->State(), int(sckConnected), 20000);
    QVERIFY(recordedEvent(fixture, session::EventKind::TlsEstablished, "NOT VERIFIED, allowed for this run: self-signed"));

    // The listen port's menu puts TLS on the client side from the next client.
    QVERIFY(pick("txtListenPort", "listenAddressMenu", "clientTls"));
    fixture.click("cmdConnectToServer");
    QTemporaryDir site;
    QVERIFY(writeFile(site.filePath("index.txt"), "switched on from the menu\n"));
    HttpServerProcess http;
    QVERIFY(http.start(site.path()));
    QVERIFY(pick("txtServerPort", "txtServerPortMenu", "serverPlain"));
    const quint16 port = fixture.relayInLinkMode(http.portText());
    QCOMPARE(RelayTls::exportAuthority(m_config.path(), files.filePath("ca.pem")), QString());
    QProcess curl;
    curl.start("curl", {"-sS", "--cacert", files.filePath("ca.pem"), QStringLiteral("https://127.0.0.1:%1/index.txt").arg(port)});
    QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 30000);
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("switched on from the menu\n"));
}

void tst_TlsRelay::clientGetsTheProtocolTheServerChose_data()
{
    QTest::addColumn<QString>("clientOffers");
    QTest::addColumn<QString>("serverKnows"); // empty: the server agrees on no protocol
    QTest::addColumn<QString>("agreed");      // empty: none
    QTest::newRow("the client's only one") << "h2" << "h2,http/1.1" << "h2";
    QTest::newRow("the one both know") << "h2,http/1.1" << "http/1.1" << "http/1.1";
    QTest::newRow("a server that picks none") << "h2,http/1.1" << "" << "";
    QTest::newRow("a client that offers none") << "" << "h2,http/1.1" << "";
}

void tst_TlsRelay::clientGetsTheProtocolTheServerChose()
{
    QFETCH(QString, clientOffers);
    QFETCH(QString, serverKnows);
    QFETCH(QString, agreed);
    QTemporaryDir files;
    QVERIFY(makeServerCertificate(files.path(), false));
    QStringList alpn;
    if (!serverKnows.isEmpty())
        alpn << "-alpn" << serverKnows;
    OpensslServer server;
    const QString serverPort = server.start(files.path(), alpn);
    QVERIFY2(!serverPort.isEmpty(), server.said().constData());

    WindowFixture fixture;
    TlsOptions options;
    options.clientSide = TlsOptions::ClientSide::On;
    options.serverSide = true;
    const RelayTls::Made made = putTls(fixture, options, files.filePath("ca.crt"));
    QVERIFY2(made.tls, qPrintable(made.error));
    const quint16 port = fixture.relayInLinkMode(serverPort, "127.0.0.1");
    QCOMPARE(RelayTls::exportAuthority(m_config.path(), files.filePath("relay-ca.pem")), QString());

    QProcess client;
    client.setWorkingDirectory(files.path());
    client.setProcessChannelMode(QProcess::MergedChannels);
    QStringList clientArguments{"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(port), "-servername", "localhost",
                                "-CAfile", "relay-ca.pem", "-verify_return_error", "-ign_eof"};
    if (!clientOffers.isEmpty())
        clientArguments << "-alpn" << clientOffers;
    client.start("openssl", clientArguments);
    QVERIFY(client.waitForStarted(20000));
    client.write("GET / HTTP/1.0\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QProcess::NotRunning, 30000);
    const QByteArray output = client.readAll();
    QCOMPARE(client.exitCode(), 0);
    QVERIFY2(output.contains("HTTP/1.0 200 ok"), output.constData());
    // What the client was told, and what both sides' handshake events say.
    const QByteArray told = agreed.isEmpty() ? QByteArray("No ALPN negotiated") : "ALPN protocol: " + agreed.toLatin1();
    QVERIFY2(output.contains(told), output.constData());
    int sidesAgreed = 0;
    int sidesWithAnyProtocol = 0;
    for (const session::EventRecord &event : fixture.window->recorder().events()) {
        if (event.kind != session::EventKind::TlsEstablished)
            continue;
        sidesWithAnyProtocol += event.text.contains("ALPN ");
        sidesAgreed += !agreed.isEmpty() && event.text.contains(QStringLiteral("ALPN %1;").arg(agreed));
    }
    QVERIFY2(sidesWithAnyProtocol == (agreed.isEmpty() ? 0 : 2), qPrintable(eventTexts(fixture).join('\n')));
    QCOMPARE(sidesAgreed, agreed.isEmpty() ? 0 : 2);
    server.stop();
}

void tst_TlsRelay::statusLineLinkLetsARefusedCertificateThrough()
{
    QTemporaryDir files;
    QVERIFY(makeServerCertificate(files.path(), true));
    OpensslServer server;
    const QString serverPort = server.start(files.path());
    QVERIFY2(!serverPort.isEmpty(), server.said().constData());

    WindowFixture fixture;
    StartOptions start;
    start.tls.serverSide = true;
    QCOMPARE(WindowStart::startTls(*fixture.window, start, m_config.path()), QString());
    auto *statusLine = fixture.control<StatusLine>("statusLine");
    auto *allow = statusLine->findChild<QToolButton *>("statusNoteAction");
    QVERIFY(!allow || !allow->isVisibleTo(statusLine)); // nothing refused yet

    fixture.pointAtServer(serverPort, "localhost");
    fixture.click("cmdConnectToServer");
    QTRY_COMPARE_WITH_TIMEOUT(fixture.sckConnectToServer()->State(), int(sckError), 20000);
    QTRY_VERIFY(statusLine->noteText().contains("self-signed"));
    QCOMPARE(statusLine->noteActionText(), QString("Allow for this run"));
    allow = statusLine->findChild<QToolButton *>("statusNoteAction");
    QVERIFY(allow);
    QCOMPARE(allow->accessibleName(), QString("Let the certificate of localhost through for this run"));
    // The link and the reason share the row: neither covers the other.
    QVERIFY(!allow->geometry().intersects(fixture.control<QLabel>("statusNote")->geometry()));

    QTest::mouseClick(allow, Qt::LeftButton);
    QVERIFY2(statusLine->noteText().contains("the certificate of localhost is let through for this run"),
             qPrintable(statusLine->noteText()));
    QCOMPARE(statusLine->noteActionText(), QString()); // offered once

    fixture.click("cmdConnectToServer"); // clears the failed attempt
    fixture.click("cmdConnectToServer");
    QTRY_COMPARE_WITH_TIMEOUT(fixture.sckConnectToServer()->State(), int(sckConnected), 20000);
    QVERIFY2(recordedEvent(fixture, session::EventKind::TlsEstablished, "NOT VERIFIED, allowed for this run: self-signed"),
             qPrintable(eventTexts(fixture).join('\n')));
    // While it applies, the warning row keeps saying so.
    QVERIFY2(statusLine->noteText().contains("the certificate of localhost is let through for this run"),
             qPrintable(statusLine->noteText()));
    QCOMPARE(statusLine->noteActionText(), QString());
    server.stop();
}

void tst_TlsRelay::clientWhoseHandshakeFailsAfterItsHelloIsClosedWithTheReason()
{
    QTemporaryDir files;
    QVERIFY(makeServerCertificate(files.path(), false));
    OpensslServer server;
    const QString serverPort = server.start(files.path(), {"-alpn", "h2"});
    QVERIFY2(!serverPort.isEmpty(), server.said().constData());

    WindowFixture fixture;
    TlsOptions options;
    options.clientSide = TlsOptions::ClientSide::On;
    options.serverSide = true;
    const RelayTls::Made made = putTls(fixture, options, files.filePath("ca.crt"));
    QVERIFY2(made.tls, qPrintable(made.error));
    const quint16 port = fixture.relayInLinkMode(serverPort, "127.0.0.1");

    // A real hello that offers a protocol, so that the relay asks the server first; then bytes
    // that are no TLS record where the client's Finished belongs.
    QString error;
    auto clientContext = tls::ClientContext::make(QString(), nullptr, &error);
    QVERIFY2(clientContext, qPrintable(error));
    auto hello = tls::TlsEngine::forClient(clientContext, QStringLiteral("localhost"), {"h2"}, true);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(10000));
    const quint16 clientPort = client.localPort();
    client.write(hello->start().toPeer);
    // The server was connected for it, and the relay answered the hello.
    QTRY_VERIFY_WITH_TIMEOUT(client.bytesAvailable() > 0, 20000);
    QCOMPARE(fixture.sckConnectToServer()->State(), int(sckConnected));
    QVERIFY(recordedEvent(fixture, session::EventKind::TlsEstablished, "ALPN h2;")); // the server side's
    client.write(QByteArray(64, 'x'));
    QTRY_VERIFY_WITH_TIMEOUT(recordedEvent(fixture, session::EventKind::TlsFailed, "the TLS handshake failed"), 20000);
    QVERIFY2(recordedEvent(fixture, session::EventKind::TlsFailed, QStringLiteral("Client 127.0.0.1 %1: the TLS handshake failed").arg(clientPort)),
             qPrintable(eventTexts(fixture).join('\n')));
    // The client is closed, the server opened for it too, and the window listens again.
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.sckClient()->State(), int(sckListening), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.sckConnectToServer()->State(), int(sckClosed), 20000);
    server.stop();
}

void tst_TlsRelay::eachClientsServerNameGoesToItsOwnServer()
{
    QTemporaryDir files;
    QVERIFY(makeServerCertificate(files.path(), false, QStringLiteral("DNS:a.test,DNS:b.test")));
    ServerNameEcho server;
    QVERIFY(server.start(files.path()));

    WindowFixture fixture;
    TlsOptions options;
    options.clientSide = TlsOptions::ClientSide::On;
    options.serverSide = true;
    const RelayTls::Made made = putTls(fixture, options, files.filePath("ca.crt"));
    QVERIFY2(made.tls, qPrintable(made.error));
    const quint16 port = fixture.relayInLinkMode(server.port(), "127.0.0.1");
    QCOMPARE(RelayTls::exportAuthority(m_config.path(), files.filePath("relay-ca.pem")), QString());

    // s_client stays while its input is open. The second client is one of our own engine, so
    // that the test knows when its connection waits at the relay's port.
    QProcess first;
    first.setWorkingDirectory(files.path());
    first.setProcessChannelMode(QProcess::MergedChannels);
    const auto stopFirst = qScopeGuard([&] {
        first.kill();
        first.waitForFinished(5000);
    });
    first.start("openssl", {"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(port), "-servername", "a.test",
                            "-CAfile", "relay-ca.pem", "-verify_return_error"});
    QByteArray firstSaw;
    QTRY_VERIFY2_WITH_TIMEOUT((firstSaw += first.readAll()).contains("server name "), firstSaw.constData(), 20000);
    QString error;
    auto trustingTheRelay = tls::ClientContext::make(files.filePath("relay-ca.pem"), nullptr, &error);
    QVERIFY2(trustingTheRelay, qPrintable(error));
    EngineClient second(trustingTheRelay, QStringLiteral("b.test"));
    second.socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(second.socket.waitForConnected(10000));
    QTRY_VERIFY2_WITH_TIMEOUT((firstSaw += first.readAll()).contains("server name "), firstSaw.constData(), 20000);
    QVERIFY2(firstSaw.contains("server name a.test\n"), firstSaw.constData());
    QVERIFY(!second.established); // its turn comes when the first leaves

    // The server ends the first client's connection, and the window listens again.
    first.write("bye\n");
    QTRY_VERIFY2_WITH_TIMEOUT(second.received.contains("\n") || !second.failure.isEmpty(), qPrintable(eventTexts(fixture).join('\n')), 20000);
    QVERIFY2(second.failure.isEmpty(), qPrintable(second.failure));
    const QByteArray secondSaw = second.received;
    QVERIFY2(secondSaw.contains("server name b.test\n"), secondSaw.constData());
    // Both sides' handshake events of each client name that client's own server name.
    int firstNamed = 0;
    int secondNamed = 0;
    for (const session::EventRecord &event : fixture.window->recorder().events()) {
        if (event.kind != session::EventKind::TlsEstablished)
            continue;
        firstNamed += event.text.contains("server name a.test");
        secondNamed += event.text.contains("server name b.test");
    }
    QVERIFY2(firstNamed == 2 && secondNamed == 2, qPrintable(eventTexts(fixture).join('\n')));
    second.take(second.engine().send("bye"));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.sckClient()->State(), int(sckListening), 20000);
}

QTEST_MAIN(tst_TlsRelay)
#include "tst_tlsrelay.moc"
