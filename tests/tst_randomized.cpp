// The real window driven at random, with real peers, from a fixed seed unless RELAY_TEST_SEED
// gives another; the seed is printed, so that any run can be repeated (RELAY_RANDOM_STEPS sets
// the number of steps). After every
// step, once the events have settled, the captions, the enabled buttons and the client
// address must say what the sockets are doing, each step must have had its effect, and not
// one byte may be lost, added or moved on the way through.
#include "support/EventWait.h"
#include "support/FaultPeers.h"
#include "support/LoopbackPeers.h"
#include "support/ProcessProbes.h"
#include "net/TcpConnection.h"
#include "support/WindowFixture.h"

#include <QApplication>
#include <QRandomGenerator>

#include <array>
#include <deque>
#include <map>

namespace {

// What the window's send box holds at start-up, 38 bytes. The model starts from the same text, so
// this constant has to change together with the window's default.
const QByteArray kDefaultRequest = "GET / HTTP/1.1\r\nHost: localhost:81\r\n\r\n";
// Steps taken with one window before a fresh one replaces it. A default run has four such rounds,
// 400 steps.
constexpr int kStepsPerRound = 100;
// The same steps on every run unless RELAY_TEST_SEED gives others.
constexpr quint32 kDefaultSeed = 24031;

// A new action needs a row in kChoices to be picked at all, a case in act() that performs it and
// brings the model up to date, and a case in checkEffect() for its rule. If it needs a peer,
// weightOf() must hold it back while there is none.
enum class Action {
    ClientConnects,
    ClientSends,
    ClientCloses,
    ClientResets,
    ServerSends,
    ServerCloses,
    ServerResets,
    ClickLink,
    ClickListen,
    ClickConnect,
    ClickClearAll,
    ClickSendToServer,
    ClickSendToClient,
    RetargetServer,
};

struct Choice
{
    Action action;
    // The base weight, which weightOf() scales by the window's state. It counts only in proportion
    // to the sum of all the weights at that moment.
    int weight;
    const char *name;
    // False for the four steps that send data themselves. Their bytes are added to the model
    // exactly, which could not be checked while a burst is arriving at the same boxes and peers.
    bool duringFlow; // may happen while a burst is on its way
};

// The order is part of what a seed means: choose() walks the rows from the top, so moving, adding
// or reweighting a row makes the same seed give another run.
const Choice kChoices[] = {
    {Action::ClientConnects, 4, "client connects", true},
    {Action::ClientSends, 6, "client sends", false},
    {Action::ClientCloses, 1, "client closes", true},
    {Action::ClientResets, 1, "client resets", true},
    {Action::ServerSends, 6, "server sends", false},
    {Action::ServerCloses, 1, "server closes", true},
    {Action::ServerResets, 1, "server resets", true},
    {Action::ClickLink, 2, "click cmdLink", true},
    {Action::ClickListen, 3, "click cmdListen", true},
    {Action::ClickConnect, 2, "click cmdConnectToServer", true},
    {Action::ClickClearAll, 1, "click cmdClearAll", true},
    {Action::ClickSendToServer, 1, "click cmdSendToServer", false},
    {Action::ClickSendToClient, 1, "click cmdSendToClient", false},
    {Action::RetargetServer, 1, "point at the other server port", true},
};

const char *const kBoxes[] = {"txtSendToServer", "txtServerReturn", "txtClientReturn", "txtSendToClient"};
// The values are indexes into kBoxes, m_boxes and the box sizes taken before a burst, so they must
// stay in the order of the names above.
enum Box { SendToServer, ServerReturn, ClientReturn, SendToClient };

// What the window and the peers looked like before a step.
struct Snapshot
{
    bool link = false;
    int client = sckClosed;
    int server = sckClosed;
    // Whether the window opened its server connection because a client arrived. Such a connection
    // ends with its client and takes the client down with it, while one opened by the button
    // stands on its own.
    bool openedForClient = false;
    // The peer at the far end of each connection, or null when none is open. The weights and the
    // checks use it to tell whether there is anybody to act for.
    QTcpSocket *clientPeer = nullptr;
    QTcpSocket *serverPeer = nullptr;
    bool liveTarget = true;
};

// How much of the ground a run covered, to show in the log.
struct Coverage
{
    int steps = 0;
    int flows = 0;
    int linkedSteps = 0;
    qint64 forwardedBytes = 0;
};

// One window with its peers and a model of what should be in each box and at each peer. A step
// picks an action that suits the present state, performs it, enters its expected effect in the
// model, waits until nothing moves and then compares controls, connections and bytes. After a step
// with a burst the model is taken over from the window, since timing decided how far the bytes
// came.
class RandomRun final
{
public:
    // Each round gets its own random sequence, fixed by seed and round: with seed 24031, round 0
    // starts from 24031 and round 1 from 31950. The coverage is shared by all rounds and must
    // outlive this object.
    RandomRun(quint32 seed, int round, Coverage &coverage)
        : m_random(seed + quint32(round) * 7919u)
        , m_coverage(coverage)
    {
        f.line("txtServerAddress")->setText(QStringLiteral("127.0.0.1"));
        f.line("txtServerPort")->setText(server.portText());
        // The window listens on this port again and again, and holds it between clients; until
        // its first Listen the port stays reserved (bound, refusing every client).
        m_listenPort = m_reservedListenPort.port();
        f.line("txtListenPort")->setText(QString::number(m_listenPort));
        // The other three boxes start empty. Without this line the first exact check would find 38
        // bytes that the model does not know of.
        m_boxes[SendToServer] = kDefaultRequest;
    }

