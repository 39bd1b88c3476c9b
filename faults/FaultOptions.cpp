#include "faults/FaultOptions.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

#include <functional>
#include <limits>
#include <variant>

namespace faults {

namespace {

constexpr qint64 kMaxMs = 3'600'000;             // an hour: longer is no test
constexpr qint64 kMaxSliceBytes = 16 * 1024 * 1024;
constexpr qint64 kMaxBytes = std::numeric_limits<qint64>::max() / 2;

// Which ways a DIR names; nullopt for none of c2s, s2c and both.
std::optional<std::array<bool, kWayCount>> waysOf(const QString &text)
{
    if (text == QLatin1String("c2s"))
        return std::array<bool, kWayCount>{true, false};
    if (text == QLatin1String("s2c"))
        return std::array<bool, kWayCount>{false, true};
    if (text == QLatin1String("both"))
        return std::array<bool, kWayCount>{true, true};
    return std::nullopt;
}

QString waysText(const std::array<bool, kWayCount> &ways)
{
    return ways[0] && ways[1] ? QStringLiteral("both") : ways[0] ? QStringLiteral("c2s") : QStringLiteral("s2c");
}

// A whole number of digits within [low, high].
std::optional<qint64> wholeNumber(const QString &text, qint64 low, qint64 high)
{
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    const qint64 value = text.toLongLong();
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

class ValueReader
{
public:
    ValueReader(const QString &name, const QString &value)
        : m_name(name)
        , m_value(value)
    {
    }
    QString error(const QString &why) const { return QStringLiteral("--%1 %2: %3").arg(m_name, m_value, why); }

private:
    QString m_name;
    QString m_value;
};

const QString kDirWords = QStringLiteral("the direction must be c2s, s2c or both");

std::optional<QString> setEach(const std::array<bool, kWayCount> &ways, FaultSettings &settings,
                               const std::function<void(WayFaults &)> &set)
{
    for (Way way : kWays)
        if (ways[size_t(way)])
            set(settings.of(way));
    return std::nullopt;
}

} // namespace

QList<FaultOptionHelp> faultOptionHelp()
{
    using namespace options;
    return {
        {kDelay, QStringLiteral("dir:ms[:jitter]"),
         QStringLiteral("Forward each chunk of that direction (c2s, s2c or both) ms milliseconds late, "
                        "± jitter, in order.")},
        {kRate, QStringLiteral("dir:bytes_per_s"), QStringLiteral("Forward at most this many bytes per second (one second of burst).")},
        {kSlice, QStringLiteral("dir:bytes[:variation[:ms]]"),
         QStringLiteral("Forward each chunk in pieces of bytes (± variation), ms apart.")},
        {kLimit, QStringLiteral("dir:bytes:close|reset"), QStringLiteral("After this many bytes in that direction, close or reset both sides.")},
        {kBlackHole, QStringLiteral("dir[:ms]"),
         QStringLiteral("Read and show that direction's chunks but forward none; close both sides ms after "
                        "the first one swallowed.")},
        {kSlowClose, QStringLiteral("dir:ms"), QStringLiteral("Pass a side's end of sending on ms milliseconds late.")},
        {kHold, QStringLiteral("dir"), QStringLiteral("Hold that direction's chunks in the Faults window until forwarded by hand.")},
        {kOnMatch, QStringLiteral("dir:text|hex|regex:pattern:action"),
         QStringLiteral("A rule: when a chunk contains the pattern, act: hold, delay=ms, replace=hexbytes, "
                        "drop, close or reset. Rules are tried in the order given.")},
        {kFaults, QStringLiteral("file"), QStringLiteral("Load faults and rules saved from the Faults window.")},
    };
}

std::optional<RuleAction> parseAction(const QString &text)
{
    RuleAction action;
    if (text == QLatin1String("hold")) {
        action.kind = RuleActionKind::Hold;
    } else if (text == QLatin1String("drop")) {
        action.kind = RuleActionKind::Drop;
    } else if (text == QLatin1String("close")) {
        action.kind = RuleActionKind::Close;
    } else if (text == QLatin1String("reset")) {
        action.kind = RuleActionKind::Reset;
    } else if (text.startsWith(QLatin1String("delay="))) {
        const std::optional<qint64> ms = wholeNumber(text.mid(6), 0, kMaxMs);
        if (!ms)
            return std::nullopt;
        action.kind = RuleActionKind::Delay;
        action.delayMs = int(*ms);
    } else if (text.startsWith(QLatin1String("replace="))) {
        const std::optional<QByteArray> bytes = bytesFromHex(text.mid(8));
        if (!bytes)
            return std::nullopt;
        action.kind = RuleActionKind::Replace;
        action.replacement = *bytes;
    } else {
        return std::nullopt;
    }
    return action;
}

QString actionToText(const RuleAction &action)
{
    switch (action.kind) {
    case RuleActionKind::Hold: return QStringLiteral("hold");
    case RuleActionKind::Delay: return QStringLiteral("delay=%1").arg(action.delayMs);
    case RuleActionKind::Replace: return QStringLiteral("replace=") + QString::fromLatin1(action.replacement.toHex());
    case RuleActionKind::Drop: return QStringLiteral("drop");
    case RuleActionKind::Close: return QStringLiteral("close");
    case RuleActionKind::Reset: return QStringLiteral("reset");
    }
    return QString();
}

RuleParse parseRule(const QString &text)
{
    RuleParse parse;
    // The pattern may hold colons; the direction and kind come first and the action last.
    const qsizetype first = text.indexOf(u':');
    const qsizetype second = first < 0 ? -1 : text.indexOf(u':', first + 1);
    const qsizetype last = text.lastIndexOf(u':');
    if (first < 0 || second < 0 || last <= second) {
        parse.error = QStringLiteral("write DIR:text|hex|regex:PATTERN:ACTION, e.g. c2s:text:GET:hold");
        return parse;
    }
    const std::optional<std::array<bool, kWayCount>> ways = waysOf(text.left(first));
    if (!ways) {
        parse.error = kDirWords;
        return parse;
    }
    Rule rule;
    rule.ways = *ways;
    const QString kind = text.mid(first + 1, second - first - 1);
    rule.pattern = text.mid(second + 1, last - second - 1);
    if (kind == QLatin1String("text")) {
        rule.kind = MatchKind::Text;
    } else if (kind == QLatin1String("hex")) {
        rule.kind = MatchKind::Hex;
        if (!bytesFromHex(rule.pattern)) {
            parse.error = QStringLiteral("\"%1\" is not whole bytes in hex digits").arg(rule.pattern);
            return parse;
        }
    } else if (kind == QLatin1String("regex")) {
        rule.kind = MatchKind::Regex;
        const QRegularExpression expression(rule.pattern);
        if (!expression.isValid()) {
            parse.error = QStringLiteral("the regular expression does not read: %1").arg(expression.errorString());
            return parse;
        }
    } else {
        parse.error = QStringLiteral("the kind of match must be text, hex or regex, not \"%1\"").arg(kind);
        return parse;
    }
    if (rule.pattern.isEmpty() || (rule.kind != MatchKind::Regex && rule.literal().isEmpty())) {
        parse.error = QStringLiteral("the pattern is empty");
        return parse;
    }
    const std::optional<RuleAction> action = parseAction(text.mid(last + 1));
    if (!action) {
        parse.error = QStringLiteral("the action must be hold, delay=MS, replace=HEXBYTES, drop, close or reset, not \"%1\"")
                          .arg(text.mid(last + 1));
        return parse;
    }
    rule.action = *action;
    parse.rule = rule;
    return parse;
}

QString ruleToText(const Rule &rule)
{
    const QString kind = rule.kind == MatchKind::Text ? QStringLiteral("text")
                         : rule.kind == MatchKind::Hex ? QStringLiteral("hex")
                                                       : QStringLiteral("regex");
    return QStringLiteral("%1:%2:%3:%4").arg(waysText(rule.ways), kind, rule.pattern, actionToText(rule.action));
}

std::optional<QString> applyFaultOption(const QString &name, const QString &value, FaultSettings &settings)
{
    using namespace options;
    const ValueReader reader(name, value);
    if (name == kOnMatch) {
        const RuleParse parse = parseRule(value);
        if (!parse.rule)
            return reader.error(parse.error + u'.');
        settings.rules.push_back(*parse.rule);
        return std::nullopt;
    }
    const QStringList parts = value.split(u':');
    const std::optional<std::array<bool, kWayCount>> ways = waysOf(parts.value(0));
    if (!ways)
        return reader.error(kDirWords + u'.');
    const auto ms = [&](qsizetype index, const QString &what) -> std::variant<qint64, QString> {
        const std::optional<qint64> number = wholeNumber(parts.value(index), 0, kMaxMs);
        if (!number)
            return reader.error(QStringLiteral("%1 must be a whole number of milliseconds from 0 to %2.").arg(what).arg(kMaxMs));
        return *number;
    };
    const auto tooMany = [&](qsizetype allowed) { return parts.size() > allowed; };

    if (name == kDelay) {
        if (parts.size() < 2 || tooMany(3))
            return reader.error(QStringLiteral("write DIR:MS or DIR:MS:JITTER, e.g. s2c:200:20."));
        const auto delay = ms(1, QStringLiteral("the delay"));
        if (const QString *error = std::get_if<QString>(&delay))
            return *error;
        Delay set{int(std::get<qint64>(delay)), 0};
        if (parts.size() == 3) {
            const auto jitter = ms(2, QStringLiteral("the jitter"));
            if (const QString *error = std::get_if<QString>(&jitter))
                return *error;
            set.jitterMs = int(std::get<qint64>(jitter));
            if (set.jitterMs > set.ms)
                return reader.error(QStringLiteral("the jitter cannot be larger than the delay."));
        }
        return setEach(*ways, settings, [&](WayFaults &f) { f.delay = set; });
    }
    if (name == kRate) {
        if (parts.size() != 2)
            return reader.error(QStringLiteral("write DIR:BYTES_PER_S, e.g. s2c:1000000."));
        const std::optional<qint64> rate = wholeNumber(parts[1], 1, kMaxBytes);
        if (!rate)
            return reader.error(QStringLiteral("the rate must be a whole number of bytes per second, at least 1."));
        return setEach(*ways, settings, [&](WayFaults &f) { f.rateBytesPerSecond = *rate; });
    }
    if (name == kSlice) {
        if (parts.size() < 2 || tooMany(4))
            return reader.error(QStringLiteral("write DIR:BYTES[:VARIATION[:MS]], e.g. s2c:7 or s2c:10:3:50."));
        const std::optional<qint64> bytes = wholeNumber(parts[1], 1, kMaxSliceBytes);
        if (!bytes)
            return reader.error(QStringLiteral("the piece size must be a whole number of bytes from 1 to %1.").arg(kMaxSliceBytes));
        Slice set{int(*bytes), 0, 0};
        if (parts.size() >= 3) {
            const std::optional<qint64> variation = wholeNumber(parts[2], 0, *bytes - 1);
            if (!variation)
                return reader.error(QStringLiteral("the variation must be a whole number of bytes below the piece size."));
            set.variation = int(*variation);
        }
        if (parts.size() == 4) {
            const auto gap = ms(3, QStringLiteral("the time between pieces"));
            if (const QString *error = std::get_if<QString>(&gap))
                return *error;
            set.gapMs = int(std::get<qint64>(gap));
        }
        return setEach(*ways, settings, [&](WayFaults &f) { f.slice = set; });
    }
    if (name == kLimit) {
        if (parts.size() != 3)
            return reader.error(QStringLiteral("write DIR:BYTES:close or DIR:BYTES:reset, e.g. s2c:1000:reset."));
        const std::optional<qint64> bytes = wholeNumber(parts[1], 0, kMaxBytes);
        if (!bytes)
            return reader.error(QStringLiteral("the limit must be a whole number of bytes."));
        Limit set{*bytes, Ending::Close};
        if (parts[2] == QLatin1String("reset"))
            set.ending = Ending::Reset;
        else if (parts[2] != QLatin1String("close"))
            return reader.error(QStringLiteral("after the limit comes close or reset, not \"%1\".").arg(parts[2]));
        return setEach(*ways, settings, [&](WayFaults &f) { f.limit = set; });
    }
    if (name == kBlackHole) {
        if (tooMany(2))
            return reader.error(QStringLiteral("write DIR or DIR:MS, e.g. s2c or s2c:3000."));
        BlackHole set;
        if (parts.size() == 2) {
            const auto after = ms(1, QStringLiteral("the time before closing"));
            if (const QString *error = std::get_if<QString>(&after))
                return *error;
            set.closeAfterMs = int(std::get<qint64>(after));
        }
        return setEach(*ways, settings, [&](WayFaults &f) { f.blackHole = set; });
    }
    if (name == kSlowClose) {
        if (parts.size() != 2)
            return reader.error(QStringLiteral("write DIR:MS, e.g. s2c:2000."));
        const auto late = ms(1, QStringLiteral("the close's delay"));
        if (const QString *error = std::get_if<QString>(&late))
            return *error;
        return setEach(*ways, settings, [&](WayFaults &f) { f.slowCloseMs = int(std::get<qint64>(late)); });
    }
    if (name == kHold) {
        if (tooMany(1))
            return reader.error(QStringLiteral("write only the direction: c2s, s2c or both."));
        return setEach(*ways, settings, [](WayFaults &f) { f.hold = true; });
    }
    return reader.error(QStringLiteral("this is no fault option."));
}

namespace {

QJsonObject wayToJson(const WayFaults &f)
{
    QJsonObject o;
    if (f.delay)
        o[QStringLiteral("delay")] = QJsonObject{{QStringLiteral("ms"), f.delay->ms}, {QStringLiteral("jitter"), f.delay->jitterMs}};
    if (f.rateBytesPerSecond)
        o[QStringLiteral("rate")] = double(*f.rateBytesPerSecond);
    if (f.slice)
        o[QStringLiteral("slice")] = QJsonObject{{QStringLiteral("bytes"), f.slice->bytes},
                                                 {QStringLiteral("variation"), f.slice->variation},
                                                 {QStringLiteral("gap"), f.slice->gapMs}};
    if (f.limit)
        o[QStringLiteral("limit")] = QJsonObject{{QStringLiteral("bytes"), double(f.limit->bytes)},
                                                 {QStringLiteral("then"), endingName(f.limit->ending)}};
    if (f.blackHole)
        o[QStringLiteral("blackhole")] = QJsonObject{{QStringLiteral("closeAfter"), f.blackHole->closeAfterMs}};
    if (f.slowCloseMs)
        o[QStringLiteral("slowClose")] = *f.slowCloseMs;
    if (f.hold)
        o[QStringLiteral("hold")] = true;
    return o;
}

// Each value goes through the command-line reading, so a file can hold nothing that the
// command line would refuse.
std::optional<QString> wayFromJson(const QJsonObject &o, const QString &dir, FaultSettings &settings)
{
    using namespace options;
    const auto number = [](const QJsonValue &v) { return QString::number(qint64(v.toDouble(-1))); };
    const auto apply = [&](const QString &name, const QString &value) { return applyFaultOption(name, dir + value, settings); };
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString key = it.key();
        const QJsonObject sub = it.value().toObject();
        std::optional<QString> error;
        if (key == QLatin1String("delay"))
            error = apply(kDelay, u':' + number(sub[QStringLiteral("ms")]) + u':' + number(sub[QStringLiteral("jitter")]));
        else if (key == QLatin1String("rate"))
            error = apply(kRate, u':' + number(it.value()));
        else if (key == QLatin1String("slice"))
            error = apply(kSlice, u':' + number(sub[QStringLiteral("bytes")]) + u':' + number(sub[QStringLiteral("variation")])
                                      + u':' + number(sub[QStringLiteral("gap")]));
        else if (key == QLatin1String("limit"))
            error = apply(kLimit, u':' + number(sub[QStringLiteral("bytes")]) + u':' + sub[QStringLiteral("then")].toString());
        else if (key == QLatin1String("blackhole"))
            error = apply(kBlackHole, u':' + number(sub[QStringLiteral("closeAfter")]));
        else if (key == QLatin1String("slowClose"))
            error = apply(kSlowClose, u':' + number(it.value()));
        else if (key == QLatin1String("hold")) {
            if (it.value().toBool())
                error = apply(kHold, QString());
        } else
            error = QStringLiteral("\"%1\" is no fault").arg(key);
        if (error)
            return error;
    }
    return std::nullopt;
}

} // namespace

QByteArray settingsToJson(const FaultSettings &settings)
{
    QJsonObject root;
    root[QStringLiteral("c2s")] = wayToJson(settings.of(Way::ClientToServer));
    root[QStringLiteral("s2c")] = wayToJson(settings.of(Way::ServerToClient));
    QJsonArray rules;
    for (const Rule &rule : settings.rules)
        rules.append(ruleToText(rule));
    root[QStringLiteral("rules")] = rules;
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

SettingsParse settingsFromJson(const QByteArray &json)
{
    SettingsParse parse;
    QJsonParseError jsonError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &jsonError);
    if (document.isNull() || !document.isObject()) {
        parse.error = jsonError.error != QJsonParseError::NoError ? jsonError.errorString() : QStringLiteral("it holds no JSON object");
        return parse;
    }
    const QJsonObject root = document.object();
    FaultSettings settings;
    for (const QString &dir : {QStringLiteral("c2s"), QStringLiteral("s2c")}) {
        if (const std::optional<QString> error = wayFromJson(root[dir].toObject(), dir, settings)) {
            parse.error = *error;
            return parse;
        }
    }
    for (const QJsonValue &value : root[QStringLiteral("rules")].toArray()) {
        const RuleParse rule = parseRule(value.toString());
        if (!rule.rule) {
            parse.error = QStringLiteral("rule \"%1\": %2").arg(value.toString(), rule.error);
            return parse;
        }
        settings.rules.push_back(*rule.rule);
    }
    parse.settings = settings;
    return parse;
}

SettingsParse loadSettingsFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        SettingsParse parse;
        parse.error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return parse;
    }
    SettingsParse parse = settingsFromJson(file.read(1024 * 1024));
    if (!parse.settings)
        parse.error = QStringLiteral("%1: %2").arg(path, parse.error);
    return parse;
}

QString saveSettingsFile(const FaultSettings &settings, const QString &path)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    file.write(settingsToJson(settings));
    if (!file.commit())
        return file.errorString();
    return QString();
}

} // namespace faults
