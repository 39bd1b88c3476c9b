#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace session {
class Recording;
struct EventRecord;
}

// Which failure or warning the status line keeps in view. Each concern (a side, the log, the
// capture) holds at most one; it stands until what it is about changes (a new connect, a log
// entry written again), and the newest one that still stands is the one shown. Every text
// says what went wrong and what follows from it for the user.
class StatusWarnings
{
public:
    enum class Concern { ClientSide, ServerSide, Log, Capture, Tls, Note };

    // linkModeOn is read afresh whenever a text depends on it.
    StatusWarnings(const session::Recording &recording, std::function<bool()> linkModeOn);

    // Each returns true when the text shown changed.
    bool eventRecorded(const session::EventRecord &event);
    bool raise(Concern concern, const QString &text);
    bool settle(Concern concern);

    // The newest standing warning; empty when none stands.
    QString shown() const;
    // Whose warning is shown; none when none stands.
    std::optional<Concern> shownConcern() const;

private:
    struct Standing
    {
        Concern concern;
        QString text;
        quint64 order = 0;
    };
    // The server side's failed attempt, kept until the next attempt.
    struct ServerFailure
    {
        QString target; // "127.0.0.1:80", or the host as typed
        QString eventText;
        QString reason;
        bool refused = false;
    };

    // Puts text up for the concern; renew makes it the newest even if it stood already.
    void put(Concern concern, const QString &text, bool renew);
    void remove(Concern concern);
    // The server side's text now: it names the client when one is connected in link mode.
    QString serverText() const;
    void updateServerText(bool renew);

    const session::Recording &m_recording;
    std::function<bool()> m_linkModeOn;
    std::vector<Standing> m_standing;
    quint64 m_nextOrder = 1;
    std::optional<ServerFailure> m_serverFailure;
    std::optional<QString> m_client; // "127.0.0.1 43936" while a client is connected
};
