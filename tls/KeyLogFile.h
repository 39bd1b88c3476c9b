#pragma once

#include <QString>

#include <memory>

namespace tls {

// The session keys of every handshake in the NSS key log format (SSLKEYLOGFILE) that
// Wireshark reads, so that a capture of the wire can be decrypted. The file holds secrets: it
// is created 0600, and an existing one must be a regular file of ours (it is made 0600 too).
class KeyLogFile final
{
public:
    struct Opened
    {
        std::shared_ptr<KeyLogFile> file; // null on failure
        QString error;
    };
    static Opened open(const QString &path);

    ~KeyLogFile();
    KeyLogFile(const KeyLogFile &) = delete;
    KeyLogFile &operator=(const KeyLogFile &) = delete;

    // One line as OpenSSL's key log callback gives it, without its line end. A line is a
    // handful of bytes per handshake, written at once so that a crash loses none.
    void append(const char *line);
    QString path() const { return m_path; }

private:
    KeyLogFile(int descriptor, QString path) : m_descriptor(descriptor), m_path(std::move(path)) {}

    int m_descriptor;
    QString m_path;
};

} // namespace tls
