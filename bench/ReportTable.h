#pragma once

#include "BenchRunner.h"

#include <QString>

// The printed results: a heading, one row per load, path and log setting (its rounds'
// lowest, median and highest main figure), and last the window's figures over socat's.
namespace ReportTable {

QString heading(const BenchReport &report);
QString columnTitles();
QString row(const BenchRow &row);
QStringList ratioLines(const BenchReport &report);
// The window with the conversation open beside it closed, and the conversation window's own
// timings over the recorded load; nothing when the conversation was not measured.
QStringList conversationLines(const BenchReport &report);
QString whole(const BenchReport &report);

} // namespace ReportTable
