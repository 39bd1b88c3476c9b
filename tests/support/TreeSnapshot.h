#pragma once

// Everything under a folder as it stands, links not followed: the path, the kind, the owner and
// the mode of each entry, a link's target and a file's bytes. Two snapshots compare equal
// only if nothing in the tree was added, removed, replaced or changed.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <sys/stat.h>

inline QStringList treeSnapshot(const QString &root)
{
    QStringList entries;
    const auto describe = [&](const QString &relative, const auto &self) -> void {
        const QString path = relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
        struct stat info{};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
            entries << relative + QStringLiteral(" missing");
            return;
        }
        QString line = QStringLiteral("%1 %2 uid=%3 mode=%4").arg(relative).arg(info.st_mode >> 12).arg(info.st_uid).arg(info.st_mode & 07777, 0, 8);
        if (S_ISLNK(info.st_mode)) {
            entries << line + QStringLiteral(" -> ") + QFile::symLinkTarget(path);
        } else if (S_ISREG(info.st_mode)) {
            QFile file(path);
            entries << line + QStringLiteral(" bytes=")
                    + QString::fromLatin1((file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable")).toHex());
        } else if (S_ISDIR(info.st_mode)) {
            entries << line;
            const QStringList names = QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                                          QDir::Name);
            for (const QString &name : names)
                self(relative.isEmpty() ? name : relative + QLatin1Char('/') + name, self);
        } else {
            entries << line;
        }
    };
    describe(QString(), describe);
    return entries;
}
