#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

// How much disk the boxes and the recording may fill together. Past it, the store drops its
// oldest segments, so that a relay that runs for days keeps the newest traffic instead of
// filling the disk.
namespace DiskBudget {

// The default: a quarter of what the box folder's file system has free at start, at most this.
inline constexpr qint64 kLargestDefault = qint64(64) << 30;
// A smaller budget would hold fewer segments than the store needs to drop one and keep going.
inline constexpr qint64 kSmallest = qint64(4) << 20;

struct Parsed
{
    // The budget in bytes; 0 for none (everything is kept until the disk is full).
    qint64 bytes = 0;
    QString error; // set when the text is not a size, in words a user can act on
};

// Reads a size as the command line and the window take it: a number, with a decimal part or
// not, and a binary unit: K, M, G or T, alone or followed by "iB" or "B" (4G, 4GiB, 512M,
// 1.5G, 300MB). "0" and "off" mean no budget. A bare number is refused, since it is not clear
// whether it counts bytes or mebibytes.
Parsed parse(const QString &text);

// A quarter of freeBytes, at most kLargestDefault and at least kSmallest; kLargestDefault when
// the free space is not known (freeBytes < 0).
qint64 defaultFor(qint64 freeBytes);

// What the file system of folder has free for this user, or -1.
qint64 freeBytesOf(const QString &folder);

// "2.1 GiB", "512.0 MiB", "900 B": one decimal, binary units.
QString formatBytes(qint64 bytes);

// The marked line that stands where dropped traffic was: "2.1 GiB of older traffic dropped".
QString droppedText(qint64 bytes);

} // namespace DiskBudget