    // One step and its checks; false once a check failed, and failure() says which.
    bool step(int index)
    {
        // The connections are entered after the checks, whether or not they passed. Indexing the
        // map adds an empty entry for a new connection and leaves the known ones as they are.
        const bool ok = stepAndCheck(index);
        // The server connections that the step opened should have got nothing yet.
        for (QTcpSocket *connection : server.connections)
            m_expectedAt[connection];
        return ok;
    }
    QString failure() const { return m_failure; }
    void printRecentSteps() const
    {
        for (const QString &line : m_recent)
            qInfo("  %s", qPrintable(line));
    }

private:
    bool stepAndCheck(int index)
    {
        const Choice &choice = choose();
        // Taken before any burst or action. The model and the rules in checkEffect() go by this
        // state, because the step itself may change who is connected.
        const Snapshot before = snapshot();
        // About one suitable step in three comes with a burst. The random number is drawn only if
        // the conditions before it hold, so their order also decides which numbers later draws
        // get, and with that the run a seed stands for.
        const bool flow = choice.duringFlow && (before.clientPeer || before.serverPeer) && m_random.bounded(3) == 0;
        ++m_coverage.steps;
        m_coverage.flows += flow;
        m_coverage.linkedSteps += before.link && before.client == sckConnected && before.server == sckConnected;
        // Noted before anything happens, so when a step fails, the last line printed is that step
        // with the state it started from.
        note(QStringLiteral("%1: %2%3 [%4]").arg(index).arg(QLatin1String(choice.name),
                                                            flow ? QStringLiteral(" while data flows") : QString(),
                                                            describe(before)));
        QByteArray fromClient;
        QByteArray fromServer;
        // The sizes before the burst. checkBursts() subtracts them to find what this step alone
        // added to the boxes and the peers.
        std::array<qsizetype, 4> boxSizes{};
        std::map<QTcpSocket *, qsizetype> receivedBefore;
        if (flow) {
            for (int box = 0; box < 4; ++box)
                boxSizes[box] = f.box(kBoxes[box])->size();
            for (QTcpSocket *peer : peers())
                receivedBefore[peer] = receivedBy(peer).size();
            if (before.clientPeer)
                fromClient = burst('c');
            if (before.serverPeer)
                fromServer = burst('s');
            // Both bursts are complete before either is written, so the two directions set off
            // together and overlap inside the window.
            if (!fromClient.isEmpty())
                before.clientPeer->write(fromClient);
            if (!fromServer.isEmpty())
                before.serverPeer->write(fromServer);
            // The step comes once the window has some of it and the rest is on its way.
            if (!EventWait::until([&] {
                    return f.box("txtClientReturn")->size() > boxSizes[ClientReturn]
                        || f.box("txtServerReturn")->size() > boxSizes[ServerReturn];
                }, 10000))
                return fail(QStringLiteral("the window took none of the burst"));
        }

        // With a burst on its way the exact totals are not waited for, since the action may cut it
        // off anywhere; the wait is then only for the sockets to come to rest. Without one,
        // settling also means that boxes and peers have reached the sizes in the model.
        act(choice.action, before);
        if (!EventWait::settle([&] { return steady(!flow); }, 20000))
            return fail(QStringLiteral("the window and the peers did not settle: %1").arg(unsteadiness(!flow)));
        // Controls first, then connections, then bytes. The first check that fails ends the step,
        // so failure() names the earliest difference and not something that followed from it.
        if (!checkControls() || !checkEffect(choice.action, before))
            return false;
        if (flow)
            return checkBursts(before, fromClient, fromServer, boxSizes, receivedBefore, choice.action);
        return checkData();
    }

