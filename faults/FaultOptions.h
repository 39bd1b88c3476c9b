#pragma once

#include "faults/FaultSettings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace faults {

// The command-line forms of the faults, each option's value read into settings. DIR is c2s,
// s2c or both. A value that does not read returns a message that starts with the option and
// its value, in words a user can act on; the settings are then left as they were.
//   --delay DIR:MS[:JITTER]            --rate DIR:BYTES_PER_S
//   --slice DIR:BYTES[:VARIATION[:MS]] --limit DIR:BYTES:close|reset
//   --blackhole DIR[:MS]               --slow-close DIR:MS
//   --hold DIR                         --on-match DIR:text|hex|regex:PATTERN:ACTION
// with ACTION hold, delay=MS, replace=HEXBYTES, drop, close or reset.
namespace options {
inline const QString kDelay = QStringLiteral("delay");
inline const QString kRate = QStringLiteral("rate");
inline const QString kSlice = QStringLiteral("slice");
inline const QString kLimit = QStringLiteral("limit");
inline const QString kBlackHole = QStringLiteral("blackhole");
inline const QString kSlowClose = QStringLiteral("slow-close");
inline const QString kHold = QStringLiteral("hold");
inline const QString kOnMatch = QStringLiteral("on-match");
inline const QString kFaults = QStringLiteral("faults");
} // namespace options

// The option names without dashes, in the order the help lists them; each with its value's
// name and help text.
struct FaultOptionHelp
{
    QString name;
    QString valueName;
    QString help;
};
QList<FaultOptionHelp> faultOptionHelp();

// Reads one option's value into settings; nullopt when it read, the message otherwise.
std::optional<QString> applyFaultOption(const QString &name, const QString &value, FaultSettings &settings);

// One rule in its command-line form, "c2s:text:GET:hold".
struct RuleParse
{
    std::optional<Rule> rule;
    QString error;
};
RuleParse parseRule(const QString &text);
QString ruleToText(const Rule &rule);
// "hold", "delay=200", "replace=0d0a" ...
std::optional<RuleAction> parseAction(const QString &text);
QString actionToText(const RuleAction &action);

// The settings as a file the panel saves and --faults loads (JSON).
QByteArray settingsToJson(const FaultSettings &settings);
struct SettingsParse
{
    std::optional<FaultSettings> settings;
    QString error;
};
SettingsParse settingsFromJson(const QByteArray &json);
// Reads the file; the message names the file and what is wrong with it.
SettingsParse loadSettingsFile(const QString &path);
// Writes the file; an empty string when it was written, the reason otherwise.
QString saveSettingsFile(const FaultSettings &settings, const QString &path);

} // namespace faults
