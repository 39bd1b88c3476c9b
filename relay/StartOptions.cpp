#include "StartOptions.h"

#include "store/DiskBudget.h"

#include "faults/FaultOptions.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>

namespace {

const QString kServer = QStringLiteral("server");
const QString kListenPort = QStringLiteral("listen-port");
const QString kListenAddress = QStringLiteral("listen-address");
const QString kLink = QStringLiteral("link");
const QString kListen = QStringLiteral("listen");
const QString kNoLog = QStringLiteral("no-log");
const QString kLogFolder = QStringLiteral("log-folder");
const QString kBoxFolder = QStringLiteral("box-folder");
const QString kDiskBudget = QStringLiteral("disk-budget");
const QString kCapture = QStringLiteral("capture");
const QString kConversation = QStringLiteral("conversation");
const QString kTlsClient = QStringLiteral("tls-client");
const QString kTlsServer = QStringLiteral("tls-server");
const QString kTlsCert = QStringLiteral("tls-cert");
const QString kTlsKey = QStringLiteral("tls-key");
const QString kTlsInsecure = QStringLiteral("tls-insecure");
const QString kExportCa = QStringLiteral("export-ca");
const QString kKeyLog = QStringLiteral("keylog");
const QString kVersion = QStringLiteral("version");

// Options that QApplication reads for the window system; they are none of the program's own.
const char *const kWindowSystemOptionsWithValue[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                                     "style", "stylesheet", "display", "session", "qwindowgeometry",
                                                     "qwindowtitle", "qwindowicon"};
const char *const kWindowSystemSwitches[] = {"reverse", "nograb", "dograb", "sync"};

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
        {kListenAddress, QStringLiteral("Listen on this address of the machine only, e.g. 127.0.0.1 or ::1, instead of "
                                        "on every address."),
         QStringLiteral("address")},
        {kLink, QStringLiteral("Start in link mode: forward each side's data to the other.")},
        {kListen, QStringLiteral("Start listening at once.")},
        {kNoLog, QStringLiteral("Start with \"Log To File\" unchecked.")},
        {kLogFolder, QStringLiteral("Write the daily traffic logs into this existing folder instead of the executable's."),
         QStringLiteral("folder")},
        {kBoxFolder, QStringLiteral("Keep the traffic that the boxes show in files inside this existing folder instead of "
                                    "the system's temporary folder (they are removed when the window closes)."),
         QStringLiteral("folder")},
        {kDiskBudget, QStringLiteral("Keep at most this much traffic on disk for the boxes and the recording, e.g. 4G, 4GiB, "
                                     "512M or 1.5G (binary units); past it the oldest is dropped and a line says how much. "
                                     "0 or off keeps everything. Default: a quarter of the box folder's free space, at "
                                     "most 64 GiB."),
         QStringLiteral("size")},
        {kCapture, QStringLiteral("Capture every connection into this pcapng file while relaying."), QStringLiteral("file")},
        {kConversation, QStringLiteral("Open the conversation window.")},
        {kTlsClient, QStringLiteral("Speak TLS to the client: on (the default when no value follows), or auto to relay a client whose first bytes are no TLS handshake as plain TCP."),
         QStringLiteral("on|auto")},
        {kTlsServer, QStringLiteral("Speak TLS to the server, checking its certificate against the system's trust store.")},
        {kTlsCert, QStringLiteral("Show clients this PEM certificate (and the chain after it) instead of one signed by the local authority; needs --tls-key."),
         QStringLiteral("file")},
        {kTlsKey, QStringLiteral("The PEM private key of --tls-cert."), QStringLiteral("file")},
        {kTlsInsecure, QStringLiteral("Connect to a TLS server even when its certificate fails the check (said in the status line while it applies).")},
        {kExportCa, QStringLiteral("Write the local certificate authority's certificate (made on first use) to this file as PEM, for clients to trust, and end."),
         QStringLiteral("file")},
        {kKeyLog, QStringLiteral("Append the TLS session keys of both sides to this file (created 0600) in the key log format that Wireshark reads."),
         QStringLiteral("file")},
        {QStringLiteral("open"), QStringLiteral("Open this capture (pcap or pcapng) in the \"Captures and replays\" window; may be given more than once."),
         QStringLiteral("file")},
        {QStringLiteral("replay"), QStringLiteral("Without a window: replay a connection of this capture against --server and compare the answers with the recorded ones (docs/replay.md has its options)."),
         QStringLiteral("file")},
        {QStringLiteral("serve"), QStringLiteral("Without a window: answer clients on --listen-port with the recorded server side of this capture (docs/replay.md)."),
         QStringLiteral("file")},
        {kVersion, QStringLiteral("Show the program's version and end.")},
    });
    for (const faults::FaultOptionHelp &fault : faults::faultOptionHelp())
        parser.addOption(QCommandLineOption(fault.name, fault.help, fault.valueName));
    for (const char *name : kWindowSystemOptionsWithValue) {
        QCommandLineOption option(QLatin1String(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char *name : kWindowSystemSwitches) {
        QCommandLineOption option{QString::fromLatin1(name)};
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

// The unknown option as it was written, dashes and all ("--bogus", "-x").
QString writtenAs(const QStringList &arguments, const QString &name)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == QLatin1String("--"))
            break;
        if (!argument.startsWith(QLatin1Char('-')))
            continue;
        const QString written = argument.section(QLatin1Char('='), 0, 0);
        qsizetype dashes = 0;
        while (dashes < written.size() && written[dashes] == QLatin1Char('-'))
            ++dashes;
        if (written.mid(dashes) == name)
            return written;
    }
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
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

QString programVersionText()
{
    return QStringLiteral("tcp-passthrough " RELAY_VERSION);
}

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

namespace {

// --tls-client takes a value that may be left out: without one, or before another option, it
// means on.
QStringList withTlsClientValue(const QStringList &arguments)
{
    QStringList out;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        out << arguments[i];
        const bool bare = arguments[i] == QLatin1String("--tls-client") || arguments[i] == QLatin1String("-tls-client");
        if (bare && (i + 1 == arguments.size() || arguments[i + 1].startsWith(QLatin1Char('-'))))
            out << QStringLiteral("on");
    }
    return out;
}

std::optional<QString> readableFile(const QString &option, const QString &file)
{
    const QFileInfo info(file);
    if (file.isEmpty() || !info.exists())
        return QStringLiteral("--%1 %2: there is no such file.").arg(option, file);
    if (!info.isFile() || !info.isReadable())
        return QStringLiteral("--%1 %2: this is not a file that can be read.").arg(option, file);
    return std::nullopt;
}

std::optional<QString> writableFileName(const QString &option, const QString &file)
{
    const QFileInfo info(file);
    if (file.isEmpty())
        return QStringLiteral("--%1 needs a file name.").arg(option);
    if (info.isDir())
        return QStringLiteral("--%1 %2: this is a folder; name a file in it.").arg(option, file);
    if (!info.absoluteDir().exists())
        return QStringLiteral("--%1 %2: the folder %3 does not exist.").arg(option, file, info.absolutePath());
    return std::nullopt;
}

} // namespace