    // Steps that need a peer come only when there is one, and a listening window gets
    // clients often, so that the run spends its time linked rather than idle.
    int weightOf(const Choice &choice, const Snapshot &now) const
    {
        switch (choice.action) {
        case Action::ClientSends:
        case Action::ClientCloses:
        case Action::ClientResets:
            return now.clientPeer ? choice.weight : 0;
        case Action::ServerSends:
        case Action::ServerCloses:
        case Action::ServerResets:
            return now.serverPeer ? choice.weight : 0;
        case Action::ClientConnects:
            // A client that comes while another is served waits in the system's queue until
            // the window listens again (tst_socketendpoint follows one through); this model
            // has no queue.
            if (now.client == sckConnected)
                return 0;
            // While the window listens the weight is 16. While it is closed it is 2, which now and
            // then tries a client that must be turned away.
            return now.client == sckListening ? 4 * choice.weight : choice.weight / 2;
        case Action::ClickListen:
            return now.client == sckClosed ? 3 * choice.weight : choice.weight;
        case Action::ClickLink:
            return now.link ? choice.weight : 3 * choice.weight;
        case Action::RetargetServer:
            // The refusing port is left sooner than it is chosen, weight 4 against 1, so most
            // attempts to connect meet a live server.
            return now.liveTarget ? choice.weight : 4 * choice.weight;
        default:
            return choice.weight;
        }
    }
    // Draws a number below the sum of the weights and walks the rows, taking off each weight until
    // the number falls inside one. With everything closed, link mode off and a live target the sum
    // is 23; a pick of 10 loses 2 for the arriving client and 6 for cmdLink, and the remaining 2
    // is below cmdListen's 9.
    const Choice &choose()
    {
        const Snapshot now = snapshot();
        int total = 0;
        for (const Choice &choice : kChoices)
            total += weightOf(choice, now);
        int pick = int(m_random.bounded(quint32(total)));
        for (const Choice &choice : kChoices) {
            if (pick < weightOf(choice, now))
                return choice;
            pick -= weightOf(choice, now);
        }
        return kChoices[0];
    }

    // Sequence-numbered frames of random bytes, 16 KB to 512 KB in all.
    QByteArray burst(char side)
    {
        // A lower bound for the loop: whole frames are added until it is reached, so a burst can
        // run past it by less than one frame of at most 4107 bytes.
        const int target = 16 * 1024 + int(m_random.bounded(496 * 1024));
        QByteArray bytes;
        while (bytes.size() < target)
            bytes += frame(side);
        return bytes;
    }
    QByteArray frame(char side)
    {
        // Each side counts its own frames and never starts again within a run. A first client
        // frame begins "[c00000001]", followed by 1 to 4096 random bytes. The numbering keeps
        // pieces of a burst from looking alike, so a lost, repeated or swapped piece cannot pass
        // for the right one.
        quint32 &sequence = side == 'c' ? m_clientSequence : m_serverSequence;
        QByteArray bytes = '[' + QByteArray(1, side) + QByteArray::number(++sequence).rightJustified(8, '0') + ']';
        const int length = 1 + int(m_random.bounded(4096));
        for (int i = 0; i < length; ++i)
            bytes.append(char(m_random.bounded(256)));
        return bytes;
    }

    // Performs the step and enters in the model what should follow from it. It does not wait for
    // the outcome, and it decides by `before`, as the sockets may already be changing.
    void act(Action action, const Snapshot &before)
    {
        switch (action) {
        case Action::ClientConnects: {
            auto peer = std::make_unique<PeerClient>();
            peer->connectTo(m_listenPort);
            // Adds an empty entry, so that the new client is held to having received nothing until
            // a step sends it something.
            m_expectedAt[&peer->socket];
            // The map is keyed by the socket's address. Each client is held by pointer and stays
            // in the list after it has left, so its address remains good as the vector grows, and
            // what it received is still compared.
            m_clients.push_back(std::move(peer));
            break;
        }
        case Action::ClientSends:
            if (before.clientPeer)
                send(before.clientPeer, 'c', before.link && before.server == sckConnected ? before.serverPeer : nullptr,
                     ClientReturn, SendToServer);
            break;
        case Action::ServerSends:
            if (before.serverPeer)
                send(before.serverPeer, 's', before.link && before.client == sckConnected ? before.clientPeer : nullptr,
                     ServerReturn, SendToClient);
            break;
        case Action::ClientCloses:
        case Action::ClientResets:
        case Action::ServerCloses:
        case Action::ServerResets: {
            // The four ways to lose a peer share this path; only the side and the manner differ. A
            // reset breaks the connection off, while disconnectFromHost lets waiting bytes go out
            // first.
            const bool clientSide = action == Action::ClientCloses || action == Action::ClientResets;
            QTcpSocket *peer = clientSide ? before.clientPeer : before.serverPeer;
            if (!peer)
                break;
            if (action == Action::ClientResets || action == Action::ServerResets)
                resetConnection(peer);
            else
                peer->disconnectFromHost();
            break;
        }
        case Action::ClickLink: click("cmdLink"); break;
        case Action::ClickListen:
            m_everListened = true; // the caption of a closed client side changes for good
            // The reservation is bound to the very port the window is about to listen on, so it
            // has to go before the click.
            m_reservedListenPort.release();
            click("cmdListen");
            break;
        case Action::ClickConnect: click("cmdConnectToServer"); break;
        case Action::ClickClearAll:
            click("cmdClearAll");
            // Only the boxes are forgotten. What the peers have received stays expected, since
            // clearing the window takes nothing back from them.
            for (QByteArray &box : m_boxes)
                box.clear();
            break;
        case Action::ClickSendToServer:
            // Read before the click, because a disabled button ignores it and nothing must then be
            // expected. The whole box is sent and keeps its text: on a fresh window with a server
            // connected, the server gets the 38 bytes of the default request, and gets them again
            // with a second click.
            if (f.button("cmdSendToServer")->isEnabled() && before.serverPeer)
                m_expectedAt[before.serverPeer] += m_boxes[SendToServer];
            click("cmdSendToServer");
            break;
        case Action::ClickSendToClient:
            if (f.button("cmdSendToClient")->isEnabled() && before.clientPeer)
                m_expectedAt[before.clientPeer] += m_boxes[SendToClient];
            click("cmdSendToClient");
            break;
        case Action::RetargetServer:
            // Changes only the text of the port field. A connection that is already open must stay
            // as it is; the new port counts from the next attempt.
            m_liveTarget = !m_liveTarget;
            f.line("txtServerPort")->setText(m_liveTarget ? server.portText() : m_refusing.text());
            break;
        }
    }

