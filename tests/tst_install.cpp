// What `cmake --install` and `cpack -G DEB` produce from this build: the program, its desktop
// entry, icon and AppStream metadata, and a manual page that names every option; each file
// checked by the tool that desktops and Debian use to read it.
#include "WindowIcon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The build defines these macros, and they must be string literals: QStringLiteral needs one, and
// RELAY_VERSION is joined to its neighbouring literals further down.
const QString kBuild = QStringLiteral(RELAY_BUILD_DIR);
const QString kCMake = QStringLiteral(RELAY_CMAKE);
const QString kCPack = QStringLiteral(RELAY_CPACK);
const QString kAppId = QStringLiteral(RELAY_APP_ID);
const QList<int> kIconSizes{16, 22, 24, 32, 48, 64, 128, 256};

// The outcome of a finished program. A status of -1 means that it did not start, ran too long or
// crashed; in the first two cases both outputs are empty as well.
struct Run
{
    int status = -1;
    QByteArray out;
    QByteArray error;
};

// Runs a program to its end and blocks meanwhile, for at most two minutes after the start. It
// reports failure only through the status, so each caller has to check that or the output. A
// program still running at the time limit is killed when the QProcess goes out of scope.
Run run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Run result;
    if (!process.waitForStarted() || !process.waitForFinished(120000))
        return result;
    // An exit code means something only after a normal exit, so a crash becomes -1. The output is
    // still read then, for the failure message.
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.error = process.readAllStandardError();
    return result;
}

// The environment for showing that the program answers with no display at all. QT_QPA_PLATFORM
// goes too: with a value such as offscreen, the program could start its user interface without a
// display and the check would prove nothing.
QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    return environment;
}

// Every long option the program's help names.
QStringList optionsOf(const QByteArray &help)
{
    QStringList options;
    // Two hyphens and a lowercase letter, then letters and hyphens, not preceded by a word
    // character or another hyphen. "-h, --help" gives "--help", and "--listen-port 80" gives
    // "--listen-port".
    const QRegularExpression option(QStringLiteral("(?<![\\w-])--[a-z][a-z-]*"));
    for (const QRegularExpressionMatch &match : option.globalMatch(QString::fromUtf8(help)))
        options << match.captured();
    // Help may name an option more than once; the caller counts distinct ones.
    options.removeDuplicates();
    return options;
}

// Gives an empty string for a tool that is not on the PATH. initTestCase checks the tools for
// that, so the tests use the result directly.
QString tool(const char *name)
{
    return QStandardPaths::findExecutable(QLatin1String(name));
}

} // namespace

class tst_Install final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installsADesktopProgram();
    void debianPackageHoldsItWithItsDependencies();
};

// When a check fails here, Qt Test runs none of the test functions, so a missing tool is reported
// once and by name, not as a puzzling failure later.
void tst_Install::initTestCase()
{
    for (const char *name : {"desktop-file-validate", "appstreamcli", "man", "dpkg-deb"})
        QVERIFY2(!tool(name).isEmpty(), qPrintable(QStringLiteral("%1 is needed; scripts/setup.sh installs it").arg(QLatin1String(name))));
}

