// TLS without the window: the local authority and its files, handshakes between two engines,
// the words for every kind of server certificate that fails its check, and real peers (curl,
// python3's ssl) talking to an engine over loopback sockets.
#include "tls/KeyLogFile.h"
#include "tls/LocalAuthority.h"
#include "tls/TlsContext.h"
#include "tls/TlsEngine.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/pem.h>

#include <sys/stat.h>
#include <thread>

using namespace tls;

namespace {

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

// Moves ciphertext between two engines until neither has any left to give.
struct EnginePair
{
    EnginePair(TlsEngine *clientEngine, TlsEngine *serverEngine) : client(clientEngine), server(serverEngine) {}

    TlsEngine *client;
    TlsEngine *server;
    QByteArray clientReceived, serverReceived;
    bool clientEstablished = false, serverEstablished = false;
    bool clientSawClose = false, serverSawClose = false;
    QString clientFailure, serverFailure;

    void take(TlsEngine::Output out, bool fromClient)
    {
        QByteArray toOther = out.toPeer;
        (fromClient ? clientReceived : serverReceived).append(out.plaintext);
        (fromClient ? clientEstablished : serverEstablished) |= out.established;
        (fromClient ? clientSawClose : serverSawClose) |= out.peerClosed;
        if (out.failure != TlsEngine::Failure::None)
            (fromClient ? clientFailure : serverFailure) = out.failureText;
        if (!toOther.isEmpty())
            take((fromClient ? server : client)->fromPeer(toOther), !fromClient);
    }
};

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

QByteArray pemOf(const X509 *certificate, EVP_PKEY *key = nullptr)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (key)
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    if (certificate)
        PEM_write_bio_X509(bio.get(), const_cast<X509 *>(certificate));
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(length));
}

bool runOpenSsl(const QStringList &arguments, const QString &folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        qWarning() << "openssl" << arguments << process.readAllStandardError();
        return false;
    }
    return true;
}

// A test CA, and a server certificate it signs, made with the openssl tool.
bool makeCertificates(const QString &folder, const QString &prefix, const QString &subjectName, const QString &altName,
                      bool selfSigned)
{
    const QString key = prefix + QStringLiteral(".key"), cert = prefix + QStringLiteral(".crt");
    if (selfSigned) {
        return runOpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                           key, "-out", cert, "-days", "30", "-subj", "/CN=" + subjectName, "-addext",
                           "subjectAltName=DNS:" + altName},
                          folder);
    }
    const QString ca = prefix + QStringLiteral("-ca");
    QFile extensions(folder + QStringLiteral("/") + prefix + QStringLiteral(".ext"));
    if (!extensions.open(QIODevice::WriteOnly))
        return false;
    extensions.write(QStringLiteral("subjectAltName=DNS:%1\nbasicConstraints=CA:FALSE\n").arg(altName).toLatin1());
    extensions.close();
    return runOpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                       ca + ".key", "-out", ca + ".crt", "-days", "30", "-subj", "/CN=Test Authority " + prefix},
                      folder)
           && runOpenSsl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                          "-out", prefix + ".csr", "-subj", "/CN=" + subjectName},
                         folder)
           && runOpenSsl({"x509", "-req", "-in", prefix + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
                          "-CAcreateserial", "-out", cert, "-days", "30", "-extfile", prefix + ".ext"},
                         folder);
}

// An engine behind a real loopback socket: what the socket brings goes into the engine, and
// what the engine has for the peer goes out on the socket.
class EngineOnSocket : public QObject
{
public:
    EngineOnSocket(QTcpSocket *socket, std::unique_ptr<TlsEngine> engine) : m_socket(socket), m_engine(std::move(engine))
    {
        connect(socket, &QTcpSocket::readyRead, this, [this] { take(m_engine->fromPeer(m_socket->readAll())); });
    }
    void take(const TlsEngine::Output &out)
    {
        if (!out.toPeer.isEmpty())
            m_socket->write(out.toPeer);
        received.append(out.plaintext);
        established |= out.established;
        peerClosed |= out.peerClosed;
        if (out.failure != TlsEngine::Failure::None)
            failure = out.failureText;
    }
    TlsEngine &engine() { return *m_engine; }

