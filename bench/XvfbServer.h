#pragma once

#include <QProcess>
#include <QString>

// A virtual X server for measuring the window on a real X display: Xvfb picks a display
// number that is free and says which; stopped when this goes.
class XvfbServer final
{
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    bool isRunning() const { return !m_display.isEmpty(); }
    // ":<number>", for DISPLAY.
    const QString &display() const { return m_display; }
    const QString &error() const { return m_error; }

private:
    QProcess m_process;
    QString m_display;
    QString m_error;
};
