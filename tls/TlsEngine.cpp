#include "tls/TlsEngine.h"

#include "tls/TlsContext.h"

#include <openssl/err.h>
#include <openssl/tls1.h>
#include <openssl/x509v3.h>

#include <QStringList>

#include <cstring>
#include <utility>

#include <arpa/inet.h>

namespace tls {

namespace {

bool isIpAddress(const QByteArray &name)
{
    unsigned char address[16];
    return ::inet_pton(AF_INET, name.constData(), address) == 1 || ::inet_pton(AF_INET6, name.constData(), address) == 1;
}

QByteArray alpnWireFormat(const QList<QByteArray> &protocols)
{
    QByteArray wire;
    for (const QByteArray &protocol : protocols) {
        if (protocol.isEmpty() || protocol.size() > 255)
            continue;
        wire.append(char(protocol.size()));
        wire.append(protocol);
    }
    return wire;
}

QList<QByteArray> alpnFromWire(const unsigned char *data, size_t length)
{
    QList<QByteArray> protocols;
    size_t at = 0;
    while (at < length) {
        const size_t size = data[at++];
        if (size == 0 || at + size > length)
            break;
        protocols << QByteArray(reinterpret_cast<const char *>(data + at), qsizetype(size));
        at += size;
    }
    return protocols;
}

} // namespace

QString HandshakeInfo::inWords() const
{
    QStringList parts{version, cipher};
    if (!serverName.isEmpty())
        parts << QStringLiteral("server name %1").arg(serverName);
    if (!alpn.isEmpty())
        parts << QStringLiteral("ALPN %1").arg(QString::fromLatin1(alpn));
    parts.removeAll(QString());
    return parts.join(QStringLiteral(", "));
}

bool TlsEngine::looksLikeHandshake(QByteArrayView firstBytes)
{
    if (firstBytes.isEmpty())
        return true;
    if (quint8(firstBytes[0]) != 0x16)
        return false;
    return firstBytes.size() < 2 || quint8(firstBytes[1]) == 0x03;
}

void TlsEngine::installServerCallbacks(SSL_CTX *context)
{
    SSL_CTX_set_client_hello_cb(context, &TlsEngine::onClientHello, nullptr);
    SSL_CTX_set_alpn_select_cb(context, &TlsEngine::onSelectAlpn, nullptr);
}

void TlsEngine::installClientCallbacks(SSL_CTX *context)
{
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &TlsEngine::onVerify);
}

std::unique_ptr<TlsEngine> TlsEngine::forServer(std::shared_ptr<ServerContext> context, bool waitAtHello,
                                                const QString &fallbackName)
{
    std::unique_ptr<TlsEngine> engine(new TlsEngine);
    engine->m_fallbackName = fallbackName;
    engine->m_ssl.reset(SSL_new(context->handle()));
    engine->m_serverContext = std::move(context);
    engine->m_waitAtHello = waitAtHello;
    SSL_set_accept_state(engine->m_ssl.get());
    engine->m_fromPeer = BIO_new(BIO_s_mem());
    engine->m_toPeer = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(engine->m_fromPeer, -1);
    SSL_set_bio(engine->m_ssl.get(), engine->m_fromPeer, engine->m_toPeer);
    SSL_set_app_data(engine->m_ssl.get(), engine.get());
    return engine;
}

std::unique_ptr<TlsEngine> TlsEngine::forClient(std::shared_ptr<ClientContext> context, const QString &serverName,
                                                const QList<QByteArray> &alpn, bool acceptUnverified)
{
    std::unique_ptr<TlsEngine> engine(new TlsEngine);
    engine->m_ssl.reset(SSL_new(context->handle()));
    engine->m_clientContext = std::move(context);
    engine->m_checkedName = serverName;
    engine->m_acceptUnverified = acceptUnverified;
    SSL *ssl = engine->m_ssl.get();
    SSL_set_connect_state(ssl);
    const QByteArray name = serverName.toUtf8();
    if (isIpAddress(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.constData());
    } else if (!name.isEmpty()) {
        SSL_set_tlsext_host_name(ssl, name.constData());
        SSL_set1_host(ssl, name.constData());
    }
    const QByteArray wire = alpnWireFormat(alpn);
    if (!wire.isEmpty())
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char *>(wire.constData()), unsigned(wire.size()));
    engine->m_fromPeer = BIO_new(BIO_s_mem());
    engine->m_toPeer = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(engine->m_fromPeer, -1);
    SSL_set_bio(ssl, engine->m_fromPeer, engine->m_toPeer);
    SSL_set_app_data(ssl, engine.get());
    return engine;
}

TlsEngine::~TlsEngine() = default;

TlsEngine::Output TlsEngine::start()
{
    Output output;
    advance(output);
    return output;
}

TlsEngine::Output TlsEngine::fromPeer(QByteArrayView ciphertext)
{
    Output output;
    if (m_phase == Phase::Failed)
        return output;
    if (!ciphertext.isEmpty()) {
        BIO_write(m_fromPeer, ciphertext.data(), int(ciphertext.size()));
        m_completeUnread += completedRecordBytes(ciphertext);
    }
    advance(output);
    return output;
}

