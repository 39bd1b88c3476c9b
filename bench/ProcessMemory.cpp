/*
 * Reads one memory figure in kB from a process's status file under /proc, afresh at each call.
 */
#include "ProcessMemory.h"

#include <QFile>

namespace {

double statusFieldKb(const char *field, const QString &process = QStringLiteral("self"))
{
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The colon makes the whole field name match, not just its beginning.
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key)) {
            bool ok = false;
            // From "VmRSS:   1234 kB" this takes 1234; a value that is no number gives -1.
            const double kb = line.mid(key.size()).trimmed().split(' ').value(0).toDouble(&ok);
            return ok ? kb : -1;
        }
    }
    return -1;
}

} // namespace

namespace ProcessMemory {

double residentKb()
{
    return statusFieldKb("VmRSS");
}

double peakResidentKb()
{
    return statusFieldKb("VmHWM");
}

double peakResidentKb(long long pid)
{
    return statusFieldKb("VmHWM", QString::number(pid));
}

} // namespace ProcessMemory
