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
QString whole(const BenchReport &report);

} // namespace ReportTable