TlsEngine::Output TlsEngine::send(QByteArrayView plaintext)
{
    Output output;
    if (m_phase == Phase::Failed)
        return output;
    if (m_phase == Phase::Established && m_pending.isEmpty()) {
        // Encrypted straight from the caller's bytes; only what the library did not take waits.
        const qsizetype sent = writeNow(output, plaintext);
        if (m_phase == Phase::Failed)
            return output;
        m_pending.append(plaintext.data() + sent, plaintext.size() - sent);
    } else {
        m_pending.append(plaintext.data(), plaintext.size());
    }
    advance(output);
    return output;
}

TlsEngine::Output TlsEngine::close()
{
    Output output;
    m_closeRequested = true;
    advance(output);
    return output;
}

TlsEngine::Output TlsEngine::resumeAfterHello(const QByteArray &alpn)
{
    Output output;
    if (m_phase != Phase::WaitingAtHello)
        return output;
    m_alpnChoice = alpn;
    m_helloResumed = true;
    m_phase = Phase::Handshaking;
    advance(output);
    return output;
}

void TlsEngine::advance(Output &output)
{
    SSL *ssl = m_ssl.get();
    if (m_phase == Phase::Handshaking) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl);
        if (result == 1) {
            m_phase = Phase::Established;
            output.established = true;
        } else {
            const int error = SSL_get_error(ssl, result);
            if (error == SSL_ERROR_WANT_CLIENT_HELLO_CB) {
                m_phase = Phase::WaitingAtHello;
                output.helloArrived = true;
            } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                if (m_verifyError != X509_V_OK && !m_acceptUnverified)
                    fail(output, Failure::Certificate, describeVerifyFailure(m_verifyError, m_failedCertificate.get(), m_checkedName));
                else
                    fail(output, Failure::Protocol, takeOpenSslErrors());
            }
        }
    }
    if (m_phase == Phase::Established && !m_pending.isEmpty())
        m_pending.remove(0, writeNow(output, m_pending));
    if (m_phase == Phase::Established) {
        // The plaintext is no longer than the records that arrived whole: a buffer of that
        // size, not a record's, so that a small message keeps no 16 KiB allocation with it
        // into the boxes and the recording.
        qsizetype expected = std::exchange(m_completeUnread, 0);
        for (;;) {
            const size_t room = size_t(qMax<qsizetype>(expected, SSL_pending(ssl)));
            if (room == 0)
                break;
            const qsizetype before = output.plaintext.size();
            // Exactly: resize() alone would round the allocation up to the next step of growth.
            output.plaintext.reserve(before + qsizetype(room));
            output.plaintext.resize(before + qsizetype(room));
            size_t got = 0;
            ERR_clear_error();
            const int result = SSL_read_ex(ssl, output.plaintext.data() + before, room, &got);
            output.plaintext.resize(before + (result == 1 ? qsizetype(got) : 0));
            if (result == 1) {
                expected = qMax<qsizetype>(0, expected - qsizetype(got));
                continue;
            }
            const int error = SSL_get_error(ssl, result);
            if (error == SSL_ERROR_ZERO_RETURN)
                output.peerClosed = true;
            else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                fail(output, Failure::Protocol, takeOpenSslErrors());
            break;
        }
        if (m_closeRequested && m_pending.isEmpty() && !(SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN))
            SSL_shutdown(ssl);
    }
    drainToPeer(output);
}

qsizetype TlsEngine::completedRecordBytes(QByteArrayView ciphertext)
{
    // Each record: type, version (2 bytes), length (2 bytes), then that many bytes.
    qsizetype completed = 0;
    qsizetype at = 0;
    while (at < ciphertext.size()) {
        if (m_recordHeaderFill < 5) {
            const qsizetype take = qMin<qsizetype>(5 - m_recordHeaderFill, ciphertext.size() - at);
            std::memcpy(m_recordHeader + m_recordHeaderFill, ciphertext.data() + at, size_t(take));
            m_recordHeaderFill += int(take);
            at += take;
            if (m_recordHeaderFill < 5)
                break;
            m_recordBodyLeft = (qsizetype(m_recordHeader[3]) << 8) | m_recordHeader[4];
        }
        const qsizetype take = qMin(m_recordBodyLeft, ciphertext.size() - at);
        m_recordBodyLeft -= take;
        at += take;
        if (m_recordBodyLeft == 0) {
            completed += (qsizetype(m_recordHeader[3]) << 8) | m_recordHeader[4];
            m_recordHeaderFill = 0;
        }
    }
    return completed;
}

qsizetype TlsEngine::writeNow(Output &output, QByteArrayView plaintext)
{
    qsizetype sent = 0;
    while (sent < plaintext.size()) {
        size_t written = 0;
        ERR_clear_error();
        const int result = SSL_write_ex(m_ssl.get(), plaintext.data() + sent, size_t(plaintext.size() - sent), &written);
        if (result != 1) {
            const int error = SSL_get_error(m_ssl.get(), result);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                fail(output, Failure::Protocol, takeOpenSslErrors());
            break;
        }
        sent += qsizetype(written);
    }
    return sent;
}