    QByteArray received;
    bool established = false;
    bool peerClosed = false;
    QString failure;

private:
    QTcpSocket *m_socket;
    std::unique_ptr<TlsEngine> m_engine;
};

} // namespace

class tst_TlsEngine : public QObject
{
    Q_OBJECT

private slots:
    void authorityIsMadePrivateAndReloaded();
    void authorityRefusesAFileItCannotTrust_data();
    void authorityRefusesAFileItCannotTrust();
    void authorityMadeByManyAtOnceIsOne();
    void handshakeCarriesEveryByteAndTheClientsHello();
    void ciphertextInAnyPiecesGivesThePlaintextInBuffersOfItsSize_data();
    void ciphertextInAnyPiecesGivesThePlaintextInBuffersOfItsSize();
    void serverCertificateFailuresAreSaid_data();
    void serverCertificateFailuresAreSaid();
    void plainTextIsToldApartFromAHandshake();
    void curlTrustsTheExportedAuthority();
    void clientEngineTalksToPythonsSslServer();
};

void tst_TlsEngine::authorityIsMadePrivateAndReloaded()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("config/tcp-passthrough"));
    const LocalAuthority::Opened first = LocalAuthority::openOrCreate(folder);
    QVERIFY2(first.authority, qPrintable(first.error));
    QVERIFY(first.created);
    struct stat info{};
    QCOMPARE(::stat(QFile::encodeName(folder + QStringLiteral("/local-ca.pem")).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0600u);
    QVERIFY(QDir(folder).entryList(QDir::Files | QDir::Hidden).size() == 1); // no temporary file left

    const LocalAuthority::Opened again = LocalAuthority::openOrCreate(folder);
    QVERIFY2(again.authority, qPrintable(again.error));
    QVERIFY(!again.created);
    QCOMPARE(again.authority->summary().sha256, first.authority->summary().sha256);
    QCOMPARE(first.authority->summary().sha256.size(), 32 * 3 - 1);

    const QString exported = dir.filePath(QStringLiteral("ca.crt"));
    QCOMPARE(first.authority->exportCertificate(exported), QString());
    QFile file(exported);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray pem = file.readAll();
    QVERIFY(pem.contains("BEGIN CERTIFICATE"));
    QVERIFY(!pem.contains("PRIVATE KEY"));

    // A leaf for a name verifies against the authority and carries the name.
    auto leaf = first.authority->identityFor(QStringLiteral("Example.Test"));
    QVERIFY(leaf);
    QCOMPARE(CertificateSummary::of(leaf->certificate.get()).names, QStringList{QStringLiteral("example.test")});
    QCOMPARE(first.authority->identityFor(QStringLiteral("example.test")), leaf); // cached per name
    QVERIFY(!first.authority->identityFor(QStringLiteral("evil.test,DNS:other.test")));
    auto ip = first.authority->identityFor(QStringLiteral("127.0.0.1"));
    QVERIFY(ip);
    QCOMPARE(CertificateSummary::of(ip->certificate.get()).names, QStringList{QStringLiteral("127.0.0.1")});
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, const_cast<X509 *>(first.authority->certificate()));
    X509_STORE_CTX *context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, leaf->certificate.get(), nullptr);
    const int verified = X509_verify_cert(context);
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    QCOMPARE(verified, 1);
}

void tst_TlsEngine::authorityRefusesAFileItCannotTrust_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("said");
    QTest::newRow("readable by others") << "mode0644" << "chmod 600";
    QTest::newRow("a symbolic link") << "symlink" << "cannot read";
    QTest::newRow("not a key and certificate") << "garbage" << "does not hold";
}

void tst_TlsEngine::authorityRefusesAFileItCannotTrust()
{
    QFETCH(QString, kind);
    QFETCH(QString, said);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("ca"));
    QVERIFY(LocalAuthority::openOrCreate(folder).authority);
    const QString path = folder + QStringLiteral("/local-ca.pem");
    if (kind == QLatin1String("mode0644")) {
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
    } else if (kind == QLatin1String("symlink")) {
        const QString elsewhere = dir.filePath(QStringLiteral("elsewhere.pem"));
        QVERIFY(QFile::rename(path, elsewhere));
        QVERIFY(QFile::link(elsewhere, path));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("not a certificate\n");
    }
    const LocalAuthority::Opened opened = LocalAuthority::openOrCreate(folder);
    QVERIFY(!opened.authority);
    QVERIFY2(opened.error.contains(said), qPrintable(opened.error));
    QVERIFY(opened.error.contains(path));
}