    // A frame from a peer: shown on its side, and forwarded when the window links the two.
    void send(QTcpSocket *from, char side, QTcpSocket *forwardedTo, Box shown, Box mirrored)
    {
        // The receiving box gets the frame in any case. The other side's box and peer get it only
        // with a receiver given, which the callers do just when link mode is on and both sides are
        // connected.
        const QByteArray bytes = frame(side);
        from->write(bytes);
        m_boxes[shown] += bytes;
        if (forwardedTo) {
            m_coverage.forwardedBytes += bytes.size();
            m_boxes[mirrored] += bytes;
            m_expectedAt[forwardedTo] += bytes;
        }
    }

    void click(const char *name) { QTest::mouseClick(f.button(name), Qt::LeftButton); }

    std::vector<QTcpSocket *> peers() const
    {
        std::vector<QTcpSocket *> all;
        for (const auto &client : m_clients)
            all.push_back(&client->socket);
        for (QTcpSocket *connection : server.connections)
            all.push_back(connection);
        return all;
    }
    // The server keeps its connections and their received bytes in two lists with matching
    // positions, so the index found in one is used in the other. An unknown socket is a mistake in
    // the test and ends the run.
    const QByteArray &receivedBy(QTcpSocket *peer) const
    {
        for (const auto &client : m_clients) {
            if (&client->socket == peer)
                return client->received;
        }
        for (size_t i = 0; i < server.connections.size(); ++i) {
            if (server.connections[i] == peer)
                return server.received[i];
        }
        qFatal("not a peer");
    }

    Snapshot snapshot() const
    {
        Snapshot s;
        s.link = f.window->linkModeOn();
        s.client = f.sckClient()->State();
        s.server = f.sckConnectToServer()->State();
        s.openedForClient = f.window->blnServerOpenedForClientValue();
        // Clients that left stay in the list, so each is asked whether it is still open; if
        // several were, the latest would be taken.
        for (const auto &client : m_clients) {
            if (client->isOpen())
                s.clientPeer = &client->socket;
        }
        if (server.lastIsOpen())
            s.serverPeer = server.last();
        s.liveTarget = m_liveTarget;
        return s;
    }
    static QString describe(const Snapshot &s)
    {
        return QStringLiteral("link %1, client %2, server %3, opened for client %4, server port %5")
            .arg(s.link ? "on" : "off", socketStateName(s.client), socketStateName(s.server),
                 s.openedForClient ? "yes" : "no", s.liveTarget ? "live" : "refusing");
    }

