#pragma once

// Waiting on the event loop for a condition, for tests that wait thousands of times: QTRY
// polls every 50 ms, this wakes on every event instead, so a short wait costs what the
// events cost.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace EventWait {

// Runs events, and the deletes deferred meanwhile, until done() holds or the time is up;
// returns done().
template<typename Condition>
bool until(Condition &&done, int timeoutMs = 10000)
{
    if (done())
        return true;
    const QDeadlineTimer deadline(timeoutMs);
    // Blocking for the next event could outlast the deadline when nothing more happens.
    QTimer wake;
    wake.start(20);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (done())
            return true;
    }
    return done();
}

// Waits until steady() holds and, at that moment, no event of any kind is waiting: nothing
// that is already under way can still change what the test is about to look at.
template<typename Condition>
bool settle(Condition &&steady, int timeoutMs = 10000)
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.start(20);
    int quietPolls = 0;
    while (!deadline.hasExpired()) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const bool handled = dispatcher->processEvents(QEventLoop::AllEvents);
        if (handled) {
            quietPolls = 0;
            continue;
        }
        if (steady()) {
            if (++quietPolls >= 3)
                return true;
            continue;
        }
        quietPolls = 0;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return false;
}

} // namespace EventWait
