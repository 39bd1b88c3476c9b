// tls-bench: the window with TLS on both sides beside socat's OPENSSL-LISTEN -> OPENSSL chain
// (at its default buffer and with -b 262144), with the same certificate, the same TLS version
// and cipher suite (the peers allow TLS 1.3 with TLS_AES_128_GCM_SHA256 only), and peers that
// use OpenSSL directly on threads of their own with plain blocking calls:
//   bulk      - MiB each way (256 by default), MB/s, the stream's hash checked at the far end
//   handshake - short connections one after another: full handshake, 16 bytes there and back,
//               close_notify; connections per second
//   rtt       - 64-byte echoes over one connection: p50 and p99 in microseconds
// Each figure is the median of the rounds (three by default).
// Usage: tls-bench [--rounds N] [--mib N] [--handshakes N] [--echoes N] [--only bulk,handshake,rtt]
//                  [--paths window,window+log,socat,socat256k,socat-nodelay]
// window has its log box unchecked, as socat writes no log; window+log has it checked.
// socat-nodelay is the chain with TCP_NODELAY on both of socat's sockets, as the window has:
// without it, socat's short connections wait on delayed acknowledgements.
#include "LoopbackSocket.h"
#include "Measurement.h"
#include "RelayTls.h"
#include "StreamHash.h"
#include "WindowDriver.h"
#include "support/WindowFixture.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <sys/socket.h>

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kCipherSuite = "TLS_AES_128_GCM_SHA256";
constexpr std::size_t kChunk = 64 * 1024;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fatal(const QString &what)
{
    std::fprintf(stderr, "tls-bench: %s\n", qPrintable(what));
    std::exit(2);
}

