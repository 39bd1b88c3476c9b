// memory-bench: what the relay window's process keeps in memory, measured on the process.
//
//   clear-all  a large load relayed through the window in link mode, round after round; after
//              each round's Clear All (and the conversation's Clear) resident memory must be
//              back within 64 MiB of what it was before the first round.
//   soak       thousands of short conversations (one request, one whole response, ended by the
//              server or by the client), cleared every 50; resident memory in the last quarter
//              of the run must stay within 4 MiB and a tenth of the second quarter's.
//
// Both depend on the machine's allocator and fonts, so they are figures with a target here,
// not tests. The exit status is 1 when a target is missed or a byte went wrong.
#include "ApplicationSetup.h"
#include "session/SessionRecorder.h"
#include "support/EventWait.h"
#include "support/ProcessProbes.h"
#include "support/ShortConversations.h"
#include "support/StreamPeers.h"
#include "support/WindowFixture.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QCryptographicHash>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr qint64 kAllowedAfterClearKiB = 64 * 1024;
constexpr int kAllowedDescriptorsAfterClear = 4;
constexpr int kClearEvery = 50;

struct Outcome
{
    bool intact = true;
    bool metTarget = true;
};

Outcome clearAllReturnsTheLoad(const char *name, const QByteArray &block, qint64 loadBytes, int rounds)
{
    using namespace StreamPeers;
    Outcome outcome;
    CountingSink sink;
    WindowFixture f;
    f.control<ValueCheckBox>("chkLogToFile")->setValue(0);
    f.window->show();
    (void)QTest::qWaitForWindowExposed(f.window.get());
    const quint16 port = f.relayInLinkMode(sink.portText());
    StreamingSource source;
    source.socket.connectToHost(QHostAddress::LocalHost, port);
    if (!EventWait::until([&] { return f.sckClient()->State() == sckConnected && sink.isOpen(); })) {
        std::printf("clear-all %-7s the client was not relayed\n", name);
        return {false, false};
    }
    QCryptographicHash sent(QCryptographicHash::Md5);
    const qint64 before = ProcessProbes::residentKiB();
    const int descriptorsBefore = ProcessProbes::openDescriptors();
    const QStringList targetsBefore = ProcessProbes::openDescriptorTargets();
    qint64 worstKept = 0;
    int worstDescriptors = 0;
    for (int round = 1; round <= rounds; ++round) {
        const qint64 target = sink.received + loadBytes;
        source.start(block, loadBytes);
        StreamingSource::addSent(sent, block, loadBytes);
        if (!EventWait::until([&] { return sink.received == target; }, 300000) || sink.digest() != sent.result()) {
            std::printf("clear-all %-7s round %d: the load did not arrive whole\n", name, round);
            return {false, false};
        }
        (void)EventWait::until([&] { return f.box("txtClientReturn")->size() == loadBytes; });
        const qint64 loaded = ProcessProbes::residentKiB();
        f.click("cmdClearAll");
        f.window->recorder().clear();
        // What the views still hold goes when they catch up with the emptied boxes.
        (void)QTest::qWaitFor([&] { return ProcessProbes::residentKiB() - before <= kAllowedAfterClearKiB; }, 5000);
        // The store's files go once nothing refers to them; the worker threads that the load woke
        // (each with an eventfd) leave a pool after 30 s without work.
        (void)QTest::qWaitFor([&] { return ProcessProbes::openDescriptors() - descriptorsBefore <= kAllowedDescriptorsAfterClear; }, 60000);
        const qint64 after = ProcessProbes::residentKiB();
        const int descriptorsAfter = ProcessProbes::openDescriptors();
        worstKept = std::max(worstKept, after - before);
        worstDescriptors = std::max(worstDescriptors, descriptorsAfter - descriptorsBefore);
        if (descriptorsAfter - descriptorsBefore > kAllowedDescriptorsAfterClear) {
            QStringList opened = ProcessProbes::openDescriptorTargets();
            for (const QString &target : targetsBefore)
                opened.removeOne(target);
            std::printf("clear-all %-7s round %d: open since the start: %s\n", name, round, qPrintable(opened.join(QStringLiteral(", "))));
            QStringList threads;
            for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
                if (comm.open(QIODevice::ReadOnly))
                    threads << QString::fromUtf8(comm.readAll().trimmed());
            }
            std::printf("clear-all %-7s round %d: threads: %s\n", name, round, qPrintable(threads.join(QStringLiteral(", "))));
        }
        std::printf("clear-all %-7s round %d: before %lld MiB, loaded %lld MiB, after Clear All %lld MiB; descriptors %d before, %d after\n",
                    name, round, qlonglong(before / 1024), qlonglong(loaded / 1024), qlonglong(after / 1024), descriptorsBefore,
                    descriptorsAfter);
    }
    outcome.metTarget = worstKept <= kAllowedAfterClearKiB && worstDescriptors <= kAllowedDescriptorsAfterClear;
    std::printf("clear-all %-7s kept at most %lld MiB and %d descriptors after Clear All (targets <= %lld MiB, <= %d): %s\n", name,
                qlonglong(worstKept / 1024), worstDescriptors, qlonglong(kAllowedAfterClearKiB / 1024), kAllowedDescriptorsAfterClear,
                outcome.metTarget ? "met" : "MISSED");
    return outcome;
}

