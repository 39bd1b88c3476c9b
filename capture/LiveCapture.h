#pragma once

#include "CaptureError.h"
#include "CaptureFileWriter.h"
#include "SessionCapture.h"

#include <QObject>
#include <QString>

class SocketEndpoint;

namespace session {
class SessionRecorder;
}

// Captures a session to a pcapng file while it is relayed: each chunk and event that the
// recorder takes is handed to the file's writer at once, which writes it on a thread of its
// own. A write failure stops the capture and is told once through failed(); relaying goes on.
class LiveCapture final : public QObject
{
    Q_OBJECT

public:
    explicit LiveCapture(QObject *parent = nullptr);
    ~LiveCapture() override;

    // Opens the file and follows the recorder from now on (what it holds already is written
    // first). The endpoints are the ones that the recorder observes: their chunks reach the
    // capture as soon as the recorder has taken them.
    CaptureError start(const QString &path, const session::SessionRecorder &recorder, SocketEndpoint *client,
                       SocketEndpoint *server);
    // Writes what is queued and closes the file.
    void stop();

    bool isCapturing() const { return m_recorder && !m_writer.failed(); }
    const QString &path() const { return m_path; }
    CaptureFileWriter &writer() { return m_writer; }

signals:
    void failed(const QString &message);

private:
    void takeNew();

    const session::SessionRecorder *m_recorder = nullptr;
    SessionCaptureReader m_reader;
    CaptureFileWriter m_writer;
    QString m_path;
    std::vector<CaptureConnection> m_connections;
    std::vector<CaptureRecord> m_records;
    QList<QMetaObject::Connection> m_follows;
};