void tst_Install::installsADesktopProgram()
{
    QTemporaryDir prefix;
    // --prefix replaces the configured install location, so the system's directories stay
    // untouched and the files vanish with the temporary directory.
    const Run install = run(kCMake, {QStringLiteral("--install"), kBuild, QStringLiteral("--prefix"), prefix.path()});
    QVERIFY2(install.status == 0, install.error.constData());
    const QDir root(prefix.path());

    // The program, which answers without a display.
    const QString program = root.filePath(QStringLiteral("bin/tcp-passthrough"));
    QVERIFY(QFileInfo(program).isExecutable());
    const Run version = run(program, {QStringLiteral("--version")}, withoutDisplay());
    QCOMPARE(version.status, 0);
    QCOMPARE(version.out, QByteArray("tcp-passthrough " RELAY_VERSION "\n"));

    // The desktop entry, valid, starting that program and naming the installed icon.
    const QString desktop = root.filePath(QStringLiteral("share/applications/%1.desktop").arg(kAppId));
    QVERIFY(QFile::exists(desktop));
    const Run validDesktop = run(tool("desktop-file-validate"), {desktop});
    // A zero exit status is not enough: the word "error" in the output fails the check as well.
    QVERIFY2(validDesktop.status == 0 && !validDesktop.out.contains("error"), validDesktop.out.constData());
    // A desktop entry has the groups and key=value lines of an INI file, so QSettings can read it.
    // That suits the plain values read here; one with a comma would come back as a list.
    QSettings entry(desktop, QSettings::IniFormat);
    entry.beginGroup(QStringLiteral("Desktop Entry"));
    QCOMPARE(entry.value(QStringLiteral("Exec")).toString(), QStringLiteral("tcp-passthrough"));
    QCOMPARE(entry.value(QStringLiteral("Name")).toString(), QStringLiteral("TCP-IP Passthrough"));
    const QString iconName = entry.value(QStringLiteral("Icon")).toString();
    QCOMPARE(iconName, QStringLiteral("tcp-passthrough"));

    // The icon at each size of the theme: the window's own drawing.
    for (const int size : kIconSizes) {
        // arg() replaces both %1 marks with the size, so 16 gives
        // share/icons/hicolor/16x16/apps/tcp-passthrough.png. The file name comes from the entry's
        // Icon value, which ties the entry to the installed files.
        const QString file = root.filePath(QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(iconName));
        QImage installed(file);
        QVERIFY2(!installed.isNull(), qPrintable(file));
        QCOMPARE(installed.size(), QSize(size, size));
        // A PNG may load in another pixel format than the drawing uses, so both are converted to
        // one format before their pixels are compared.
        QCOMPARE(installed.convertToFormat(QImage::Format_ARGB32),
                 WindowIcon::image(size).convertToFormat(QImage::Format_ARGB32));
        QVERIFY(installed.hasAlphaChannel());
        // An alpha channel could still be opaque throughout, so the bottom left pixel, (0, 15) at
        // size 16, must be fully transparent.
        QCOMPARE(installed.pixelColor(0, size - 1).alpha(), 0);
    }

    // The AppStream metadata, valid, and launching that desktop entry.
    const QString metainfo = root.filePath(QStringLiteral("share/metainfo/%1.metainfo.xml").arg(kAppId));
    // --no-net keeps the validator off the network, so the result does not depend on a connection.
    const Run validMetainfo = run(tool("appstreamcli"), {QStringLiteral("validate"), QStringLiteral("--no-net"), metainfo});
    QVERIFY2(validMetainfo.status == 0, (validMetainfo.out + validMetainfo.error).constData());
    QFile metadata(metainfo);
    QVERIFY(metadata.open(QIODevice::ReadOnly));
    const QByteArray xml = metadata.readAll();
    // Searched as plain text, so the element must be written exactly like this, without inner
    // spaces or line breaks.
    QVERIFY(xml.contains("<launchable type=\"desktop-id\">" + kAppId.toUtf8() + ".desktop</launchable>"));
    QVERIFY(xml.contains("<binary>tcp-passthrough</binary>"));

    // The manual page names every option the program's help does.
    const QString page = root.filePath(QStringLiteral("share/man/man1/tcp-passthrough.1.gz"));
    QVERIFY(QFile::exists(page));
    // Makes the page's text predictable. In the C locale hyphens come out as ASCII, as in the
    // help, and the wide lines keep option names from being split at a line end.
    QProcessEnvironment plain = QProcessEnvironment::systemEnvironment();
    plain.insert(QStringLiteral("LANG"), QStringLiteral("C"));
    plain.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    plain.insert(QStringLiteral("MANWIDTH"), QStringLiteral("200"));
    const Run manual = run(tool("man"), {QStringLiteral("-l"), page}, plain);
    QVERIFY2(manual.status == 0, manual.error.constData());
    QVERIFY(manual.out.contains("tcp-passthrough - "));
    const QStringList options = optionsOf(run(program, {QStringLiteral("--help")}, withoutDisplay()).out);
    // If the help failed to run, the list would be empty and the loop below would pass without
    // checking anything. The minimum rules that out.
    QVERIFY2(options.size() >= 12, qPrintable(options.join(u' ')));
    for (const QString &option : options)
        QVERIFY2(manual.out.contains(option.toUtf8()), qPrintable(option));
}

// Builds the package into a temporary directory and inspects it with dpkg-deb alone, so nothing is
// installed and no root rights are needed.
void tst_Install::debianPackageHoldsItWithItsDependencies()
{
    QTemporaryDir out;
    const Run pack = run(kCPack, {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), out.path(),
                                  QStringLiteral("--config"), QDir(kBuild).filePath(QStringLiteral("CPackConfig.cmake"))});
    QVERIFY2(pack.status == 0, (pack.out + pack.error).constData());
    // The architecture is part of the file name, so this test expects a build for amd64.
    const QString deb = QDir(out.path()).filePath(QStringLiteral("tcp-passthrough_" RELAY_VERSION "_amd64.deb"));
    QVERIFY2(QFile::exists(deb), pack.out.constData());

    const Run depends = run(tool("dpkg-deb"), {QStringLiteral("--field"), deb, QStringLiteral("Depends")});
    QCOMPARE(depends.status, 0);
    // Found by dpkg-shlibdeps from the libraries the program links.
    for (const char *package : {"libc6", "libqt6core6", "libqt6gui6", "libqt6network6", "libqt6widgets6", "libstdc++6"})
        QVERIFY2(depends.out.contains(package), depends.out.constData());

    const Run contents = run(tool("dpkg-deb"), {QStringLiteral("--contents"), deb});
    QCOMPARE(contents.status, 0);
    // Paths are listed relative to the package root, hence the leading dot. The package installs
    // under /usr, unlike the temporary prefix of the other test.
    for (const QString &file : {QStringLiteral("./usr/bin/tcp-passthrough"),
                                QStringLiteral("./usr/share/applications/%1.desktop").arg(kAppId),
                                QStringLiteral("./usr/share/metainfo/%1.metainfo.xml").arg(kAppId),
                                QStringLiteral("./usr/share/icons/hicolor/256x256/apps/tcp-passthrough.png"),
                                QStringLiteral("./usr/share/man/man1/tcp-passthrough.1.gz")})
        QVERIFY2(contents.out.contains(file.toUtf8()), qPrintable(file));

    // The program in the package runs from where it was unpacked.
    const Run unpack = run(tool("dpkg-deb"), {QStringLiteral("--extract"), deb, out.filePath(QStringLiteral("root"))});
    QCOMPARE(unpack.status, 0);
    // The package's dependencies are not installed by unpacking; the program runs with the
    // libraries this machine already has.
    const Run help = run(out.filePath(QStringLiteral("root/usr/bin/tcp-passthrough")), {QStringLiteral("--help")}, withoutDisplay());
    QCOMPARE(help.status, 0);
    QVERIFY(help.out.startsWith("Usage: tcp-passthrough [options]"));
}

QTEST_MAIN(tst_Install)
#include "tst_install.moc"
