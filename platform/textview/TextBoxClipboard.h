#pragma once

#include <QByteArray>
#include <QString>

// The text boxes' side of the clipboard: a copy puts the exact bytes on it in a format of the
// boxes' own beside the plain text, so that a box gets back also bytes that are not UTF-8;
// text from other programs comes in with its line breaks as CR LF, as Enter types them.
class TextBoxClipboard final
{
public:
    static constexpr const char *kBytesMimeType = "application/x-tcp-passthrough-bytes";

    static void put(const QByteArray &bytes);
    static bool canPaste();
    // What a paste inserts; empty when the clipboard holds nothing to paste.
    static QByteArray pasted();
    // Every kind of line break as CR LF.
    static QByteArray withCrLf(const QString &text);
};
