#pragma once

#include "BenchRunner.h"

#include <QString>

// The printed results: a heading, one row per measurement, and last a line of ratios to socat.
namespace ReportTable {

QString heading(const BenchReport &report);
QString columnTitles();
QString row(const Measurement &m);
QString ratioLine(const BenchReport &report);
QString whole(const BenchReport &report);

} // namespace ReportTable
