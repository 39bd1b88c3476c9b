#pragma once

#include "LoadRun.h"

#include <QString>

#include <cstdint>
#include <vector>

class TextBoxView;
class WindowFixture;

// Sets the window up for a relay run the way a user does: clears the boxes, types the server
// and listen ports, clicks Link, sets the log box, clicks Listen. Also tells when the boxes
// that a load goes through show all of it.
class WindowDriver final
{
public:
    explicit WindowDriver(WindowFixture &fixture);

    // Returns an empty string, or what went wrong. The listen port is one that the system picks
    // (port 0), or with fixedListenPort one reserved until the click, for listening again.
    QString prepare(std::uint16_t sinkPort, bool logToFile, bool fixedListenPort = false);
    std::uint16_t listenPort() const;

    // The boxes that a load shows up in: the client's bytes in the left column, the server's
    // in the right one.
    std::vector<TextBoxView *> boxesOf(bool clientToServer, bool serverToClient) const;
    std::vector<TextBoxView *> allBoxes() const { return boxesOf(true, true); }
    // Each of these boxes holds expectedBytes and its screen has caught up with them.
    static bool boxesShow(const std::vector<TextBoxView *> &boxes, qint64 expectedBytes);

private:
    WindowFixture &m_fixture;
};
