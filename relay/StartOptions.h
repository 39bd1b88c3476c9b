#pragma once

#include "faults/FaultSettings.h"

#include <QString>
#include <QStringList>

#include <optional>

// What the command line asks of the window at start. Every value has been checked; applying
// them fills the window's boxes and clicks its buttons as a user would.
struct StartOptions
{
    std::optional<QString> serverHost; // as the address box takes it: no brackets around IPv6
    std::optional<QString> serverPort; // 1 to 65535, digits only
    std::optional<QString> listenPort; // 1 to 65535, digits only
    bool link = false;
    bool listen = false;
    bool noLog = false;
    std::optional<QString> logFolder;   // an existing folder, absolute
    std::optional<QString> boxFolder;   // an existing folder, absolute: where the boxes' files go
    std::optional<QString> captureFile; // absolute
    bool conversation = false;
    // --faults FILE first, then every fault option in the order given.
    faults::FaultSettings faults;
};

struct StartOptionsParse
{
    enum class Outcome { Start, ShowHelp, Error };

    Outcome outcome = Outcome::Start;
    StartOptions options;
    QString message; // the help text, or the error in words a user can act on
};

// Reads the program's arguments (the program name first, as QCoreApplication::arguments()).
StartOptionsParse parseStartOptions(const QStringList &arguments);

// True when the arguments ask for help, so that it can be shown before a window system is needed.
bool asksForHelp(const QStringList &arguments);