void TlsEngine::fail(Output &output, Failure kind, const QString &text)
{
    m_phase = Phase::Failed;
    output.failure = kind;
    output.failureText = text.isEmpty() ? QStringLiteral("the TLS connection failed") : text;
}

void TlsEngine::drainToPeer(Output &output)
{
    const size_t pending = BIO_ctrl_pending(m_toPeer);
    if (pending == 0)
        return;
    const qsizetype before = output.toPeer.size();
    output.toPeer.resize(before + qsizetype(pending));
    const int got = BIO_read(m_toPeer, output.toPeer.data() + before, int(pending));
    output.toPeer.resize(before + qMax(got, 0));
}

QByteArray TlsEngine::agreedAlpn() const
{
    if (m_phase != Phase::Established)
        return {};
    const unsigned char *alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(m_ssl.get(), &alpn, &alpnLength);
    return QByteArray(reinterpret_cast<const char *>(alpn), int(alpnLength));
}

HandshakeInfo TlsEngine::info() const
{
    HandshakeInfo info;
    SSL *ssl = m_ssl.get();
    if (m_phase != Phase::Established)
        return info;
    info.version = QString::fromLatin1(SSL_get_version(ssl));
    if (const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl))
        info.cipher = QString::fromLatin1(SSL_CIPHER_get_name(cipher));
    info.alpn = agreedAlpn();
    if (m_serverContext) {
        info.serverName = m_hello.serverName;
        if (const X509 *own = SSL_get_certificate(ssl))
            info.ownCertificate = CertificateSummary::of(own);
    } else {
        info.serverName = m_checkedName;
        if (const X509 *peer = SSL_get0_peer_certificate(ssl))
            info.peerCertificate = CertificateSummary::of(peer);
        if (m_verifyError != X509_V_OK)
            info.acceptedDespite = describeVerifyFailure(m_verifyError, m_failedCertificate.get(), m_checkedName);
    }
    return info;
}

int TlsEngine::onClientHello(SSL *ssl, int *alert, void *)
{
    auto *engine = static_cast<TlsEngine *>(SSL_get_app_data(ssl));
    if (!engine || !engine->m_serverContext)
        return SSL_CLIENT_HELLO_ERROR;
    if (!engine->m_helloRead) {
        engine->m_helloRead = true;
        const unsigned char *data = nullptr;
        size_t length = 0;
        // server_name: a list of (type, length, name); the host name is type 0.
        if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &length) == 1 && length > 5 && data[2] == 0) {
            const size_t nameLength = (size_t(data[3]) << 8) | data[4];
            if (5 + nameLength <= length)
                engine->m_hello.serverName = QString::fromLatin1(reinterpret_cast<const char *>(data + 5), qsizetype(nameLength));
        }
        if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &length) == 1
            && length > 2) {
            const size_t listLength = (size_t(data[0]) << 8) | data[1];
            engine->m_hello.alpn = alpnFromWire(data + 2, qMin(listLength, length - 2));
        }
    }
    if (engine->m_waitAtHello && !engine->m_helloResumed)
        return SSL_CLIENT_HELLO_RETRY;

    engine->m_identity = engine->m_serverContext->identities().identityFor(engine->m_hello.serverName, engine->m_fallbackName);
    const Identity *identity = engine->m_identity.get();
    if (!identity || SSL_use_certificate(ssl, identity->certificate.get()) != 1
        || SSL_use_PrivateKey(ssl, identity->key.get()) != 1) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    for (const X509Ptr &issuer : identity->chain)
        SSL_add1_chain_cert(ssl, issuer.get());
    return SSL_CLIENT_HELLO_SUCCESS;
}

int TlsEngine::onSelectAlpn(SSL *ssl, const unsigned char **out, unsigned char *outLength, const unsigned char *in,
                            unsigned int inLength, void *)
{
    auto *engine = static_cast<TlsEngine *>(SSL_get_app_data(ssl));
    if (!engine || engine->m_alpnChoice.isEmpty())
        return SSL_TLSEXT_ERR_NOACK;
    unsigned int at = 0;
    while (at < inLength) {
        const unsigned int size = in[at];
        if (at + 1 + size > inLength)
            break;
        if (QByteArrayView(reinterpret_cast<const char *>(in + at + 1), qsizetype(size)) == engine->m_alpnChoice) {
            *out = in + at + 1;
            *outLength = static_cast<unsigned char>(size);
            return SSL_TLSEXT_ERR_OK;
        }
        at += 1 + size;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

int TlsEngine::onVerify(int ok, X509_STORE_CTX *store)
{
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *engine = ssl ? static_cast<TlsEngine *>(SSL_get_app_data(ssl)) : nullptr;
    if (!engine)
        return ok;
    if (!ok && engine->m_verifyError == X509_V_OK) {
        engine->m_verifyError = X509_STORE_CTX_get_error(store);
        if (X509 *certificate = X509_STORE_CTX_get_current_cert(store)) {
            X509_up_ref(certificate);
            engine->m_failedCertificate.reset(certificate);
        }
    }
    return engine->m_acceptUnverified ? 1 : ok;
}

} // namespace tls
