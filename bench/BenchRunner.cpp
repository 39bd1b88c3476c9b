#include "BenchRunner.h"

#include "ReferencePaths.h"
#include "SocatRelay.h"
#include "WindowPath.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

namespace {

constexpr LoadKind kKinds[] = {LoadKind::ClientToServer, LoadKind::ServerToClient, LoadKind::RoundTrip};

} // namespace

LoadParams BenchConfig::params(LoadKind kind) const
{
    LoadParams p;
    p.kind = kind;
    p.bytes = kind == LoadKind::RoundTrip ? 0 : bulkBytes;
    p.rounds = kind == LoadKind::RoundTrip ? rounds : 0;
    p.warmupRounds = kind == LoadKind::RoundTrip ? warmupRounds : 0;
    p.budget = budget;
    return p;
}

const Measurement *BenchReport::find(const QString &path, LoadKind kind, int log) const
{
    for (const Measurement &m : rows)
        if (m.path == path && m.kind == kind && m.logToFile == log)
            return &m;
    return nullptr;
}

bool BenchReport::allIntact() const
{
    if (rows.empty())
        return false;
    for (const Measurement &m : rows)
        if (!m.intact)
            return false;
    return true;
}

QStringList BenchRunner::childArguments(const LoadParams &params, bool logToFile)
{
    return {QStringLiteral("--window-child"), loadKindName(params.kind),
            QStringLiteral("--log"), QString::number(logToFile ? 1 : 0),
            QStringLiteral("--bytes"), QString::number(params.bytes),
            QStringLiteral("--rounds"), QString::number(params.rounds),
            QStringLiteral("--warmup"), QString::number(params.warmupRounds),
            QStringLiteral("--budget-ms"), QString::number(params.budget.count())};
}

Measurement BenchRunner::inChildProcess(const LoadParams &params, bool logToFile) const
{
    Measurement failed;
    failed.path = QStringLiteral("window");
    failed.kind = params.kind;
    failed.logToFile = logToFile ? 1 : 0;

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(environment);
    child.start(m_config.program, childArguments(params, logToFile));
    // The child ends by itself within its budget; a margin covers its start and exit. Its
    // output is drained while it runs, so that a chatty child never blocks on a full pipe.
    const qint64 wait = params.budget.count() + 30000;
    QByteArray out;
    QByteArray err;
    QElapsedTimer clock;
    clock.start();
    while (child.state() != QProcess::NotRunning && clock.elapsed() < wait) {
        child.waitForFinished(100);
        out += child.readAllStandardOutput();
        err += child.readAllStandardError();
    }
    if (child.state() != QProcess::NotRunning) {
        child.kill();
        child.waitForFinished(5000);
        failed.error = QStringLiteral("the child process did not finish in %1 s").arg(wait / 1000);
        return failed;
    }
    out += child.readAllStandardOutput();
    err += child.readAllStandardError();
    const QString output = QString::fromLocal8Bit(out);
    for (const QString &line : output.split(u'\n'))
        if (auto m = Measurement::parse(line))
            return *m;
    // Its diagnostics are shown only when it failed: a healthy run prints font warnings.
    const QStringList said = QString::fromLocal8Bit(err).trimmed().split(u'\n');
    failed.error = QStringLiteral("the child process (exit %1) printed no measurement; it said: %2")
                       .arg(child.exitCode())
                       .arg(said.mid(std::max<qsizetype>(0, said.size() - 5)).join(QStringLiteral(" | ")));
    return failed;
}

Measurement BenchRunner::windowMeasurement(LoadKind kind, bool logToFile) const
{
    const LoadParams params = m_config.params(kind);
    return m_config.windowInChildProcess ? inChildProcess(params, logToFile)
                                         : measureThroughWindow(params, logToFile);
}

BenchReport BenchRunner::run(const std::function<void(const Measurement &)> &progress) const
{
    BenchReport report;
    report.config = m_config;
    report.cores = QThread::idealThreadCount();
    auto add = [&](Measurement m) {
        report.rows.push_back(std::move(m));
        if (progress)
            progress(report.rows.back());
    };

    for (LoadKind kind : kKinds)
        add(measureDirect(m_config.params(kind)));
    report.socatSkipped = SocatRelay::unavailableReason();
    if (report.socatSkipped.isEmpty())
        for (LoadKind kind : kKinds)
            add(measureThroughSocat(m_config.params(kind)));
    for (bool logToFile : {true, false})
        for (LoadKind kind : kKinds)
            add(windowMeasurement(kind, logToFile));
    return report;
}