    // Nothing is under way any more: no state in passing, nothing queued, everything that
    // is expected has arrived.
    QString unsteadiness(bool exactData) const
    {
        // Gives the first reason why things are still moving, or an empty text when all is at
        // rest. It is asked repeatedly while waiting, and once more after a timeout to say in the
        // failure what was missing.
        const int client = f.sckClient()->State();
        const int serverState = f.sckConnectToServer()->State();
        if (client != sckClosed && client != sckListening && client != sckConnected)
            return QStringLiteral("sckClient is %1").arg(socketStateName(client));
        // An error state counts as rest on this side: connecting by the button to the refusing
        // port ends there and stays there until the next click.
        if (serverState != sckClosed && serverState != sckConnected && serverState != sckError)
            return QStringLiteral("sckConnectToServer is %1").arg(socketStateName(serverState));
        if (f.sckClient()->bytesToWrite() != 0 || f.sckConnectToServer()->bytesToWrite() != 0)
            return QStringLiteral("the window still has bytes to write");
        int openClients = 0;
        for (const auto &peer : m_clients) {
            const auto state = peer->socket.state();
            if (state != QAbstractSocket::UnconnectedState && state != QAbstractSocket::ConnectedState)
                return QStringLiteral("a client peer is in state %1").arg(int(state));
            if (state == QAbstractSocket::ConnectedState) {
                ++openClients;
                // A peer can be connected as far as the system is concerned before the window has
                // taken it. Comparing its local port with the port the window sees tells whether
                // it is the client being served.
                if (client != sckConnected || peer->socket.localPort() != f.sckClient()->RemotePort())
                    return QStringLiteral("a client peer is connected that the window does not show");
            }
            if (peer->socket.bytesToWrite() != 0)
                return QStringLiteral("a client peer still has bytes to write");
        }
        // Bytes that left one socket and have not been read at the other are on their way,
        // in the system, where the event loop does not see them.
        for (TcpConnection *socket : f.window->findChildren<TcpConnection *>()) {
            if (ProcessProbes::bytesInTheSystem(socket->descriptor()) != 0)
                return QStringLiteral("bytes are on their way to or from the window");
        }
        for (QTcpSocket *peer : peers()) {
            if (ProcessProbes::bytesInTheSystem(peer->socketDescriptor()) != 0)
                return QStringLiteral("bytes are on their way to or from a peer");
        }
        // Exactly one open client goes with a connected window, and none with any other state.
        if ((client == sckConnected) != (openClients == 1))
            return QStringLiteral("%1 client peers are connected, the window's client is %2").arg(openClients).arg(socketStateName(client));
        for (size_t i = 0; i < server.connections.size(); ++i) {
            QTcpSocket *connection = server.connections[i];
            const auto state = connection->state();
            // Only the newest server connection may be open, and only while the window's own is.
            // After three connections the first two must be closed, and the third follows the
            // window.
            const bool current = i + 1 == server.connections.size();
            if (state != QAbstractSocket::UnconnectedState && state != QAbstractSocket::ConnectedState)
                return QStringLiteral("a server connection is in state %1").arg(int(state));
            if ((state == QAbstractSocket::ConnectedState) != (current && serverState == sckConnected))
                return QStringLiteral("server connection %1 is %2 while the window's is %3")
                    .arg(i).arg(int(state)).arg(socketStateName(serverState));
            if (connection->bytesToWrite() != 0)
                return QStringLiteral("a server connection still has bytes to write");
        }
        if (!exactData)
            return QString();
        // Compares only the sizes, which is enough to know that everything has come; checkData()
        // then compares the bytes themselves.
        for (int box = 0; box < 4; ++box) {
            if (f.box(kBoxes[box])->size() != m_boxes[box].size())
                return QStringLiteral("%1 holds %2 bytes, not %3").arg(QLatin1String(kBoxes[box])).arg(f.box(kBoxes[box])->size()).arg(m_boxes[box].size());
        }
        for (const auto &[peer, expected] : m_expectedAt) {
            if (receivedBy(peer).size() != expected.size())
                return QStringLiteral("a peer received %1 bytes, not %2").arg(receivedBy(peer).size()).arg(expected.size());
        }
        return QString();
    }
    bool steady(bool exactData) const { return unsteadiness(exactData).isEmpty(); }

    // The controls say what the sockets do.
    bool checkControls()
    {
        // The expected captions and states are worked out from the sockets and the link mode
        // alone, not from the step that was taken, so the same check fits after every action.
        const int client = f.sckClient()->State();
        const int serverState = f.sckConnectToServer()->State();
        const bool link = f.window->linkModeOn();
        QString listenCaption;
        switch (client) {
        case sckListening: listenCaption = QStringLiteral("&Listening"); break;
        case sckConnected: listenCaption = QStringLiteral("C&lose"); break;
        default: listenCaption = m_everListened ? QStringLiteral("&Listen") : QStringLiteral("Liste&n"); break;
        }
        const QString address = f.line("txtClientAddress")->text();
        const QString expectedAddress = client == sckConnected
            ? QStringLiteral("127.0.0.1 %1").arg(f.sckClient()->RemotePort()) : QString();
        // Each state is turned into text, so that one loop can compare captions, flags and the
        // address and name the one that is wrong. The last row demands that the window has
        // reported no errors.
        const struct
        {
            const char *what;
            QString actual;
            QString expected;
        } checks[] = {
            {"cmdListen caption", f.button("cmdListen")->text(), listenCaption},
            {"cmdSendToClient enabled", yesNo(f.button("cmdSendToClient")->isEnabled()), yesNo(client == sckConnected)},
            {"txtClientAddress", address, expectedAddress},
            {"cmdConnectToServer caption", f.button("cmdConnectToServer")->text(),
             serverState == sckConnected ? QStringLiteral("Disconn&ect") : QStringLiteral("Conn&ect")},
            {"cmdSendToServer enabled", yesNo(f.button("cmdSendToServer")->isEnabled()), yesNo(serverState == sckConnected)},
            {"cmdConnectToServer enabled", yesNo(f.button("cmdConnectToServer")->isEnabled()), yesNo(!link)},
            {"cmdLink caption", f.button("cmdLink")->text(),
             link ? QStringLiteral("Break Lin&k") : QStringLiteral("Lin&k Client To Server")},
            {"cmdLink Tag", f.button("cmdLink")->Tag(), link ? QStringLiteral("1") : QStringLiteral("0")},
            {"reported errors", f.window->reportedErrors().join(u'\n'), QString()},
        };
        for (const auto &check : checks) {
            if (check.actual != check.expected)
                return fail(QStringLiteral("%1 is \"%2\", not \"%3\"").arg(QLatin1String(check.what), check.actual, check.expected));
        }
        return true;
    }
    static QString yesNo(bool value) { return value ? QStringLiteral("yes") : QStringLiteral("no"); }

