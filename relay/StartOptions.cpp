#include "StartOptions.h"

#include "faults/FaultOptions.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>

namespace {

const QString kServer = QStringLiteral("server");
const QString kListenPort = QStringLiteral("listen-port");
const QString kLink = QStringLiteral("link");
const QString kListen = QStringLiteral("listen");
const QString kNoLog = QStringLiteral("no-log");
const QString kLogFolder = QStringLiteral("log-folder");
const QString kBoxFolder = QStringLiteral("box-folder");
const QString kCapture = QStringLiteral("capture");
const QString kConversation = QStringLiteral("conversation");

void describe(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "TCP-IP Passthrough: a relay between one TCP client and one TCP server.\n"
        "Without options the window starts closed on both sides. Options fill its boxes and\n"
        "press its buttons as a user would."));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions({
        {{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and end.")},
        {kServer, QStringLiteral("Server to connect to, e.g. 127.0.0.1:80, example.org:443 or [::1]:8080."),
         QStringLiteral("host:port")},
        {kListenPort, QStringLiteral("Local port to listen on for the client (1 to 65535)."), QStringLiteral("port")},
        {kLink, QStringLiteral("Start in link mode: forward each side's data to the other.")},
        {kListen, QStringLiteral("Start listening at once.")},
        {kNoLog, QStringLiteral("Start with \"Log To File\" unchecked.")},
        {kLogFolder, QStringLiteral("Write the daily traffic logs into this existing folder instead of the executable's."),
         QStringLiteral("folder")},
        {kBoxFolder, QStringLiteral("Keep the traffic that the boxes show in files inside this existing folder instead of\n"
                                    "the system's temporary folder (they are removed when the window closes)."),
         QStringLiteral("folder")},
        {kCapture, QStringLiteral("Capture every connection into this pcapng file while relaying."), QStringLiteral("file")},
        {kConversation, QStringLiteral("Open the conversation window.")},
    });
    for (const faults::FaultOptionHelp &fault : faults::faultOptionHelp())
        parser.addOption(QCommandLineOption(fault.name, fault.help, fault.valueName));
}

bool isPortText(const QString &text)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    const int port = text.toInt();
    return port >= 1 && port <= 65535;
}

// Splits HOST:PORT; an IPv6 address comes in brackets so that its colons are not the port's.
std::optional<QString> splitServer(const QString &text, QString &host, QString &port)
{
    const QString usage = QStringLiteral("--server %1: ").arg(text);
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return usage + QStringLiteral("the IPv6 address has no closing bracket, e.g. [::1]:8080.");
        host = text.mid(1, close - 1);
        if (text.mid(close + 1, 1) != QLatin1String(":"))
            return usage + QStringLiteral("a port must follow the address, e.g. [::1]:8080.");
        port = text.mid(close + 2);
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol)
            return usage + QStringLiteral("\"%1\" in brackets is no IPv6 address.").arg(host);
    } else {
        const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
        if (colon < 0)
            return usage + QStringLiteral("give the port after a colon, e.g. 127.0.0.1:80.");
        host = text.left(colon);
        port = text.mid(colon + 1);
        if (host.contains(QLatin1Char(':')))
            return usage + QStringLiteral("write an IPv6 address in brackets, e.g. [::1]:8080.");
    }
    if (host.isEmpty())
        return usage + QStringLiteral("the host is missing, e.g. 127.0.0.1:80.");
    for (const QChar c : host) {
        if (c.isSpace() || c == QLatin1Char('/') || c == QLatin1Char('[') || c == QLatin1Char(']'))
            return usage + QStringLiteral("\"%1\" is no host name or address.").arg(host);
    }
    if (!isPortText(port))
        return usage + QStringLiteral("the port must be a whole number from 1 to 65535, not \"%1\".").arg(port);
    return std::nullopt;
}

StartOptionsParse failure(const QString &message)
{
    StartOptionsParse parse;
    parse.outcome = StartOptionsParse::Outcome::Error;
    parse.message = message;
    return parse;
}

