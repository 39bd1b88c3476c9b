#pragma once

#include "CaptureError.h"
#include "CaptureRecording.h"

#include <QList>
#include <QString>

// Writes a recording to a pcapng file: every connection when connectionIds is empty, otherwise
// those connections and the events about them. The file appears whole or not at all: it is
// written beside its final name and renamed at the end.
CaptureError writePcapngFile(const CaptureRecording &recording, const QList<int> &connectionIds, const QString &path);
