#pragma once

#include <QByteArray>
#include <QString>

namespace conversation {

// The form a data row takes in a saved transcript and on the clipboard: every byte can be read
// back from it, and no literal text looks like a byte it stands for. Printable UTF-8 is
// written as itself; a backslash as "\\"; CR, LF and TAB as "\r", "\n" and "\t"; every other
// control byte, each byte of invalid UTF-8 and each byte of a character that does not print as
// "\xhh" (two lower-case hex digits). A row that begins like a header (">> ") or an event
// ("** ") has its first byte written as "\x3e" or "\x2a", so a data line is never mistaken
// for either. Line breaks of the file are not data: an LF byte is the "\n" before one.
namespace TranscriptEscape {

QString escaped(const QByteArray &bytes);
// The bytes an escaped row stands for; a backslash that starts no escape is taken as written.
QByteArray unescaped(const QString &line);

} // namespace TranscriptEscape

} // namespace conversation