    // What the step was to do.
    bool checkEffect(Action action, const Snapshot &before)
    {
        const Snapshot after = snapshot();
        // Passes the condition on and records the rule when it does not hold. Since fail() returns
        // false, each case can return the result directly.
        const auto expect = [this](bool holds, const char *rule) { return holds || fail(QLatin1String(rule)); };
        switch (action) {
        case Action::ClientConnects:
            // A client that finds nobody listening must leave no trace: neither the window's state
            // nor its peer may change.
            if (before.client != sckListening)
                return expect(after.client == before.client && after.clientPeer == before.clientPeer,
                              "a client was taken while the window was not listening");
            if (!expect(after.client == sckConnected && after.clientPeer == &m_clients.back()->socket,
                        "the arriving client was not accepted"))
                return false;
            // In link mode an arriving client has a server connection opened for it, provided that
            // side was closed and the port answers. It must also be marked as opened for the
            // client.
            if (before.link && before.server == sckClosed && before.liveTarget)
                return expect(after.server == sckConnected && after.openedForClient && after.serverPeer == server.last(),
                              "no server connection was opened for the arriving client");
            // Reached in link mode with a refusing port, or with the server side left in an error
            // from before. Either way that side must end closed and not in the error state.
            if (before.link && before.server != sckConnected)
                return expect(after.server == sckClosed, "the failed server connection for the client was not closed");
            // Either link mode is off, or the server was already connected; an arriving client
            // then changes nothing there.
            return expect(after.server == before.server, "the server side changed when the client arrived");
        case Action::ClientCloses:
        case Action::ClientResets:
            if (!before.clientPeer)
                return true;
            if (!expect(after.client == sckListening, "the window did not listen again when the client left"))
                return false;
            // A server connection opened for the client ends with it. One opened by the button
            // stays for the next client.
            if (before.openedForClient && before.server == sckConnected)
                return expect(after.server == sckClosed, "the server connection opened for the client outlived it");
            return expect(after.server == before.server, "the server side changed when the client left");
        case Action::ServerCloses:
        case Action::ServerResets:
            if (!before.serverPeer)
                return true;
            if (!expect(after.server == sckClosed, "the server connection did not close"))
                return false;
            // The reverse direction: when the server leaves, the client it was opened for is
            // closed as well, and the window goes back to listening. The mark must be gone, or the
            // next client's leaving would be judged by it.
            if (before.link && before.openedForClient && before.client != sckClosed)
                return expect(after.client == sckListening && !after.openedForClient,
                              "the client was not closed with the server opened for it");
            return expect(after.client == before.client, "the client side changed when the server left");
        case Action::ClickLink:
            return expect(after.link != before.link, "cmdLink did not toggle link mode");
        case Action::ClickListen:
            // The button listens only from the closed state. Both a listening and a connected
            // client side go to closed, and a connected one takes along the server connection
            // opened for it.
            if (before.client == sckClosed)
                return expect(after.client == sckListening, "cmdListen did not listen");
            if (!expect(after.client == sckClosed, "cmdListen did not close the client side"))
                return false;
            if (before.client == sckConnected && before.openedForClient && before.server == sckConnected)
                return expect(after.server == sckClosed, "the server connection opened for the client outlived it");
            return true;
        case Action::ClickConnect:
            if (before.link)
                return expect(after.server == before.server, "the disabled cmdConnectToServer did something");
            // From closed, the result depends on the port: connected with the live one, an error
            // with the refusing one. From a connection or an error, the same button only closes.
            if (before.server == sckClosed)
                return expect(after.server == (before.liveTarget ? sckConnected : sckError), "cmdConnectToServer did not connect");
            return expect(after.server == sckClosed && !after.openedForClient, "cmdConnectToServer did not close");
        case Action::ClickClearAll: // the boxes' contents are checked with the data
        case Action::ClientSends:
        case Action::ServerSends:
        case Action::ClickSendToServer:
        case Action::ClickSendToClient:
        case Action::RetargetServer:
            return expect(after.client == before.client && after.server == before.server && after.link == before.link,
                          "a step that moves data changed a connection");
        }
        return true;
    }

