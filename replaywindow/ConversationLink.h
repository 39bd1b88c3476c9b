#pragma once

#include "session/Recording.h"

#include <QString>

#include <functional>

class QWidget;

namespace conversation {
class ConversationWindow;
}

namespace replaywindow {

class CaptureWindow;

// Puts the connections of the capture window of owner (opened from files, copied, replayed) in
// the conversation window's list beside the live ones, with its "Open capture…" and "Replay or
// compare…" buttons: a replay or comparison is set up in the capture window, which also shows
// comparisons side by side.
// windowServer names the server of the relay's window ("host:port", empty for none): a replay
// goes there unless another was named in the capture window.
void linkConversation(conversation::ConversationWindow &conversation, const session::Recording &live, QWidget *owner,
                      std::function<QString()> windowServer = {});
// Reads a capture file into the capture window and shows its first connection in the
// conversation window, with what reading said (where a damaged file stopped). False when
// nothing could be read.
bool openInConversation(conversation::ConversationWindow &conversation, CaptureWindow &captures, const QString &path);
// Hands connections of the conversation window to the capture window: live ones are copied in
// first ("live #N"). Two are compared at once; one is selected there, ready to replay.
void replayOrCompare(conversation::ConversationWindow &conversation, CaptureWindow &captures,
                     const session::Recording &live, bool opened, const QList<quint32> &connections,
                     const QString &windowServer = {});

} // namespace replaywindow