Outcome soak(bool serverClosesFirst, int cycles)
{
    using namespace ShortConversations;
    const char *name = serverClosesFirst ? "server closes first" : "client closes first";
    Responder server(serverClosesFirst);
    WindowFixture f;
    const quint16 port = f.relayInLinkMode(server.portText());
    const auto listeningAgain = [&] {
        return f.sckClient()->State() == sckListening && f.sckConnectToServer()->State() == sckClosed && server.open == 0;
    };
    std::vector<std::pair<int, qint64>> samples;
    for (int cycle = 0; cycle <= cycles; ++cycle) {
        QTcpSocket client;
        QByteArray received;
        QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
        QObject::connect(&client, &QTcpSocket::connected, &client, [&] { client.write(requestFor(cycle)); });
        client.connectToHost(QHostAddress::LocalHost, port);
        const QByteArray expected = responseFor(cycle);
        if (serverClosesFirst) {
            (void)EventWait::until([&] { return client.state() == QAbstractSocket::UnconnectedState; });
            received += client.readAll();
        } else {
            (void)EventWait::until([&] { return received.size() >= expected.size(); });
            client.disconnectFromHost();
        }
        if (received != expected || !EventWait::until(listeningAgain)) {
            std::printf("soak %s: cycle %d went wrong\n", name, cycle);
            return {false, false};
        }
        if (cycle > 0 && cycle % kClearEvery == 0) {
            QTest::mouseClick(f.button("cmdClearAll"), Qt::LeftButton);
            f.window->recorder().clear();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            samples.emplace_back(cycle, ProcessProbes::residentKiB());
        }
    }
    qint64 secondQuarter = 0;
    qint64 lastQuarter = 0;
    for (const auto &[cycle, kib] : samples) {
        if (cycle > cycles / 4 && cycle <= cycles / 2)
            secondQuarter = std::max(secondQuarter, kib);
        else if (cycle > cycles * 3 / 4)
            lastQuarter = std::max(lastQuarter, kib);
    }
    if (secondQuarter == 0 || lastQuarter == 0) {
        std::printf("soak %s: too few cycles to compare (%d)\n", name, cycles);
        return {true, false};
    }
    // The text layout's font and glyph caches still fill up as new byte values get shown (about
    // 1 MiB); a leak of 8 KiB a conversation would not fit.
    const qint64 allowed = 4096 + secondQuarter / 10;
    const bool met = lastQuarter - secondQuarter <= allowed;
    std::printf("soak %s: %d conversations, resident %lld KiB at most in the second quarter, %lld KiB in the last, "
                "grew %lld KiB (target <= %lld KiB): %s\n",
                name, cycles, qlonglong(secondQuarter), qlonglong(lastQuarter), qlonglong(lastQuarter - secondQuarter),
                qlonglong(allowed), met ? "met" : "MISSED");
    return {true, met};
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ApplicationSetup::apply(app);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("What the relay window's process keeps in memory."));
    parser.addHelpOption();
    const QCommandLineOption mib(QStringLiteral("mib"), QStringLiteral("MiB per clear-all round (256)."),
                                 QStringLiteral("MiB"), QStringLiteral("256"));
    const QCommandLineOption rounds(QStringLiteral("rounds"), QStringLiteral("Clear-all rounds (4)."),
                                    QStringLiteral("count"), QStringLiteral("4"));
    const QCommandLineOption cycles(QStringLiteral("cycles"), QStringLiteral("Soak conversations (2000)."),
                                    QStringLiteral("count"), QStringLiteral("2000"));
    const QCommandLineOption only(QStringLiteral("only"), QStringLiteral("clear-all or soak (both)."),
                                  QStringLiteral("part"));
    parser.addOptions({mib, rounds, cycles, only});
    parser.process(app);
    const qint64 loadBytes = parser.value(mib).toLongLong() * StreamPeers::kMiB;
    const int roundCount = parser.value(rounds).toInt();
    const int cycleCount = parser.value(cycles).toInt();
    const QString part = parser.value(only);
    if (loadBytes <= 0 || roundCount <= 0 || cycleCount <= 0) {
        std::fprintf(stderr, "memory-bench: --mib, --rounds and --cycles take positive numbers\n");
        return 2;
    }
    if (ProcessProbes::underAddressSanitizer())
        std::printf("memory-bench: AddressSanitizer keeps freed memory; the figures do not hold in this build\n");

    std::vector<Outcome> outcomes;
    if (part.isEmpty() || part == QLatin1String("clear-all")) {
        outcomes.push_back(clearAllReturnsTheLoad("binary", StreamPeers::randomBlock(), loadBytes, roundCount));
        outcomes.push_back(clearAllReturnsTheLoad("text", StreamPeers::textBlock(), loadBytes, roundCount));
    }
    if (part.isEmpty() || part == QLatin1String("soak")) {
        outcomes.push_back(soak(false, cycleCount));
        outcomes.push_back(soak(true, cycleCount));
    }
    const bool ok = std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome &o) { return o.intact && o.metTarget; });
    return ok ? 0 : 1;
}
