#pragma once

#include "conversation/BackgroundSave.h"
#include "session/Recording.h"

#include <QList>
#include <QString>

#include <memory>

namespace conversation {

// Export pcapng…: the connections named (every one when none is) with the events about them, as
// exportPcapng writes them, of what was recorded when it starts.
std::unique_ptr<BackgroundSave> startPcapngExport(const session::Recording &recording, const QList<quint32> &connections,
                                                  const QString &path);

// Save raw…: the bytes of one direction of one connection, as they travelled, of what was
// recorded when it starts.
std::unique_ptr<BackgroundSave> startRawSave(const session::Recording &recording, quint32 connection,
                                             session::Direction direction, const QString &path);

} // namespace conversation