StartOptionsParse parseStartOptions(const QStringList &givenArguments)
{
    const QStringList arguments = withTlsClientValue(givenArguments);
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
        if (!parser.unknownOptionNames().isEmpty())
            return failure(QStringLiteral("Unknown option '%1'.").arg(writtenAs(arguments, parser.unknownOptionNames().first())));
        QString error = parser.errorText();
        if (!error.endsWith(QLatin1Char('.')))
            error += QLatin1Char('.');
        return failure(error);
    }
    if (parser.isSet(kVersion)) {
        StartOptionsParse version;
        version.outcome = StartOptionsParse::Outcome::ShowVersion;
        version.message = programVersionText() + QLatin1Char('\n');
        return version;
    }
    if (!parser.positionalArguments().isEmpty())
        return failure(QStringLiteral("Unexpected argument \"%1\".").arg(parser.positionalArguments().first()));
    for (const QString &name : {kServer, kListenPort, kListenAddress, kLogFolder, kBoxFolder, kDiskBudget, kCapture, kTlsClient, kTlsCert,
                                kTlsKey, kExportCa, kKeyLog}) {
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
    if (parser.isSet(kListenAddress)) {
        QString text = parser.value(kListenAddress);
        if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']')))
            text = text.mid(1, text.size() - 2);
        QHostAddress address;
        if (!address.setAddress(text))
            return failure(QStringLiteral("--listen-address %1: give an IP address of this machine, e.g. 127.0.0.1 or ::1.")
                               .arg(parser.value(kListenAddress)));
        options.listenAddress = address.toString();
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
    if (parser.isSet(kDiskBudget)) {
        const DiskBudget::Parsed budget = DiskBudget::parse(parser.value(kDiskBudget));
        if (!budget.error.isEmpty())
            return failure(QStringLiteral("--disk-budget ") + budget.error);
        options.diskBudget = budget.bytes;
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
    TlsOptions &tls = options.tls;
    if (parser.isSet(kTlsClient)) {
        const QString mode = parser.value(kTlsClient);
        if (mode == QLatin1String("on"))
            tls.clientSide = TlsOptions::ClientSide::On;
        else if (mode == QLatin1String("auto"))
            tls.clientSide = TlsOptions::ClientSide::Auto;
        else
            return failure(QStringLiteral("--tls-client %1: give on or auto (or nothing, for on).").arg(mode));
    }
    tls.serverSide = parser.isSet(kTlsServer);
    tls.insecure = parser.isSet(kTlsInsecure);
    if (parser.isSet(kTlsCert) != parser.isSet(kTlsKey))
        return failure(QStringLiteral("--tls-cert and --tls-key go together: give both, or neither for the local authority."));
    for (const auto &[name, target] : {std::pair{kTlsCert, &tls.certificateFile}, std::pair{kTlsKey, &tls.keyFile}}) {
        if (!parser.isSet(name))
            continue;
        if (const std::optional<QString> error = readableFile(name, parser.value(name)))
            return failure(*error);
        *target = QDir::cleanPath(QFileInfo(parser.value(name)).absoluteFilePath());
    }
    for (const auto &[name, target] : {std::pair{kExportCa, &tls.exportAuthority}, std::pair{kKeyLog, &tls.keyLogFile}}) {
        if (!parser.isSet(name))
            continue;
        if (const std::optional<QString> error = writableFileName(name, parser.value(name)))
            return failure(*error);
        *target = QDir::cleanPath(QFileInfo(parser.value(name)).absoluteFilePath());
    }
    if (tls.certificateFile && tls.clientSide == TlsOptions::ClientSide::Off)
        return failure(QStringLiteral("--tls-cert is shown to TLS clients: give --tls-client too."));
    if (tls.insecure && !tls.serverSide)
        return failure(QStringLiteral("--tls-insecure applies to a TLS server: give --tls-server too."));

    if (const std::optional<QString> error = readFaults(parser, options.faults))
        return failure(*error);
    options.link = parser.isSet(kLink);
    options.listen = parser.isSet(kListen);
    options.noLog = parser.isSet(kNoLog);
    options.conversation = parser.isSet(kConversation);
    return parse;
}