// The values are read in faults/; here they are only gathered, the file's first.
std::optional<QString> readFaults(const QCommandLineParser &parser, faults::FaultSettings &settings)
{
    const QString &file = faults::options::kFaults;
    if (parser.values(file).size() > 1)
        return QStringLiteral("--%1 is given more than once.").arg(file);
    if (parser.isSet(file)) {
        const faults::SettingsParse loaded = faults::loadSettingsFile(parser.value(file));
        if (!loaded.settings)
            return QStringLiteral("--%1 %2").arg(file, loaded.error);
        settings = *loaded.settings;
    }
    for (const faults::FaultOptionHelp &fault : faults::faultOptionHelp()) {
        if (fault.name == file)
            continue;
        for (const QString &value : parser.values(fault.name))
            if (std::optional<QString> error = faults::applyFaultOption(fault.name, value, settings))
                return *error;
    }
    return std::nullopt;
}

} // namespace

bool asksForHelp(const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == QLatin1String("--"))
            break;
        if (argument == QLatin1String("--help") || argument == QLatin1String("-help") || argument == QLatin1String("-h")
            || argument == QLatin1String("-?"))
            return true;
    }
    return false;
}

StartOptionsParse parseStartOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    describe(parser);
    if (asksForHelp(arguments)) {
        StartOptionsParse help;
        help.outcome = StartOptionsParse::Outcome::ShowHelp;
        // Shown before QCoreApplication exists, which would otherwise name the program.
        const QString text = parser.helpText();
        help.message = QStringLiteral("Usage: tcp-passthrough [options]") + text.mid(text.indexOf(QLatin1Char('\n')));
        return help;
    }
    if (!parser.parse(arguments)) {
        QString error = parser.errorText();
        if (!error.endsWith(QLatin1Char('.')))
            error += QLatin1Char('.');
        return failure(error);
    }
    if (!parser.positionalArguments().isEmpty())
        return failure(QStringLiteral("Unexpected argument \"%1\".").arg(parser.positionalArguments().first()));
    for (const QString &name : {kServer, kListenPort, kLogFolder, kBoxFolder, kCapture}) {
        if (parser.values(name).size() > 1)
            return failure(QStringLiteral("--%1 is given more than once.").arg(name));
    }

    StartOptionsParse parse;
    StartOptions &options = parse.options;
    if (parser.isSet(kServer)) {
        QString host;
        QString port;
        if (const std::optional<QString> error = splitServer(parser.value(kServer), host, port))
            return failure(*error);
        options.serverHost = host;
        options.serverPort = port;
    }
    if (parser.isSet(kListenPort)) {
        const QString port = parser.value(kListenPort);
        if (!isPortText(port))
            return failure(QStringLiteral("--listen-port %1: the port must be a whole number from 1 to 65535.").arg(port));
        options.listenPort = port;
    }
    if (parser.isSet(kLogFolder)) {
        const QString folder = parser.value(kLogFolder);
        const QFileInfo info(folder);
        if (folder.isEmpty() || !info.exists())
            return failure(QStringLiteral("--log-folder %1: there is no such folder.").arg(folder));
        if (!info.isDir())
            return failure(QStringLiteral("--log-folder %1: this is a file, not a folder.").arg(folder));
        options.logFolder = QDir::cleanPath(info.absoluteFilePath());
    }
    if (parser.isSet(kBoxFolder)) {
        const QString folder = parser.value(kBoxFolder);
        const QFileInfo info(folder);
        if (folder.isEmpty() || !info.exists())
            return failure(QStringLiteral("--box-folder %1: there is no such folder.").arg(folder));
        if (!info.isDir())
            return failure(QStringLiteral("--box-folder %1: this is a file, not a folder.").arg(folder));
        options.boxFolder = QDir::cleanPath(info.absoluteFilePath());
    }
    if (parser.isSet(kCapture)) {
        const QString file = parser.value(kCapture);
        const QFileInfo info(file);
        if (file.isEmpty())
            return failure(QStringLiteral("--capture needs a file name."));
        if (info.isDir())
            return failure(QStringLiteral("--capture %1: this is a folder; name a file in it.").arg(file));
        if (!info.absoluteDir().exists())
            return failure(QStringLiteral("--capture %1: the folder %2 does not exist.").arg(file, info.absolutePath()));
        options.captureFile = QDir::cleanPath(info.absoluteFilePath());
    }
    if (const std::optional<QString> error = readFaults(parser, options.faults))
        return failure(*error);
    options.link = parser.isSet(kLink);
    options.listen = parser.isSet(kListen);
    options.noLog = parser.isSet(kNoLog);
    options.conversation = parser.isSet(kConversation);
    return parse;
}
