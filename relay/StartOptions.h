#pragma once

#include "faults/FaultSettings.h"

#include <QString>
#include <QStringList>

#include <optional>

// TLS on either side of the relay, as the command line sets it.
struct TlsOptions
{
    enum class ClientSide { Off, On, Auto }; // Auto: a client that speaks plain TCP is relayed as plain
    ClientSide clientSide = ClientSide::Off;
    bool serverSide = false;
    std::optional<QString> certificateFile; // PEM, shown to clients instead of the local authority's
    std::optional<QString> keyFile;
    bool insecure = false;                  // servers' certificates that fail their check are allowed
    std::optional<QString> exportAuthority; // write the local authority's certificate here and end
    std::optional<QString> keyLogFile;

    bool any() const { return clientSide != ClientSide::Off || serverSide; }
};
// The program's version, as "tcp-passthrough 0.1".
QString programVersionText();

// What the command line asks of the window at start. Every value has been checked; applying
// them fills the window's boxes and clicks its buttons as a user would.
struct StartOptions
{
    std::optional<QString> serverHost; // as the address box takes it: no brackets around IPv6
    std::optional<QString> serverPort; // 1 to 65535, digits only
    std::optional<QString> listenPort; // 1 to 65535, digits only
    std::optional<QString> listenAddress; // an IP address, as QHostAddress reads it: no brackets
    bool link = false;
    bool listen = false;
    bool noLog = false;
    std::optional<QString> logFolder;   // an existing folder, absolute
    std::optional<QString> boxFolder;   // an existing folder, absolute: where the boxes' files go
    // Bytes the boxes and the recording keep on disk at most, 0 for no bound; unset: the default
    // (a quarter of the box folder's free space at start, at most 64 GiB).
    std::optional<qint64> diskBudget;
    std::optional<QString> captureFile; // absolute
    bool conversation = false;
    TlsOptions tls;
    // --faults FILE first, then every fault option in the order given.
    faults::FaultSettings faults;
};

struct StartOptionsParse
{
    enum class Outcome { Start, ShowHelp, ShowVersion, Error };

    Outcome outcome = Outcome::Start;
    StartOptions options;
    QString message; // the help or version text, or the error in words a user can act on
};

// Reads the program's arguments (the program name first, as main receives them). It needs no
// QCoreApplication and no window system, so that every answer is given before one starts;
// the window system's own options (-platform, -style, ...) are let through for QApplication.
StartOptionsParse parseStartOptions(const QStringList &arguments);

// True when the arguments ask for help, so that it can be shown before a window system is needed.
bool asksForHelp(const QStringList &arguments);