void tst_TlsEngine::authorityMadeByManyAtOnceIsOne()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("ca"));
    constexpr int kStarts = 6;
    QString fingerprints[kStarts];
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
        starts.emplace_back([&, i] {
            const LocalAuthority::Opened opened = LocalAuthority::openOrCreate(folder);
            if (opened.authority)
                fingerprints[i] = opened.authority->summary().sha256;
        });
    }
    for (std::thread &start : starts)
        start.join();
    for (const QString &fingerprint : fingerprints) {
        QVERIFY(!fingerprint.isEmpty());
        QCOMPARE(fingerprint, fingerprints[0]);
    }
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

void tst_TlsEngine::handshakeCarriesEveryByteAndTheClientsHello()
{
    QTemporaryDir dir;
    auto authority = LocalAuthority::openOrCreate(dir.filePath(QStringLiteral("ca"))).authority;
    QVERIFY(authority);
    const QString trust = writeFile(dir, QStringLiteral("ca.crt"), authority->certificatePem());
    const QString keyLogPath = dir.filePath(QStringLiteral("keys.log"));
    auto keyLog = KeyLogFile::open(keyLogPath).file;
    QVERIFY(keyLog);
    QString error;
    auto serverContext = ServerContext::make(std::make_shared<AuthorityIdentities>(authority),
                                             keyLog, &error);
    auto clientContext = ClientContext::make(trust, keyLog, &error);
    QVERIFY2(serverContext && clientContext, qPrintable(error));

    auto server = TlsEngine::forServer(serverContext, true);
    auto client = TlsEngine::forClient(clientContext, QStringLiteral("example.test"), {"h2", "http/1.1"}, false);
    EnginePair pair(client.get(), server.get());
    TlsEngine::Output hello = client->start();
    TlsEngine::Output answer = server->fromPeer(hello.toPeer);
    QVERIFY(answer.helloArrived);
    QVERIFY(answer.toPeer.isEmpty()); // nothing is answered before the relay decides
    QCOMPARE(server->hello().serverName, QStringLiteral("example.test"));
    QCOMPARE(server->hello().alpn, (QList<QByteArray>{"h2", "http/1.1"}));
    pair.take(server->resumeAfterHello("http/1.1"), false);
    QVERIFY2(pair.clientEstablished && pair.serverEstablished, qPrintable(pair.clientFailure + pair.serverFailure));

    const HandshakeInfo clientInfo = client->info();
    QCOMPARE(clientInfo.version, QStringLiteral("TLSv1.3"));
    QCOMPARE(clientInfo.alpn, QByteArray("http/1.1"));
    QVERIFY(clientInfo.peerCertificate);
    QCOMPARE(clientInfo.peerCertificate->names, QStringList{QStringLiteral("example.test")});
    QVERIFY(clientInfo.peerCertificate->issuer.contains(QStringLiteral("tcp-passthrough")));
    QVERIFY(clientInfo.acceptedDespite.isEmpty());
    QCOMPARE(server->info().serverName, QStringLiteral("example.test"));
    QVERIFY(server->info().ownCertificate);
    QVERIFY(clientInfo.inWords().contains(QStringLiteral("ALPN http/1.1")));

    const QByteArray up = randomBytes(1 << 20, 1), down = randomBytes(3 << 18, 2);
    for (qsizetype at = 0; at < up.size(); at += 100000)
        pair.take(client->send(QByteArrayView(up).sliced(at, qMin<qsizetype>(100000, up.size() - at))), true);
    pair.take(server->send(down), false);
    QCOMPARE(pair.serverReceived.size(), up.size());
    QVERIFY(pair.serverReceived == up);
    QVERIFY(pair.clientReceived == down);

    pair.take(client->close(), true);
    QVERIFY(pair.serverSawClose);
    QVERIFY(!pair.clientSawClose);
    pair.take(server->send("after the client's close"), false); // the other direction still flows
    QVERIFY(pair.clientReceived.endsWith("after the client's close"));
    pair.take(server->close(), false);
    QVERIFY(pair.clientSawClose);

    QFile log(keyLogPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray lines = log.readAll();
    // Both ends of one handshake log the same secrets: each line appears twice.
    QVERIFY(lines.contains("CLIENT_HANDSHAKE_TRAFFIC_SECRET "));
    QVERIFY(lines.contains("SERVER_TRAFFIC_SECRET_0 "));
    struct stat info{};
    QCOMPARE(::stat(QFile::encodeName(keyLogPath).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0600u);
}

void tst_TlsEngine::ciphertextInAnyPiecesGivesThePlaintextInBuffersOfItsSize_data()
{
    QTest::addColumn<int>("messageBytes");
    QTest::addColumn<int>("pieceBytes"); // how the wire cuts the ciphertext
    QTest::newRow("64 bytes whole") << 64 << (1 << 20);
    QTest::newRow("64 bytes a byte at a time") << 64 << 1;
    QTest::newRow("one full record in 7-byte pieces") << 16384 << 7;
    QTest::newRow("a record and a byte, in pieces across records") << 16385 << 4093;
    QTest::newRow("many records whole") << 300000 << (1 << 20);
}

void tst_TlsEngine::ciphertextInAnyPiecesGivesThePlaintextInBuffersOfItsSize()
{
    QFETCH(int, messageBytes);
    QFETCH(int, pieceBytes);
    QTemporaryDir dir;
    auto authority = LocalAuthority::openOrCreate(dir.filePath(QStringLiteral("ca"))).authority;
    QVERIFY(authority);
    QString error;
    auto serverContext = ServerContext::make(std::make_shared<AuthorityIdentities>(authority), nullptr, &error);
    auto clientContext = ClientContext::make(writeFile(dir, QStringLiteral("ca.crt"), authority->certificatePem()), nullptr, &error);
    QVERIFY2(serverContext && clientContext, qPrintable(error));
    auto server = TlsEngine::forServer(serverContext, false);
    auto client = TlsEngine::forClient(clientContext, QStringLiteral("example.test"), {}, false);
    EnginePair pair(client.get(), server.get());
    pair.take(client->start(), true);
    QVERIFY2(pair.clientEstablished && pair.serverEstablished, qPrintable(pair.clientFailure + pair.serverFailure));

    const QByteArray message = randomBytes(messageBytes, 29);
    const QByteArray wire = client->send(message).toPeer;
    QVERIFY(wire.size() > message.size());
    QByteArray received;
    qsizetype largestWaste = 0;
    for (qsizetype at = 0; at < wire.size(); at += pieceBytes) {
        const TlsEngine::Output out = server->fromPeer(QByteArrayView(wire).sliced(at, qMin<qsizetype>(pieceBytes, wire.size() - at)));
        QCOMPARE(out.failure, TlsEngine::Failure::None);
        received += out.plaintext;
        largestWaste = qMax(largestWaste, out.plaintext.capacity() - out.plaintext.size());
    }
    QVERIFY(received == message);
    // A chunk keeps about its own size in memory, not a record buffer's 16 KiB beside it.
    QVERIFY2(largestWaste <= 256 + messageBytes / 64, qPrintable(QString::number(largestWaste)));
}

void tst_TlsEngine::serverCertificateFailuresAreSaid_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("said");
    QTest::newRow("expired") << "expired" << "expired on ";
    QTest::newRow("wrong name") << "wrongname" << "issued for other.test, not for example.test";
    QTest::newRow("self-signed") << "selfsigned" << "self-signed";
    QTest::newRow("unknown issuer") << "unknown" << "issued by an unknown authority (CN=Test Authority unknown)";
}

void tst_TlsEngine::serverCertificateFailuresAreSaid()
{
    QFETCH(QString, kind);
    QFETCH(QString, said);
    QTemporaryDir dir;
    const QString folder = dir.path();
    QString certificate = kind + QStringLiteral(".crt"), key = kind + QStringLiteral(".key");
    QString trust;
    if (kind == QLatin1String("expired")) {
        // The openssl tool of this Debian cannot date a certificate in the past; the library can.
        PkeyPtr authorityKey = generateKey(), leafKey = generateKey();
        CertificateRequest authorityRequest;
        authorityRequest.commonName = QStringLiteral("Test Authority expired");
        authorityRequest.authority = true;
        X509Ptr authorityCertificate = issueCertificate(authorityRequest, authorityKey.get(), nullptr, authorityKey.get());
        CertificateRequest leafRequest;
        leafRequest.commonName = leafRequest.altName = QStringLiteral("example.test");
        leafRequest.validFromSeconds = -86400L * 30;
        leafRequest.validToSeconds = -86400L * 2;
        X509Ptr leaf = issueCertificate(leafRequest, leafKey.get(), authorityCertificate.get(), authorityKey.get());
        QVERIFY(leaf);
        writeFile(dir, certificate, pemOf(leaf.get()));
        writeFile(dir, key, pemOf(nullptr, leafKey.get()));
        trust = writeFile(dir, QStringLiteral("trust.crt"), pemOf(authorityCertificate.get()));
    } else if (kind == QLatin1String("wrongname")) {
        QVERIFY(makeCertificates(folder, kind, QStringLiteral("other.test"), QStringLiteral("other.test"), false));
        trust = dir.filePath(kind + QStringLiteral("-ca.crt"));
    } else if (kind == QLatin1String("selfsigned")) {
        QVERIFY(makeCertificates(folder, kind, QStringLiteral("example.test"), QStringLiteral("example.test"), true));
    } else {
        QVERIFY(makeCertificates(folder, kind, QStringLiteral("example.test"), QStringLiteral("example.test"), false));
    }

    const FixedIdentity::Loaded loaded = FixedIdentity::load(dir.filePath(certificate), dir.filePath(key));
    QVERIFY2(loaded.source, qPrintable(loaded.error));
    QString error;
    auto serverContext = ServerContext::make(loaded.source, nullptr, &error);
    auto clientContext = ClientContext::make(trust, nullptr, &error);
    QVERIFY2(serverContext && clientContext, qPrintable(error));

    for (const bool allowed : {false, true}) {
        auto server = TlsEngine::forServer(serverContext, false);
        auto client = TlsEngine::forClient(clientContext, QStringLiteral("example.test"), {}, allowed);
        EnginePair pair(client.get(), server.get());
        pair.take(client->start(), true);
        if (!allowed) {
            QVERIFY(!pair.clientEstablished);
            QVERIFY2(pair.clientFailure.contains(said), qPrintable(pair.clientFailure));
            QCOMPARE(client->phase(), TlsEngine::Phase::Failed);
        } else {
            QVERIFY2(pair.clientEstablished, qPrintable(pair.clientFailure));
            QVERIFY2(client->info().acceptedDespite.contains(said), qPrintable(client->info().acceptedDespite));
        }
    }
}

void tst_TlsEngine::plainTextIsToldApartFromAHandshake()
{
    QVERIFY(!TlsEngine::looksLikeHandshake("GET / HTTP/1.1\r\n"));
    QVERIFY(!TlsEngine::looksLikeHandshake(QByteArrayView("\x16\x48", 2)));
    QVERIFY(TlsEngine::looksLikeHandshake(QByteArrayView("\x16\x03\x01\x02\x00", 5)));

    QTemporaryDir dir;
    auto authority = LocalAuthority::openOrCreate(dir.path()).authority;
    QVERIFY(authority);
    QString error;
    auto context = ServerContext::make(std::make_shared<AuthorityIdentities>(authority), nullptr, &error);
    auto server = TlsEngine::forServer(context, false);
    const TlsEngine::Output out = server->fromPeer("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    QCOMPARE(out.failure, TlsEngine::Failure::Protocol);
    QVERIFY(!out.failureText.isEmpty());
    QVERIFY(server->fromPeer("more").plaintext.isEmpty()); // a failed engine takes nothing more
}

void tst_TlsEngine::curlTrustsTheExportedAuthority()
{
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        QSKIP("curl is not installed");
    QTemporaryDir dir;
    auto authority = LocalAuthority::openOrCreate(dir.filePath(QStringLiteral("ca"))).authority;
    QVERIFY(authority);
    const QString exported = dir.filePath(QStringLiteral("exported.crt"));
    QCOMPARE(authority->exportCertificate(exported), QString());
    QString error;
    auto context = ServerContext::make(std::make_shared<AuthorityIdentities>(authority), nullptr, &error);
    QVERIFY(context);

    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    std::unique_ptr<EngineOnSocket> served;
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *socket = listener.nextPendingConnection();
        served = std::make_unique<EngineOnSocket>(socket, TlsEngine::forServer(context, false));
        connect(socket, &QTcpSocket::readyRead, served.get(), [&, socket] {
            if (served->received.contains("\r\n\r\n") && !served->received.contains("answered")) {
                served->received.append("answered");
                served->take(served->engine().send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n"));
                served->take(served->engine().close());
                socket->disconnectFromHost();
            }
        });
    });
    const QString port = QString::number(listener.serverPort());
    QProcess curl;
    curl.start(QStringLiteral("curl"), {"-sS", "--cacert", exported, "--resolve", "example.test:" + port + ":127.0.0.1",
                                        "https://example.test:" + port + "/"});
    QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 20000);
    QVERIFY2(curl.exitCode() == 0, curl.readAllStandardError().constData());
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("hello\n"));
    QCOMPARE(served->engine().info().serverName, QStringLiteral("example.test"));
}