// Runs the window's events until done() holds or the time is up.
bool runUntil(const std::function<bool()> &done, double timeoutSeconds)
{
    const auto start = Clock::now();
    QTimer wake;
    wake.start(5);
    while (!done()) {
        if (secondsSince(start) > timeoutSeconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

struct SslCtxFree
{
    void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};
struct SslFree
{
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};
using Context = std::unique_ptr<SSL_CTX, SslCtxFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;

Context pinnedContext(bool server, const QString &certificate = QString(), const QString &key = QString())
{
    Context context(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(context.get(), kCipherSuite);
    if (server) {
        SSL_CTX_set_num_tickets(context.get(), 0);
        if (SSL_CTX_use_certificate_chain_file(context.get(), QFile::encodeName(certificate).constData()) != 1
            || SSL_CTX_use_PrivateKey_file(context.get(), QFile::encodeName(key).constData(), SSL_FILETYPE_PEM) != 1)
            fatal(QStringLiteral("cannot load %1 and %2").arg(certificate, key));
    } else {
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
        // Every connection makes a full handshake.
        SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    }
    return context;
}

// TLS over a blocking loopback socket. Failures throw LoadError.
class TlsPeer
{
public:
    TlsPeer(SSL_CTX *context, LoopbackSocket socket, bool server) : m_socket(std::move(socket)), m_ssl(SSL_new(context))
    {
        SSL_set_fd(m_ssl.get(), m_socket.descriptor());
        if ((server ? SSL_accept(m_ssl.get()) : SSL_connect(m_ssl.get())) != 1)
            throw LoadError{"TLS handshake failed: " + lastError()};
    }
    void writeAll(const char *data, std::size_t length)
    {
        while (length > 0) {
            size_t written = 0;
            if (SSL_write_ex(m_ssl.get(), data, length, &written) != 1)
                throw LoadError{"TLS write failed: " + lastError()};
            data += written;
            length -= written;
        }
    }
    // 0 at the peer's close_notify or FIN.
    std::size_t readSome(char *out, std::size_t capacity)
    {
        size_t got = 0;
        if (SSL_read_ex(m_ssl.get(), out, capacity, &got) == 1)
            return got;
        const int error = SSL_get_error(m_ssl.get(), 0);
        if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL)
            return 0;
        throw LoadError{"TLS read failed: " + lastError()};
    }
    void readExactly(char *out, std::size_t length)
    {
        while (length > 0) {
            const std::size_t got = readSome(out, length);
            if (got == 0)
                throw LoadError{"the stream ended early"};
            out += got;
            length -= got;
        }
    }
    // close_notify, then FIN; reading goes on.
    void finish()
    {
        SSL_shutdown(m_ssl.get());
        m_socket.shutdownWrite();
    }
    QString settled() const
    {
        return QStringLiteral("%1 %2").arg(QString::fromLatin1(SSL_get_version(m_ssl.get())),
                                           QString::fromLatin1(SSL_get_cipher_name(m_ssl.get())));
    }

private:
    static std::string lastError()
    {
        char text[256] = "";
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        return text;
    }
    LoopbackSocket m_socket;
    Ssl m_ssl;
};

// The stream sent: 64 KiB blocks of seeded random bytes, each stamped with its number so that
// a block lost, repeated or moved changes the hash.
class BlockSource
{
public:
    BlockSource()
    {
        std::mt19937_64 random(29);
        m_block.resize(kChunk);
        for (std::size_t i = 0; i < kChunk; i += 8) {
            const std::uint64_t value = random();
            std::memcpy(m_block.data() + i, &value, 8);
        }
    }
    const char *block(std::uint64_t number)
    {
        std::memcpy(m_block.data(), &number, sizeof number);
        return m_block.data();
    }
    static std::uint64_t expectedDigest(std::uint64_t blocks)
    {
        BlockSource source;
        StreamHash hash;
        for (std::uint64_t i = 0; i < blocks; ++i)
            hash.update(source.block(i), kChunk);
        return hash.digest();
    }

private:
    std::vector<char> m_block;
};

// The server behind the relay: one connection at a time, each served as the mode says.
class SinkServer
{
public:
    enum class Mode { Drain, Source, Echo };

    SinkServer(const QString &certificate, const QString &key)
        : m_context(pinnedContext(true, certificate, key)), m_listener(LoopbackSocket::listenAnyPort())
    {
    }
    ~SinkServer() { stop(); }
    std::uint16_t port() const { return m_listener.localPort(); }

    void start(Mode mode, std::uint64_t blocks)
    {
        m_mode = mode;
        m_blocks = blocks;
        m_thread = std::thread([this] { serve(); });
    }
    // Lets the relay pass on what the client's end left (its close) while the connection
    // being served ends by itself, then ends one that does not.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        runUntil([this] { return !m_serving.load(); }, 30);
        m_stopping = true;
        ::shutdown(m_listener.descriptor(), SHUT_RDWR);
        if (const int served = m_servedDescriptor.load(); served >= 0)
            ::shutdown(served, SHUT_RDWR);
        m_thread.join();
    }

    std::atomic<bool> drained{false};
    std::atomic<std::uint64_t> drainedBytes{0};
    std::atomic<std::uint64_t> drainedDigest{0};
    Clock::time_point drainedAt;
    Clock::time_point sourceStartedAt;
    std::atomic<bool> sourceStarted{false};
    std::string error;

private:
    void serve()
    {
        while (!m_stopping) {
            LoopbackSocket connection;
            try {
                connection = m_listener.accept(Deadline(std::chrono::hours(1)));
            } catch (const LoadError &) {
                return;
            }
            m_servedDescriptor = connection.descriptor();
            m_serving = true;
            try {
                TlsPeer peer(m_context.get(), std::move(connection), true);
                serveOne(peer);
            } catch (const LoadError &failure) {
                if (!m_stopping)
                    error = failure.message;
            }
            m_servedDescriptor = -1;
            m_serving = false;
        }
    }
    void serveOne(TlsPeer &peer)
    {
        std::vector<char> buffer(256 * 1024);
        switch (m_mode) {
        case Mode::Drain: {
            StreamHash hash;
            while (const std::size_t got = peer.readSome(buffer.data(), buffer.size()))
                hash.update(buffer.data(), got);
            drainedAt = Clock::now();
            drainedBytes = hash.bytes();
            drainedDigest = hash.digest();
            drained = true;
            peer.finish();
            break;
        }
        case Mode::Source: {
            BlockSource source;
            sourceStartedAt = Clock::now();
            sourceStarted = true;
            for (std::uint64_t i = 0; i < m_blocks; ++i)
                peer.writeAll(source.block(i), kChunk);
            peer.finish();
            while (peer.readSome(buffer.data(), buffer.size()) > 0) {
            }
            break;
        }
        case Mode::Echo:
            while (const std::size_t got = peer.readSome(buffer.data(), buffer.size()))
                peer.writeAll(buffer.data(), got);
            peer.finish();
            break;
        }
    }

    Context m_context;
    LoopbackSocket m_listener;
    Mode m_mode = Mode::Echo;
    std::uint64_t m_blocks = 0;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_serving{false};
    std::atomic<int> m_servedDescriptor{-1};
};

// True when the system's table of IPv4 sockets holds one listening on 127.0.0.1:port.
bool isListening(std::uint16_t port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1] == local && fields[3] == "0A")
            return true;
    }
    return false;
}

