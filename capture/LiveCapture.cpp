#include "LiveCapture.h"

#include "net/SocketEndpoint.h"
#include "session/SessionRecorder.h"

#include <QPointer>

LiveCapture::LiveCapture(QObject *parent)
    : QObject(parent)
{
}

LiveCapture::~LiveCapture()
{
    stop();
}

CaptureError LiveCapture::start(const QString &path, const session::SessionRecorder &recorder, SocketEndpoint *client,
                                SocketEndpoint *server)
{
    stop();
    if (const CaptureError error = m_writer.open(path); error.failed())
        return error;
    m_path = path;
    m_recorder = &recorder;
    m_reader = SessionCaptureReader();
    QPointer<LiveCapture> self(this);
    m_writer.setFailureHandler([self](const QString &message) {
        // From the writer's thread to this object's.
        QMetaObject::invokeMethod(
            self.data(),
            [self, message] {
                if (self) {
                    self->stop();
                    emit self->failed(message);
                }
            },
            Qt::QueuedConnection);
    });
    // Connected after the recorder's own, so the recorder has taken the chunk when these run.
    for (SocketEndpoint *endpoint : {client, server}) {
        m_follows << connect(endpoint, &SocketEndpoint::received, this, &LiveCapture::takeNew)
                  << connect(endpoint, &SocketEndpoint::sent, this, &LiveCapture::takeNew);
    }
    m_follows << connect(&recorder, &session::SessionRecorder::eventRecorded, this, &LiveCapture::takeNew)
              << connect(&recorder, &session::SessionRecorder::sentAfterClose, this, &LiveCapture::takeNew)
              << connect(&recorder, &session::SessionRecorder::cleared, this, [this] { m_reader.recordingCleared(); });
    takeNew();
    return {};
}

void LiveCapture::takeNew()
{
    if (!m_recorder || m_writer.failed())
        return;
    m_connections.clear();
    m_records.clear();
    m_reader.readNew(*m_recorder, m_connections, m_records);
    for (const CaptureConnection &connection : m_connections)
        m_writer.addConnection(connection);
    for (CaptureRecord &record : m_records)
        m_writer.add(std::move(record));
}

void LiveCapture::stop()
{
    for (const QMetaObject::Connection &follow : std::as_const(m_follows))
        disconnect(follow);
    m_follows.clear();
    m_recorder = nullptr;
    m_writer.close();
}