void tst_TlsEngine::clientEngineTalksToPythonsSslServer()
{
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        QSKIP("python3 is not installed");
    QTemporaryDir dir;
    auto authority = LocalAuthority::openOrCreate(dir.filePath(QStringLiteral("ca"))).authority;
    QVERIFY(authority);
    auto identity = authority->identityFor(QStringLiteral("localhost"));
    const QString certificate = writeFile(dir, QStringLiteral("server.crt"), pemOf(identity->certificate.get()));
    const QString key = writeFile(dir, QStringLiteral("server.key"), pemOf(nullptr, identity->key.get()));
    const QString trust = writeFile(dir, QStringLiteral("ca.crt"), authority->certificatePem());
    // Echoes what it reads, upper-cased, until the client's close_notify, then closes too.
    const QString script = QStringLiteral(
        "import socket, ssl, sys\n"
        "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "context.load_cert_chain(sys.argv[1], sys.argv[2])\n"
        "context.set_alpn_protocols(['x-echo'])\n"
        "listener = socket.create_server(('127.0.0.1', 0))\n"
        "print(listener.getsockname()[1], flush=True)\n"
        "connection, _ = listener.accept()\n"
        "tls = context.wrap_socket(connection, server_side=True)\n"
        "while True:\n"
        "    data = tls.recv(65536)\n"
        "    if not data:\n"
        "        break\n"
        "    tls.sendall(data.upper())\n"
        "tls.unwrap()\n"
        "connection.close()\n");
    QProcess python;
    python.start(QStringLiteral("python3"), {"-c", script, certificate, key});
    QTRY_VERIFY_WITH_TIMEOUT(python.canReadLine(), 20000);
    const quint16 port = quint16(python.readLine().trimmed().toUInt());
    QVERIFY(port != 0);

    QString error;
    auto context = ClientContext::make(trust, nullptr, &error);
    QVERIFY(context);
    QTcpSocket socket;
    EngineOnSocket client(&socket, TlsEngine::forClient(context, QStringLiteral("localhost"), {"x-echo"}, false));
    socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(socket.waitForConnected(10000));
    client.take(client.engine().start());
    QTRY_VERIFY_WITH_TIMEOUT(client.established || !client.failure.isEmpty(), 20000);
    QVERIFY2(client.failure.isEmpty(), qPrintable(client.failure));
    QCOMPARE(client.engine().info().alpn, QByteArray("x-echo"));
    const QByteArray text = "every byte comes back upper-cased\n";
    client.take(client.engine().send(text));
    QTRY_COMPARE_WITH_TIMEOUT(client.received, text.toUpper(), 20000);
    client.take(client.engine().close());
    QTRY_VERIFY_WITH_TIMEOUT(client.peerClosed, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(python.state() == QProcess::NotRunning, 20000);
    QCOMPARE(python.exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_TlsEngine)
#include "tst_tlsengine.moc"
