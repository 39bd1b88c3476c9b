#pragma once

#include <QString>

// The outcome of writing a capture: no message on success, otherwise one a user can act on.
struct CaptureError
{
    QString message;

    bool ok() const { return message.isEmpty(); }
    bool failed() const { return !message.isEmpty(); }
};
