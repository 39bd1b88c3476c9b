#pragma once

#include "LoadRun.h"

#include <QString>

#include <chrono>

class WindowFixture;

namespace conversation {
class ConversationWindow;
}
namespace session {
class Recording;
}

// Opens the conversation window as a user does, with the status line's link, and waits until
// its transcript has been painted. nullptr (and error set) when it did not open or paint.
conversation::ConversationWindow *openConversation(WindowFixture &fixture, QString &error);

// After a load through the window with the conversation open: the view still follows (its last
// row is on screen), it holds every chunk and event recorded, and the recording holds exactly
// the bytes each peer sent, on both legs. Empty, or what is wrong.
QString conversationFollowsAndHolds(conversation::ConversationWindow &window, const session::Recording &recording,
                                    const PeerStreams &client, const PeerStreams &server);

// What a user waits for in the conversation window over a whole recorded load, each until the
// transcript has been painted: opening it, text to hex, hex to raw, the start and the end (Home
// and End in the text view), and a find of the stream's last bytes, which only its last chunk
// (and the copy the relay forwarded) holds, with the case box as it is (unchecked) and, for
// text, again with it checked; then an export of the whole recording. In milliseconds, -1 when
// not measured.
struct ConversationTimings
{
    double openMs = -1;
    double toHexMs = -1;
    double toRawMs = -1;
    double toStartMs = -1;
    double toEndMs = -1;
    double findMs = -1;      // from the click on Next until the match is shown
    double findStallMs = -1; // the longest the window's event loop waited meanwhile
    double findMatchCaseMs = -1; // text only: the same find with Match case checked
    // Export pcapng… of the whole recording, from the click until the file is whole: its time,
    // the window's longest stall meanwhile (a 1 ms timer), MB/s of the file and the growth of
    // the process's resident memory over what it was before.
    double exportMs = -1;
    double exportStallMs = -1;
    double exportMBps = -1;
    double exportMemoryMB = -1;
    QString error;
};

ConversationTimings timeConversation(WindowFixture &fixture, std::chrono::milliseconds budget);
