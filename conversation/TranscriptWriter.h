#pragma once

#include "conversation/SaveJob.h"
#include "conversation/TranscriptModel.h"

#include <QSaveFile>
#include <QString>

namespace conversation {

// Saves the transcript of a view (its connection, directions, events and symbols, in the mode
// asked for) to a file a slice at a time, so that the window keeps painting and taking input
// while a gigabyte is written. It reads the recording through a model of its own, over what
// was recorded when it started; the chunks are immutable, so nothing is copied. The file
// appears whole or not at all.
class TranscriptWriter final : public SaveJob
{
public:
    TranscriptWriter(const session::Recording &recording, const TranscriptModel &view, ViewMode mode, const QString &path);

    // Writes for about the given time; Running while there is more.
    State step(int milliseconds) override;
    // Drops what was written; the file is left as it was.
    void cancel() override;

    State state() const override { return m_state; }
    const QString &path() const override { return m_path; }
    // Why the save failed.
    const QString &error() const override { return m_error; }
    qint64 done() const override { return m_next; }
    qint64 total() const override { return m_model.entryCount(); }
    qint64 bytesWritten() const override { return m_bytes; }

private:
    void fail(const QString &reason);

    TranscriptModel m_model;
    QString m_path;
    QSaveFile m_file;
    QString m_error;
    qint64 m_next = 0;  // entry
    qint64 m_row = 0;   // row of that entry
    qint64 m_rows = -1; // its row count, once asked
    qint64 m_bytes = 0;
    State m_state = State::Running;
};

} // namespace conversation
