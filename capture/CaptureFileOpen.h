#pragma once

#include <QString>

// Opens path for a capture to be written from its start: a new file readable and writable by
// its owner only, whatever the umask, or an existing regular file emptied first, as tshark
// overwrites one. A FIFO that nobody reads is refused at once instead of waiting for a reader
// (one that a reader holds open, such as Wireshark reading live, is written to), and so is a
// link or a folder.
struct CaptureFileOpen
{
    int descriptor = -1; // -1 when refused
    QString reason;      // why, in words a user can act on

    static CaptureFileOpen open(const QString &path);
};
