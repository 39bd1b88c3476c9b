#pragma once

#include <QStringList>

namespace replay {

// Whether the command line asks for a replay or for serving a recording, which run without
// a window (and without a display).
bool isHeadlessCommand(const QStringList &arguments);

// Runs `--replay FILE [--connection N] --server HOST:PORT [--pace recorded|fast|turns]
// [--ignore REGEX]... [--quiet MS] [--save-replay FILE]` or `--serve FILE [--connection N]
// --listen-port P [--once] [--quiet MS]` on a QCoreApplication of its own, printing to
// standard output. Returns the exit status: 0 identical (or served), 1 the answers differ,
// 2 a usage or file error, 3 the server cannot be reached (or the port not listened on).
int runHeadless(int argc, char *argv[]);

} // namespace replay
