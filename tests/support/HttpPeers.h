#pragma once

// Real HTTP peers for end-to-end tests: python3's http.server serving a folder.
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

// Bytes of every value in a repeatable order, for payloads that hide nothing.
inline QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char &c : bytes)
        c = char(random.generate());
    return bytes;
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// python3 -m http.server on 127.0.0.1 and a port it picks itself, serving one folder. Gone with
// the object.
class HttpServerProcess
{
public:
    HttpServerProcess() = default;
    HttpServerProcess(const HttpServerProcess &) = delete;
    HttpServerProcess &operator=(const HttpServerProcess &) = delete;
    ~HttpServerProcess() { stop(); }

    // True once the server said which port it listens on.
    bool start(const QString &folder)
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            return false;
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(python, {QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"),
                                 QStringLiteral("0"), QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                                 QStringLiteral("--directory"), folder});
        if (!m_process.waitForStarted())
            return false;
        const QRegularExpression portPattern(QStringLiteral("port (\\d+)"));
        QByteArray banner;
        QRegularExpressionMatch match;
        const bool said = QTest::qWaitFor([&] {
            banner += m_process.readAll();
            match = portPattern.match(QString::fromLatin1(banner));
            return match.hasMatch() || m_process.state() == QProcess::NotRunning;
        }, 15000);
        if (!said || !match.hasMatch())
            return false;
        m_port = match.captured(1);
        return true;
    }
    const QString &portText() const { return m_port; }
    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

private:
    QProcess m_process;
    QString m_port;
};
