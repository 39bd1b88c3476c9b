#pragma once

#include "LoadRun.h"

#include <QString>

#include <cstdint>
#include <vector>

class frmTCPPassThrough;
class TextBoxView;

// Sets the window up for a relay run the way a user does: clears the boxes, types the server
// and listen ports, clicks Link, sets the log box, clicks Listen. Also tells when the boxes
// that a load goes through show all of it.
class WindowDriver final
{
public:
    explicit WindowDriver(frmTCPPassThrough &window);

    // Returns an empty string, or what went wrong.
    QString prepare(std::uint16_t sinkPort, bool logToFile);
    std::uint16_t listenPort() const;

    // The boxes that a load shows up in.
    std::vector<TextBoxView *> boxesOf(LoadKind kind) const;
    // Each of those boxes holds expectedBytes and its screen has caught up with them.
    bool boxesShow(LoadKind kind, qint64 expectedBytes) const;

private:
    template<typename T>
    T *control(const char *name) const;
    void click(const char *name) const;

    frmTCPPassThrough &m_window;
};
