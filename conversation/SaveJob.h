#pragma once

#include <QString>

namespace conversation {

// A file the conversation window writes while it keeps painting and taking input: the window
// gives it a slice of its thread now and then, shows its progress and can cancel it. The file
// appears whole or not at all.
class SaveJob
{
public:
    enum class State { Running, Done, Failed, Cancelled };

    virtual ~SaveJob() = default;

    // Works for about the given time on the window's thread; Running while there is more.
    virtual State step(int milliseconds) = 0;
    // Drops what was written; the file is left as it was.
    virtual void cancel() = 0;

    virtual State state() const = 0;
    virtual const QString &path() const = 0;
    // Why it failed.
    virtual const QString &error() const = 0;
    // Progress: done() of total() parts.
    virtual qint64 done() const = 0;
    virtual qint64 total() const = 0;
    virtual qint64 bytesWritten() const = 0;

    // What the window says when the job ends.
    virtual QString doneMessage() const;
    virtual QString failureMessage() const;
};

} // namespace conversation