    // Byte for byte: each box and each peer holds exactly what it should.
    bool checkData()
    {
        // Runs once the sizes already agree, so a difference found here means changed or moved
        // bytes; the position in the message shows where they begin.
        for (int box = 0; box < 4; ++box) {
            const QByteArray actual = f.box(kBoxes[box])->text();
            if (actual != m_boxes[box])
                return fail(QStringLiteral("%1 differs from what passed through it at byte %2")
                                .arg(QLatin1String(kBoxes[box])).arg(firstDifference(actual, m_boxes[box])));
        }
        for (const auto &[peer, expected] : m_expectedAt) {
            if (receivedBy(peer) != expected)
                return fail(QStringLiteral("a peer received bytes other than those sent to it, from byte %1")
                                .arg(firstDifference(receivedBy(peer), expected)));
        }
        return true;
    }

    // While a burst was on its way, a step may have cut the link; what was forwarded is a
    // piece of the burst, in order and whole from where it starts to where it stops, and
    // all of it while the two sides stayed linked.
    bool checkBursts(const Snapshot &before, const QByteArray &fromClient, const QByteArray &fromServer,
                     const std::array<qsizetype, 4> &boxSizes, std::map<QTcpSocket *, qsizetype> &receivedBefore,
                     Action action)
    {
        const Snapshot after = snapshot();
        // The peers are compared as well as the states, because a connection that was dropped and
        // made again within the step would look connected both before and after.
        const bool linkedThroughout = before.link && after.link && before.client == sckConnected
            && before.server == sckConnected && after.clientPeer == before.clientPeer && after.serverPeer == before.serverPeer;
        // A peer that arrived during the step has no earlier size and is taken from its first
        // byte.
        const auto newBytes = [&](QTcpSocket *peer) { return receivedBy(peer).mid(receivedBefore.count(peer) ? receivedBefore[peer] : 0); };
        const auto boxDelta = [&](Box box) { return f.box(kBoxes[box])->mid(boxSizes[box], f.box(kBoxes[box])->size() - boxSizes[box]); };
        // Clear All empties the boxes in the middle of the burst, so the sizes taken before no
        // longer mark where it began. The box checks are then left out, while the bytes at the
        // peers are still checked.
        const bool boxesKept = action != Action::ClickClearAll;
        const struct
        {
            const QByteArray &burst;
            bool toServer;
            Box shown;
            Box mirrored;
        } directions[] = {{fromClient, true, ClientReturn, SendToServer}, {fromServer, false, ServerReturn, SendToClient}};
        for (const auto &d : directions) {
            QByteArray arrived;
            int receivers = 0;
            for (QTcpSocket *peer : peers()) {
                // A client's burst may arrive only at the server's connections and a server's only
                // at clients, so for each direction just the peers of the far side are looked at.
                const bool serverSide = std::find(server.connections.begin(), server.connections.end(), peer) != server.connections.end();
                if (serverSide != d.toServer)
                    continue;
                const QByteArray bytes = newBytes(peer);
                if (!bytes.isEmpty()) {
                    arrived = bytes;
                    ++receivers;
                }
            }
            const char *side = d.toServer ? "client to server" : "server to client";
            if (receivers > 1)
                return fail(QStringLiteral("%1: the burst reached more than one peer").arg(QLatin1String(side)));
            // The burst is searched for the arrived bytes as one run. If the link was made late or
            // cut early, they may start or stop in the middle of a frame, but a gap or a swap
            // inside them makes the search fail.
            if (!arrived.isEmpty() && d.burst.indexOf(arrived) < 0)
                return fail(QStringLiteral("%1: %2 bytes arrived that are not a piece of the %3 sent, in order")
                                .arg(QLatin1String(side)).arg(arrived.size()).arg(d.burst.size()));
            m_coverage.forwardedBytes += arrived.size();
            if (linkedThroughout && arrived != d.burst)
                return fail(QStringLiteral("%1: %2 of %3 bytes arrived while both sides stayed linked")
                                .arg(QLatin1String(side)).arg(arrived.size()).arg(d.burst.size()));
            if (boxesKept) {
                const QByteArray shown = boxDelta(d.shown);
                const QByteArray mirrored = boxDelta(d.mirrored);
                // What the window shows must be the beginning of the burst, not just any piece:
                // reading starts with the first byte, whereas forwarding may begin later, when the
                // link is made.
                if (!d.burst.startsWith(shown))
                    return fail(QStringLiteral("%1: %2 shows other bytes than the burst's beginning").arg(QLatin1String(side), QLatin1String(kBoxes[d.shown])));
                // The box may hold more than reached the peer, as bytes passed on just before a
                // connection ended can be lost with it. It may not hold less, nor begin elsewhere.
                if (!arrived.isEmpty() && !mirrored.startsWith(arrived))
                    return fail(QStringLiteral("%1: %2 does not hold what was forwarded").arg(QLatin1String(side), QLatin1String(kBoxes[d.mirrored])));
                if (!mirrored.isEmpty() && d.burst.indexOf(mirrored) < 0)
                    return fail(QStringLiteral("%1: %2 holds other bytes than a piece of the burst").arg(QLatin1String(side), QLatin1String(kBoxes[d.mirrored])));
            }
        }
        // Where the bytes went depended on timing; from here on, the model starts from what is.
        for (int box = 0; box < 4; ++box)
            m_boxes[box] = f.box(kBoxes[box])->text();
        // This takes in connections opened during the step too, so the next exact check starts
        // from their true contents.
        for (QTcpSocket *peer : peers())
            m_expectedAt[peer] = receivedBy(peer);
        return true;
    }

