#include "replay/Headless.h"

#include "capture/SessionCapture.h"
#include "replay/CaptureImport.h"
#include "replay/Comparison.h"
#include "replay/RecordingServer.h"
#include "replay/Replayer.h"
#include "replay/TurnDiff.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace replay {

namespace {

enum Status { Identical = 0, Differ = 1, UsageOrFile = 2, Unreachable = 3 };

void say(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

int complain(const QString &text, int status = UsageOrFile)
{
    std::fprintf(stderr, "tcp-passthrough: %s\n", text.toLocal8Bit().constData());
    return status;
}

// "host:port", "[v6]:port"; the last colon separates the port.
bool splitHostPort(const QString &text, QString &host, quint16 &port)
{
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0)
        return false;
    host = text.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint number = text.mid(colon + 1).toUInt(&ok);
    if (!ok || number == 0 || number > 65535 || host.isEmpty())
        return false;
    port = quint16(number);
    return true;
}

struct Loaded
{
    CaptureImport import;
    quint32 connection = 0;
    Conversation conversation;
};

// Reads the recording and picks the connection, or says why not.
std::optional<Loaded> load(const QString &path, const QString &connectionText, QString &error)
{
    Loaded loaded;
    loaded.import = importCapture(path);
    if (!loaded.import.outcome.ok()) {
        // A replay of half a conversation would compare what was never recorded.
        error = QStringLiteral("%1: %2").arg(path, loaded.import.outcome.error);
        return std::nullopt;
    }
    const session::Recording &recording = *loaded.import.recording;
    if (connectionText.isEmpty()) {
        loaded.connection = firstConversation(recording);
        if (loaded.connection == 0) {
            error = QStringLiteral("%1 holds no connection on which a client sent something").arg(path);
            return std::nullopt;
        }
    } else {
        bool ok = false;
        loaded.connection = connectionText.toUInt(&ok);
        if (!ok || !recording.connection(loaded.connection)) {
            error = QStringLiteral("%1 holds no connection #%2").arg(path, connectionText);
            return std::nullopt;
        }
    }
    loaded.conversation = conversationOf(recording, loaded.connection);
    if (loaded.conversation.turnsOf(End::Dialler) == 0) {
        error = QStringLiteral("On connection #%1 of %2 the client sent nothing").arg(loaded.connection).arg(path);
        return std::nullopt;
    }
    return loaded;
}

int quietFrom(const QCommandLineParser &parser, bool &ok)
{
    ok = true;
    if (!parser.isSet(QStringLiteral("quiet")))
        return 500;
    const int value = parser.value(QStringLiteral("quiet")).toInt(&ok);
    ok = ok && value > 0 && value <= 3600000;
    return value;
}

int runReplay(const QCommandLineParser &parser)
{
    QString host;
    quint16 port = 0;
    if (!parser.isSet(QStringLiteral("server")) || !splitHostPort(parser.value(QStringLiteral("server")), host, port))
        return complain(QStringLiteral("--replay needs --server HOST:PORT"));
    ReplayOptions options;
    options.host = host;
    options.port = port;
    if (parser.isSet(QStringLiteral("pace"))) {
        const std::optional<Pace> pace = paceNamed(parser.value(QStringLiteral("pace")));
        if (!pace)
            return complain(QStringLiteral("--pace is recorded, fast or turns, not \"%1\"").arg(parser.value(QStringLiteral("pace"))));
        options.pace = *pace;
    }
    bool quietOk = false;
    options.quietMs = quietFrom(parser, quietOk);
    if (!quietOk)
        return complain(QStringLiteral("--quiet takes milliseconds, from 1 to 3600000"));
    QString error;
    const std::optional<IgnoreRules> rules = IgnoreRules::fromPatterns(parser.values(QStringLiteral("ignore")), &error);
    if (!rules)
        return complain(error);
    const QString path = parser.value(QStringLiteral("replay"));
    const std::optional<Loaded> loaded = load(path, parser.value(QStringLiteral("connection")), error);
    if (!loaded)
        return complain(error);

    Replayer replayer(loaded->conversation, options);
    QObject::connect(&replayer, &Replayer::finished, QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    replayer.start();
    QCoreApplication::exec();
    if (!replayer.reachedServer())
        return complain(replayer.errorString(), Unreachable);

    const Comparison comparison = compareConversations(loaded->conversation, replayer.replayed(), *rules, ComparedEnds::AnswersOnly);
    say(QStringLiteral("Replay of #%1 from %2 against %3:%4 at pace %5: %6 client turns sent\n")
            .arg(loaded->connection)
            .arg(path, host)
            .arg(port)
            .arg(nameOf(options.pace))
            .arg(replayer.turnsSent()));
    say(comparison.summary() + u'\n');
    for (const TurnComparison &turn : comparison.turns) {
        if (turn.differs())
            say(turnDiff(turn, *rules));
    }
    if (parser.isSet(QStringLiteral("save-replay"))) {
        const CaptureError saved = exportPcapng(*replayer.recording(), {}, parser.value(QStringLiteral("save-replay")));
        if (saved.failed())
            return complain(saved.message);
    }
    return comparison.identical() ? Identical : Differ;
}

int runServe(const QCommandLineParser &parser)
{
    if (!parser.isSet(QStringLiteral("listen-port")))
        return complain(QStringLiteral("--serve needs --listen-port P"));
    bool ok = false;
    const uint port = parser.value(QStringLiteral("listen-port")).toUInt(&ok);
    if (!ok || port > 65535)
        return complain(QStringLiteral("--listen-port takes a port from 0 (any free one) to 65535"));
    bool quietOk = false;
    const int quietMs = quietFrom(parser, quietOk);
    if (!quietOk)
        return complain(QStringLiteral("--quiet takes milliseconds, from 1 to 3600000"));
    QString error;
    const QString path = parser.value(QStringLiteral("serve"));
    const std::optional<Loaded> loaded = load(path, parser.value(QStringLiteral("connection")), error);
    if (!loaded)
        return complain(error);
    RecordingServer server(loaded->conversation, quietMs);
    if (!server.listen(quint16(port), &error))
        return complain(error, Unreachable);
    if (parser.isSet(QStringLiteral("once")))
        QObject::connect(&server, &RecordingServer::clientDone, QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    say(QStringLiteral("Serving #%1 from %2 on port %3\n").arg(loaded->connection).arg(path).arg(server.port()));
    QCoreApplication::exec();
    return Identical;
}

} // namespace

bool isHeadlessCommand(const QStringList &arguments)
{
    for (const QString &argument : arguments) {
        if (argument == QLatin1String("--replay") || argument.startsWith(QLatin1String("--replay="))
            || argument == QLatin1String("--serve") || argument.startsWith(QLatin1String("--serve=")))
            return true;
    }
    return false;
}

int runHeadless(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions({
        {QStringLiteral("replay"), QStringLiteral("Replay a recorded conversation against a server."), QStringLiteral("FILE")},
        {QStringLiteral("serve"), QStringLiteral("Serve a recorded conversation to clients."), QStringLiteral("FILE")},
        {QStringLiteral("connection"), QStringLiteral("The connection of the file (default: the first)."), QStringLiteral("N")},
        {QStringLiteral("server"), QStringLiteral("The server to replay against."), QStringLiteral("HOST:PORT")},
        {QStringLiteral("pace"), QStringLiteral("recorded, fast or turns (default)."), QStringLiteral("PACE")},
        {QStringLiteral("ignore"), QStringLiteral("Bytes matching this are not compared."), QStringLiteral("REGEX")},
        {QStringLiteral("quiet"), QStringLiteral("An answer quiet this long is whole (default 500)."), QStringLiteral("MS")},
        {QStringLiteral("save-replay"), QStringLiteral("Write the replay as a pcapng capture."), QStringLiteral("FILE")},
        {QStringLiteral("listen-port"), QStringLiteral("The port to serve on (0: any free one)."), QStringLiteral("P")},
        {QStringLiteral("once"), QStringLiteral("Serve one client, then end.")},
    });
    if (!parser.parse(application.arguments()))
        return complain(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return complain(QStringLiteral("Unexpected argument \"%1\"").arg(parser.positionalArguments().constFirst()));
    const bool replay = parser.isSet(QStringLiteral("replay"));
    const bool serve = parser.isSet(QStringLiteral("serve"));
    if (replay == serve)
        return complain(QStringLiteral("Give either --replay or --serve"));
    return replay ? runReplay(parser) : runServe(parser);
}

} // namespace replay
