#pragma once

#include <limits>

#include <QDateTime>
#include <QLocale>
#include <QString>

// The services of the host runtime that the window's handlers use besides its controls: the
// folder of the executable, the clock and the locale, and the event pump. Tests give the window
// a runtime of their own to move the log folder or the clock.
class WindowRuntime
{
public:
    virtual ~WindowRuntime() = default;

    // Path of the folder that holds the executable, without a trailing separator.
    virtual QString applicationFolder() const = 0;
    // The local date and time now.
    virtual QDateTime now() const = 0;
    // The locale whose short date and time separator the log's time stamps use.
    virtual QLocale locale() const = 0;
    // Runs the events waiting on the thread; when none is waiting, blocks until one arrives,
    // since only an event can change what a waiting handler polls.
    virtual void yieldToEventPump() = 0;
    // The folder in which the boxes keep their bytes, in a private folder of their own.
    virtual QString boxStorageParent() const = 0;
};

class QtWindowRuntime : public WindowRuntime
{
public:
    QString applicationFolder() const override;
    // Local time, with the offset from UTC found once a second: finding it has the C library
    // look at the zone file again, which cost more than a small log entry's write.
    QDateTime now() const override;
    QLocale locale() const override;
    void yieldToEventPump() override;
    // The system's temporary folder.
    QString boxStorageParent() const override;

private:
    mutable qint64 m_offsetSecond = std::numeric_limits<qint64>::min();
    mutable int m_offsetSeconds = 0;
};