// socat's chain: TLS server to the client, TLS client to the sink, one process per connection.
class SocatChain
{
public:
    SocatChain(std::uint16_t sinkPort, const QString &certificate, const QString &key, int bufferBytes, bool noDelay)
    {
        const QString options = noDelay ? QStringLiteral(",nodelay") : QString();
        m_port = LoopbackSocket::freePort();
        QStringList arguments;
        if (bufferBytes > 0)
            arguments << "-b" << QString::number(bufferBytes);
        arguments << QStringLiteral("OPENSSL-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork,cert=%2,key=%3,verify=0%4").arg(m_port).arg(certificate, key, options)
                  << QStringLiteral("OPENSSL:127.0.0.1:%1,verify=0%2").arg(sinkPort).arg(options);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(QStringLiteral("socat"), arguments);
        // Waits for the listening socket without connecting to it: a probe would be relayed.
        const auto start = Clock::now();
        while (!isListening(m_port)) {
            if (secondsSince(start) > 20 || m_process.state() == QProcess::NotRunning)
                fatal(QStringLiteral("socat did not listen on port %1").arg(m_port));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~SocatChain()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    std::uint16_t port() const { return m_port; }

private:
    QProcess m_process;
    std::uint16_t m_port = 0;
};

// The window in link mode with TLS on both sides, showing the sink's certificate to clients.
class TlsWindow
{
public:
    TlsWindow(std::uint16_t sinkPort, const QString &certificate, const QString &key, const QString &folder, bool logToFile)
    {
        TlsOptions options;
        options.clientSide = TlsOptions::ClientSide::On;
        options.serverSide = true;
        options.insecure = true; // as socat's verify=0: the sink's certificate is self-signed
        options.certificateFile = certificate;
        options.keyFile = key;
        RelayTls::Made made = RelayTls::make(options, folder);
        if (!made.tls)
            fatal(made.error);
        m_tls = made.tls;
        m_tls->attachTo(m_fixture.sckClient(), m_fixture.sckConnectToServer());
        WindowDriver driver(m_fixture);
        // A port typed in, as for listening again after each client of short connections.
        if (const QString error = driver.prepare(sinkPort, logToFile, true); !error.isEmpty())
            fatal(error);
        m_port = driver.listenPort();
    }
    std::uint16_t port() const { return m_port; }

private:
    WindowFixture m_fixture;
    std::shared_ptr<RelayTls> m_tls;
    std::uint16_t m_port = 0;
};

struct Files
{
    QTemporaryDir folder;
    QString certificate;
    QString key;
};

void makeCertificate(Files &files)
{
    files.certificate = files.folder.filePath(QStringLiteral("server.crt"));
    files.key = files.folder.filePath(QStringLiteral("server.key"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", files.key, "-out",
                   files.certificate, "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        fatal(QStringLiteral("openssl req failed: %1").arg(QString::fromLocal8Bit(openssl.readAllStandardError())));
}

struct Figures
{
    double toServerMBps = -1;
    double toClientMBps = -1;
    double handshakesPerSecond = -1;
    int refused = 0; // short connections turned away, tried again
    double p50Us = -1;
    double p99Us = -1;
    QString settled;
    QString error;
};

// Runs the peer's work on a thread while the window's events run here.
void alongsideWindow(const std::function<void()> &work, std::string &error)
{
    std::atomic<bool> done{false};
    std::thread peer([&] {
        try {
            work();
        } catch (const LoadError &failure) {
            error = failure.message;
        }
        done = true;
    });
    if (!runUntil([&] { return done.load(); }, 3600))
        error = "gave up after an hour";
    peer.join();
}

class Bench
{
public:
    Bench(Files &files, QString path) : m_files(files), m_path(std::move(path)) {}

    // The relay of this path in front of the sink.
    std::shared_ptr<void> relayFor(std::uint16_t sinkPort, std::uint16_t &port)
    {
        if (m_path.startsWith(QLatin1String("window"))) {
            auto window = std::make_shared<TlsWindow>(sinkPort, m_files.certificate, m_files.key, m_files.folder.path(),
                                                      m_path == QLatin1String("window+log"));
            port = window->port();
            return window;
        }
        auto socat = std::make_shared<SocatChain>(sinkPort, m_files.certificate, m_files.key,
                                                  m_path == QLatin1String("socat256k") ? 262144 : 0,
                                                  m_path == QLatin1String("socat-nodelay"));
        port = socat->port();
        return socat;
    }

    void bulkToServer(Figures &figures, std::uint64_t blocks)
    {
        SinkServer sink(m_files.certificate, m_files.key);
        sink.start(SinkServer::Mode::Drain, 0);
        std::uint16_t port = 0;
        const std::shared_ptr<void> relay = relayFor(sink.port(), port);
        Context context = pinnedContext(false);
        Clock::time_point started;
        std::string error;
        alongsideWindow([&] {
            TlsPeer client(context.get(), LoopbackSocket::connectTo(port, Deadline(std::chrono::seconds(20))), false);
            figures.settled = client.settled();
            BlockSource source;
            started = Clock::now();
            for (std::uint64_t i = 0; i < blocks; ++i)
                client.writeAll(source.block(i), kChunk);
            client.finish();
            char rest[4096];
            while (client.readSome(rest, sizeof rest) > 0) {
            }
            const auto until = Clock::now() + std::chrono::seconds(30);
            while (!sink.drained && Clock::now() < until)
                std::this_thread::yield();
        }, error);
        sink.stop();
        if (error.empty() && !sink.error.empty())
            error = sink.error;
        if (error.empty() && (!sink.drained || sink.drainedBytes != blocks * kChunk
                              || sink.drainedDigest != BlockSource::expectedDigest(blocks)))
            error = "the sink did not receive exactly what was sent";
        if (!error.empty()) {
            figures.error += QString::fromStdString("to server: " + error + "; ");
            return;
        }
        figures.toServerMBps = double(blocks * kChunk) / std::chrono::duration<double>(sink.drainedAt - started).count() / 1e6;
    }

    void bulkToClient(Figures &figures, std::uint64_t blocks)
    {
        SinkServer sink(m_files.certificate, m_files.key);
        sink.start(SinkServer::Mode::Source, blocks);
        std::uint16_t port = 0;
        const std::shared_ptr<void> relay = relayFor(sink.port(), port);
        Context context = pinnedContext(false);
        std::string error;
        Clock::time_point ended;
        StreamHash hash;
        alongsideWindow([&] {
            TlsPeer client(context.get(), LoopbackSocket::connectTo(port, Deadline(std::chrono::seconds(20))), false);
            std::vector<char> buffer(256 * 1024);
            while (hash.bytes() < blocks * kChunk) {
                const std::size_t got = client.readSome(buffer.data(), buffer.size());
                if (got == 0)
                    break;
                hash.update(buffer.data(), got);
            }
            ended = Clock::now();
            client.finish();
        }, error);
        sink.stop();
        if (error.empty() && !sink.error.empty())
            error = sink.error;
        if (error.empty() && (hash.bytes() != blocks * kChunk || hash.digest() != BlockSource::expectedDigest(blocks)))
            error = "the client did not receive exactly what was sent";
        if (!error.empty()) {
            figures.error += QString::fromStdString("to client: " + error + "; ");
            return;
        }
        figures.toClientMBps = double(blocks * kChunk) / std::chrono::duration<double>(ended - sink.sourceStartedAt).count() / 1e6;
    }

    void handshakes(Figures &figures, int count)
    {
        SinkServer sink(m_files.certificate, m_files.key);
        sink.start(SinkServer::Mode::Echo, 0);
        std::uint16_t port = 0;
        const std::shared_ptr<void> relay = relayFor(sink.port(), port);
        Context context = pinnedContext(false);
        std::string error;
        Clock::time_point started;
        Clock::time_point ended;
        alongsideWindow([&] {
            started = Clock::now();
            for (int i = 0; i < count; ++i) {
                // The window takes one client at a time and listens again after each: one that
                // comes in between is turned away, and counted so, as relay-bench's conn load does.
                bool echoed = false;
                try {
                    TlsPeer client(context.get(), LoopbackSocket::connectTo(port, Deadline(std::chrono::seconds(20))), false);
                    char message[16] = "hello, number:";
                    std::memcpy(message + 12, &i, sizeof i);
                    client.writeAll(message, sizeof message);
                    char answer[16];
                    client.readExactly(answer, sizeof answer);
                    echoed = true;
                    if (std::memcmp(message, answer, sizeof message) != 0)
                        throw LoadError{"the echo differs"};
                    client.finish();
                    char rest[64];
                    while (client.readSome(rest, sizeof rest) > 0) {
                    }
                } catch (const LoadError &) {
                    if (echoed || ++figures.refused > count)
                        throw;
                    --i;
                }
            }
            ended = Clock::now();
        }, error);
        sink.stop();
        if (!error.empty()) {
            figures.error += QString::fromStdString("handshakes: " + error + "; ");
            return;
        }
        figures.handshakesPerSecond = count / std::chrono::duration<double>(ended - started).count();
    }

    void roundTrips(Figures &figures, int count)
    {
        SinkServer sink(m_files.certificate, m_files.key);
        sink.start(SinkServer::Mode::Echo, 0);
        std::uint16_t port = 0;
        const std::shared_ptr<void> relay = relayFor(sink.port(), port);
        Context context = pinnedContext(false);
        std::string error;
        std::vector<double> microseconds;
        alongsideWindow([&] {
            LoopbackSocket socket = LoopbackSocket::connectTo(port, Deadline(std::chrono::seconds(20)));
            socket.setNoDelay();
            TlsPeer client(context.get(), std::move(socket), false);
            char message[64];
            std::memset(message, 'e', sizeof message);
            for (int i = 0; i < count + 50; ++i) {
                const auto start = Clock::now();
                client.writeAll(message, sizeof message);
                client.readExactly(message, sizeof message);
                if (i >= 50)
                    microseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            client.finish();
            char rest[64];
            while (client.readSome(rest, sizeof rest) > 0) {
            }
        }, error);
        sink.stop();
        if (!error.empty()) {
            figures.error += QString::fromStdString("round trips: " + error + "; ");
            return;
        }
        figures.p50Us = percentile(microseconds, 0.5);
        figures.p99Us = percentile(microseconds, 0.99);
    }

private:
    Files &m_files;
    QString m_path;
};

double medianOf(const std::vector<Figures> &rounds, double Figures::*field)
{
    std::vector<double> values;
    for (const Figures &figures : rounds) {
        if (figures.*field >= 0)
            values.push_back(figures.*field);
    }
    return values.empty() ? -1 : percentile(values, 0.5);
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption roundsOption("rounds", "Rounds per figure (median taken).", "N", "3");
    const QCommandLineOption mibOption("mib", "MiB each way for bulk.", "N", "256");
    const QCommandLineOption handshakesOption("handshakes", "Short connections per round.", "N", "300");
    const QCommandLineOption echoesOption("echoes", "64-byte round trips per round.", "N", "2000");
    const QCommandLineOption onlyOption("only", "bulk,handshake,rtt", "LIST", "bulk,handshake,rtt");
    const QCommandLineOption pathsOption("paths", "window,window+log,socat,socat256k,socat-nodelay", "LIST",
                                         "window,window+log,socat,socat256k,socat-nodelay");
    parser.addOptions({roundsOption, mibOption, handshakesOption, echoesOption, onlyOption, pathsOption});
    parser.process(application);
    const int rounds = std::max(1, parser.value(roundsOption).toInt());
    const std::uint64_t blocks = std::max<std::uint64_t>(1, parser.value(mibOption).toULongLong() * 16);
    const int handshakeCount = std::max(1, parser.value(handshakesOption).toInt());
    const int echoCount = std::max(1, parser.value(echoesOption).toInt());
    const QStringList only = parser.value(onlyOption).split(',', Qt::SkipEmptyParts);
    const QStringList paths = parser.value(pathsOption).split(',', Qt::SkipEmptyParts);

    Files files;
    makeCertificate(files);
    std::printf("tls-bench: %d round(s), bulk %llu MiB each way, %d short connections, %d echoes of 64 bytes; "
                "peers pinned to TLS 1.3 %s, P-256 certificate\n",
                rounds, (unsigned long long)(blocks / 16), handshakeCount, echoCount, kCipherSuite);
    std::fflush(stdout);

    struct PathFigures
    {
        QString path;
        std::vector<Figures> rounds;
    };
    std::vector<PathFigures> all;
    for (const QString &path : paths)
        all.push_back({path, {}});
    bool intact = true;
    for (int round = 0; round < rounds; ++round) {
        for (PathFigures &path : all) {
            Bench bench(files, path.path);
            Figures figures;
            if (only.contains("bulk")) {
                bench.bulkToServer(figures, blocks);
                bench.bulkToClient(figures, blocks);
            }
            if (only.contains("handshake"))
                bench.handshakes(figures, handshakeCount);
            if (only.contains("rtt"))
                bench.roundTrips(figures, echoCount);
            std::printf("round %d %-13s c2s %8.1f MB/s  s2c %8.1f MB/s  %7.1f handshakes/s (%d turned away)  rtt p50 %7.1f us p99 %7.1f us  [%s]%s%s\n",
                        round + 1, qPrintable(path.path), figures.toServerMBps, figures.toClientMBps, figures.handshakesPerSecond, figures.refused,
                        figures.p50Us, figures.p99Us, qPrintable(figures.settled), figures.error.isEmpty() ? "" : "  FAILED: ",
                        qPrintable(figures.error));
            std::fflush(stdout);
            intact = intact && figures.error.isEmpty();
            path.rounds.push_back(figures);
        }
    }

    std::printf("\nmedians of %d round(s)\n%-13s %10s %10s %12s %10s %10s\n", rounds, "path", "c2s MB/s", "s2c MB/s", "handshakes/s",
                "p50 us", "p99 us");
    for (const PathFigures &path : all)
        std::printf("%-13s %10.1f %10.1f %12.1f %10.1f %10.1f\n", qPrintable(path.path), medianOf(path.rounds, &Figures::toServerMBps),
                    medianOf(path.rounds, &Figures::toClientMBps), medianOf(path.rounds, &Figures::handshakesPerSecond),
                    medianOf(path.rounds, &Figures::p50Us), medianOf(path.rounds, &Figures::p99Us));
    const auto find = [&](const char *name) -> const PathFigures * {
        for (const PathFigures &path : all)
            if (path.path == QLatin1String(name))
                return &path;
        return nullptr;
    };
    if (const PathFigures *window = find("window")) {
        for (const char *reference : {"socat", "socat256k", "socat-nodelay"}) {
            const PathFigures *other = find(reference);
            if (!other)
                continue;
            const auto ratio = [&](double Figures::*field) {
                const double mine = medianOf(window->rounds, field);
                const double theirs = medianOf(other->rounds, field);
                return mine > 0 && theirs > 0 ? mine / theirs : -1;
            };
            std::printf("window / %-13s c2s %.2fx (>= 1.0)  s2c %.2fx (>= 1.0)  handshakes %.2fx (>= 1.0)  rtt p50 %.2fx (<= 1.0)  p99 %.2fx\n",
                        reference, ratio(&Figures::toServerMBps), ratio(&Figures::toClientMBps), ratio(&Figures::handshakesPerSecond),
                        ratio(&Figures::p50Us), ratio(&Figures::p99Us));
        }
    }
    return intact ? 0 : 1;
}
