#pragma once

// tshark as the independent reader of capture files.
#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <utility>

struct TsharkRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline bool tsharkAvailable()
{
    return !QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty();
}

// Runs tshark on file with the given arguments; checksums are verified so that a bad one shows
// as a TCP analysis flag and as a bad checksum status.
inline TsharkRun runTshark(const QString &file, const QStringList &arguments)
{
    QProcess process;
    QStringList all{QStringLiteral("-n"), QStringLiteral("-o"), QStringLiteral("tcp.check_checksum:TRUE"),
                    QStringLiteral("-o"), QStringLiteral("ip.check_checksum:TRUE"),
                    QStringLiteral("-r"), file};
    all += arguments;
    process.start(QStringLiteral("tshark"), all);
    TsharkRun run;
    if (!process.waitForFinished(120000))
        return run;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// The bytes of one TCP stream as `-z follow,tcp,raw,N` gives them: node 0 (the end that sent
// the first packet) and node 1 (its lines indented by a tab).
inline std::pair<QByteArray, QByteArray> followStream(const QString &file, int stream)
{
    const TsharkRun run = runTshark(file, {QStringLiteral("-q"), QStringLiteral("-z"),
                                           QStringLiteral("follow,tcp,raw,%1").arg(stream)});
    QByteArray first;
    QByteArray second;
    bool inside = false;
    for (const QByteArray &line : run.out.split('\n')) {
        if (line.startsWith("====")) {
            inside = true;
            continue;
        }
        if (!inside || line.startsWith("Follow:") || line.startsWith("Filter:") || line.startsWith("Node ")
            || line.trimmed().isEmpty())
            continue;
        if (line.startsWith('\t'))
            second += QByteArray::fromHex(line.trimmed());
        else
            first += QByteArray::fromHex(line.trimmed());
    }
    return {first, second};
}

// One line per frame, the fields separated by tabs; options go to tshark first (`-d` to decode
// a port chosen by the system as a protocol, for one).
inline QList<QByteArray> tsharkFields(const QString &file, const QStringList &fields, const QString &filter = {},
                                      const QStringList &options = {})
{
    QStringList arguments = options;
    arguments << QStringLiteral("-T") << QStringLiteral("fields");
    for (const QString &field : fields)
        arguments << QStringLiteral("-e") << field;
    if (!filter.isEmpty())
        arguments << QStringLiteral("-Y") << filter;
    QList<QByteArray> lines = runTshark(file, arguments).out.split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

// Walks a pcapng file block by block: how many packet blocks it holds whole, and where the
// last whole block ends.
struct PcapngBlockWalk
{
    int packets = 0;
    qint64 wholeEnd = 0;
};

inline PcapngBlockWalk walkPcapngBlocks(const QByteArray &file)
{
    PcapngBlockWalk walk;
    qint64 offset = 0;
    while (offset + 12 <= file.size()) {
        const quint32 type = qFromLittleEndian<quint32>(file.constData() + offset);
        const quint32 length = qFromLittleEndian<quint32>(file.constData() + offset + 4);
        if (length < 12 || length % 4 != 0 || offset + length > file.size()
            || qFromLittleEndian<quint32>(file.constData() + offset + length - 4) != length)
            break;
        if (type == 6)
            ++walk.packets;
        offset += length;
    }
    walk.wholeEnd = offset;
    return walk;
}
