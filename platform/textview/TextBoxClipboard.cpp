/*
 * Puts bytes on the system clipboard both exactly and as plain text, and prefers the exact form
 * when reading them back.
 */
#include "textview/TextBoxClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

void TextBoxClipboard::put(const QByteArray &bytes)
{
    auto *data = new QMimeData;
    data->setText(QString::fromUtf8(bytes));
    data->setData(QLatin1String(kBytesMimeType), bytes);
    // The clipboard takes ownership of data, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(data);
}

bool TextBoxClipboard::canPaste()
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    return data && (data->hasFormat(QLatin1String(kBytesMimeType)) || !data->text().isEmpty());
}

QByteArray TextBoxClipboard::pasted()
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    if (!data)
        return {};
    // The box's own bytes are returned untouched; only plain text has its line breaks changed.
    return data->hasFormat(QLatin1String(kBytesMimeType)) ? data->data(QLatin1String(kBytesMimeType))
                                                           : withCrLf(data->text());
}

QByteArray TextBoxClipboard::withCrLf(const QString &text)
{
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size() + in.size() / 8);
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char ch = in[i];
        if (ch == '\r' || ch == '\n') {
            out += "\r\n";
            // Skips the LF of a CR LF pair, so that it gives one break and not two. An LF followed
            // by a CR counts as two breaks.
            if (ch == '\r' && i + 1 < in.size() && in[i + 1] == '\n')
                ++i;
        } else {
            out += ch;
        }
    }
    return out;
}
