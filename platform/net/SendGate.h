#pragma once

#include <QObject>

// Holds bytes for a peer back until the entries logged before them are written, so that a
// chunk that is logged and then forwarded reaches the peer only once its log entry is in the
// file, while the log is written on a thread of its own.
//
// Tickets are issued and passed on the gate's thread, in order: bytes queued after a ticket
// was issued wait until it has passed; bytes queued with nothing outstanding go at once.
class SendGate final : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    quint64 issue() { return ++m_issued; }
    quint64 lastIssued() const { return m_issued; }
    bool hasPassed(quint64 ticket) const { return ticket <= m_passed; }
    // Every ticket up to upTo has passed; opened() if that let any through.
    void pass(quint64 upTo);

signals:
    void opened();

private:
    quint64 m_issued = 0;
    quint64 m_passed = 0;
};
