#pragma once

#include "tls/CertificateSummary.h"
#include "tls/OpenSslHandles.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace tls {

class ClientContext;
class ServerContext;
struct Identity;

// What a TLS handshake settled, for the connection list and the transcript.
struct HandshakeInfo
{
    QString version;    // "TLSv1.3"
    QString cipher;     // "TLS_AES_256_GCM_SHA384"
    QString serverName; // the name asked for (SNI); empty for none
    QByteArray alpn;    // the protocol agreed on; empty for none
    std::optional<CertificateSummary> peerCertificate; // the server's, on the client side
    std::optional<CertificateSummary> ownCertificate;  // the one shown, on the server side
    QString acceptedDespite; // a verification failure the user allowed; empty when verified

    // "TLSv1.3, TLS_AES_256_GCM_SHA384, server name example.test, ALPN http/1.1"
    QString inWords() const;
};

// What a client's hello asked for, read before the relay answers it.
struct ClientHello
{
    QString serverName;
    QList<QByteArray> alpn;
};

// One TLS connection's protocol, without a socket: ciphertext from the peer goes in, plaintext
// and ciphertext for the peer come out. The relay keeps its own sockets, their backpressure
// and half-close as for plain TCP, and puts this between the socket and the window.
class TlsEngine final
{
public:
    enum class Phase { Handshaking, WaitingAtHello, Established, Failed };
    enum class Failure { None, Certificate, Protocol };

    struct Output
    {
        QByteArray toPeer;            // ciphertext to send, in order
        QByteArray plaintext;         // what the peer sent, decrypted
        bool established = false;     // the handshake completed during this call
        bool helloArrived = false;    // a server waiting at the hello: hello() is ready
        bool peerClosed = false;      // the peer's close_notify arrived
        Failure failure = Failure::None;
        QString failureText;          // why, in words
    };

    // A server side; with waitAtHello the handshake stops at the client's hello until
    // resumeAfterHello(), so that the server behind can be asked first. fallbackName is what
    // the certificate shown is for when the client asks for no name.
    static std::unique_ptr<TlsEngine> forServer(std::shared_ptr<ServerContext> context, bool waitAtHello,
                                                const QString &fallbackName = QStringLiteral("localhost"));
    // A client side that asks for serverName (SNI; an IP address is sent as none) and checks
    // the certificate for it. acceptUnverified lets a failed check through, noted in info().
    static std::unique_ptr<TlsEngine> forClient(std::shared_ptr<ClientContext> context, const QString &serverName,
                                                const QList<QByteArray> &alpn, bool acceptUnverified);
    ~TlsEngine();
    TlsEngine(const TlsEngine &) = delete;
    TlsEngine &operator=(const TlsEngine &) = delete;

    // A client's first flight; nothing for a server.
    Output start();
    Output fromPeer(QByteArrayView ciphertext);
    // Queued until the handshake completes.
    Output send(QByteArrayView plaintext);
    // Our close_notify.
    Output close();
    // Goes on with a handshake that waits at the hello, agreeing on alpn when the client
    // offered it (empty: none).
    Output resumeAfterHello(const QByteArray &alpn);

    Phase phase() const { return m_phase; }
    const ClientHello &hello() const { return m_hello; }
    HandshakeInfo info() const;
    // The protocol agreed on (ALPN); empty for none or before the handshake completed.
    QByteArray agreedAlpn() const;
    // True when bytes begin like a TLS handshake record, so that a client speaking plain text
    // to a TLS port can be told apart.
    static bool looksLikeHandshake(QByteArrayView firstBytes);

    // Installed on each context once, by the contexts.
    static void installServerCallbacks(SSL_CTX *context);
    static void installClientCallbacks(SSL_CTX *context);

private:
    TlsEngine() = default;
    void advance(Output &output);
    void fail(Output &output, Failure kind, const QString &text);
    // The lengths of the records that these bytes complete, as the wire cuts them.
    qsizetype completedRecordBytes(QByteArrayView ciphertext);
    // Encrypts what the library takes now; how much it took.
    qsizetype writeNow(Output &output, QByteArrayView plaintext);
    void drainToPeer(Output &output);

    static int onClientHello(SSL *ssl, int *alert, void *);
    static int onSelectAlpn(SSL *ssl, const unsigned char **out, unsigned char *outLength, const unsigned char *in,
                            unsigned int inLength, void *);
    static int onVerify(int ok, X509_STORE_CTX *store);

    SslPtr m_ssl;
    BIO *m_fromPeer = nullptr; // owned by m_ssl
    BIO *m_toPeer = nullptr;   // owned by m_ssl
    std::shared_ptr<ServerContext> m_serverContext;
    std::shared_ptr<ClientContext> m_clientContext;
    Phase m_phase = Phase::Handshaking;
    QByteArray m_pending; // plaintext to send once established
    bool m_closeRequested = false;
    // Where the peer's record stream stands, to size the buffers that its plaintext goes in.
    unsigned char m_recordHeader[5] = {};
    int m_recordHeaderFill = 0;
    qsizetype m_recordBodyLeft = 0;
    qsizetype m_completeUnread = 0; // record bytes that arrived whole since the last read

    // Server side.
    bool m_waitAtHello = false;
    bool m_helloRead = false;
    bool m_helloResumed = false;
    ClientHello m_hello;
    QString m_fallbackName;
    QByteArray m_alpnChoice;
    std::shared_ptr<const Identity> m_identity;

    // Client side.
    QString m_checkedName;
    bool m_acceptUnverified = false;
    long m_verifyError = 0; // X509_V_OK
    X509Ptr m_failedCertificate;
};

} // namespace tls