    // When one array is the beginning of the other, this gives the shorter length: "abc" against
    // "abcd" gives 3. Equal arrays give their full size.
    static qsizetype firstDifference(const QByteArray &a, const QByteArray &b)
    {
        qsizetype i = 0;
        while (i < a.size() && i < b.size() && a[i] == b[i])
            ++i;
        return i;
    }

    void note(const QString &line)
    {
        m_recent.push_back(line);
        // Keeps the latest 25 steps, the ones printed after a failure.
        if (m_recent.size() > 25)
            m_recent.pop_front();
    }
    bool fail(const QString &why)
    {
        m_failure = why;
        return false;
    }

    // Members are destroyed in reverse order, so with the window declared first, the clients and
    // the server go before it does.
    WindowFixture f;
    PeerServer server;
    QRandomGenerator m_random;
    Coverage &m_coverage;
    ReservedPort m_reservedListenPort;
    quint16 m_listenPort = 0;
    RefusingPort m_refusing;
    bool m_liveTarget = true;
    bool m_everListened = false;
    std::vector<std::unique_ptr<PeerClient>> m_clients;
    // What each peer should have received so far.
    std::map<QTcpSocket *, QByteArray> m_expectedAt;
    QByteArray m_boxes[4];
    quint32 m_clientSequence = 0;
    quint32 m_serverSequence = 0;
    std::deque<QString> m_recent;
    QString m_failure;
};

} // namespace

class tst_Randomized final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ApplicationSetup::apply(*qApp); }
    void randomStepsKeepTheWindowTruthful();
};

void tst_Randomized::randomStepsKeepTheWindowTruthful()
{
    bool givenSeed = false;
    // The flag tells a variable set to 0, which is a valid seed, from one that is missing or not a
    // number; in those cases the default seed is used.
    const quint32 seed = quint32(qEnvironmentVariableIntValue("RELAY_TEST_SEED", &givenSeed));
    const quint32 usedSeed = givenSeed ? seed : kDefaultSeed;
    bool fixedSteps = false;
    const int steps = qEnvironmentVariableIntValue("RELAY_RANDOM_STEPS", &fixedSteps);
    // A missing, unreadable, zero or negative number of steps falls back to 400, so the run cannot
    // pass by doing nothing.
    const int totalSteps = fixedSteps && steps > 0 ? steps : 4 * kStepsPerRound;
    qInfo("seed %u (RELAY_TEST_SEED=%u repeats this run), %d steps", usedSeed, usedSeed, totalSteps);

    int done = 0;
    Coverage coverage;
    // A fresh window every so many steps, so that the first steps from the start-up state
    // come up often.
    for (int round = 0; done < totalSteps; ++round) {
        RandomRun run(usedSeed, round, coverage);
        // `i` counts within the round and `done` over the whole run; both limits apply. With 250
        // steps the rounds take 100, 100 and 50.
        for (int i = 0; i < kStepsPerRound && done < totalSteps; ++i, ++done) {
            if (!run.step(done)) {
                // The history is printed first because QFAIL leaves the function, and the run that
                // holds it is destroyed then.
                qInfo("the last steps of round %d, seed %u:", round, usedSeed);
                run.printRecentSteps();
                QFAIL(qPrintable(run.failure()));
            }
        }
    }
    qInfo("%d steps, %d of them while data flowed, %d with both sides linked; %lld bytes forwarded",
          coverage.steps, coverage.flows, coverage.linkedSteps, qlonglong(coverage.forwardedBytes));
    QVERIFY(done > 0);
    QCOMPARE(done, totalSteps);
}

QTEST_MAIN(tst_Randomized)
#include "tst_randomized.moc"
