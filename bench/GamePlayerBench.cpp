// A player of the game server through Tarvoset's own game-server client
// (Network/NetClient), headless, in honest play (bench/game-hostile.sh, the honest
// rounds). It logs in with guest credentials made from the stand-ins' default secret and
// runs frames of 1/60 s as the game does: the network polled, then, while its ship is
// spawned, a volley's kill messages and a position (30 a second, and at once in a frame
// that fires), then the datagram asked for sent again and, when no position went, a
// ping; once a second the link checked (ReliableQueue::CheckConnection). What the server
// says goes to a PlayerView (bench/GamePlayerView.h), which keeps the other players as
// the game's records do and asks for a spawn at the login and after each death.
//
// As the game's session does (Flow/SessionFlow), it gives up ("Continue offline") when
// the login is not answered within --answer-wait seconds (the game shows "Continue
// offline: server unreachable"), when a spawn asked for is not answered within
// --spawn-wait seconds, when the link check fails or the link ends (it logs out; the game
// shows "Continue offline: network unstable"), and when the server refuses its login for
// good. A refusal the game tries again (QRXNetClient::RefusalTriedAgain) is tried again as
// the game does: the same login RefusedLoginWaitSeconds later, --login-tries times at most
// (the game's RefusedLoginTries unless given; 0: the first refusal ends the attempt, as the
// game did before it tried again), each try logged and shown as the game shows it ("Login
// refused: <reason>; trying again in 2 s (1 of 3)"); the refusal after the last try, or one
// of another reason, ends the attempt ("Continue offline: login refused: <reason>"). With
// --give-up watch it notes the first of these (when, why, what the game would show) and
// plays on, so that what the server does with a client that stays is seen too; --give-up
// act (the default) ends the run there.
//
// --guns N --volley S: every S seconds while spawned, a kill message for each of up to N
// remote players it could hit (spawned as far as it knows, two positions of each come;
// drawn at random, one per gun), as the game sends one per hit. --stall S: its frame loop
// stops for S seconds (nothing read or sent) at --stall-at, then every --stall-every,
// --stalls times. --relogin-after S: S seconds after the login, once answered, a fresh
// login from the same socket as if its logout had been lost (nothing sent, the client's
// state reset as its logout resets it), with credentials of its own as the game's next
// session asks the web service for, answered or not within --answer-wait. --churn N: it
// logs out and in again from its socket (new credentials each time) 0.1 s after each
// login's answer (a player by then on a near link), N times at most, until a login of it
// is refused (a client that comes and goes too often is refused with "try again in a few
// seconds"); then it plays on as the game would, trying the refused login again.
//
//     game_player_bench [--server 127.77.0.1] [--seconds 60] [--answer-wait 4]
//                       [--spawn-wait 4] [--guns 4 --volley 0.475]
//                       [--stall 1.5 [--stall-at 10] [--stall-every 10] [--stalls 1]]
//                       [--relogin-after 2] [--churn N] [--login-tries 3]
//                       [--give-up act|watch] [--log FILE] [--dictionary FILE]
//
// It plays --seconds from its first spawn (from its login while it has none), then prints
// one line of name=value fields: its pid, when the answer came and how many players it
// listed, when its first spawn came, kills sent and confirmed (a kill heard back with it
// the killer), its deaths, spawns asked for and answered (in all, and after a death),
// kills heard, those older than the victim's newest spawn (late) and logouts alike, the
// times a player went hidden (blocked although the newest thing the server said of it is
// a spawn), the players ever hidden, those hidden at the end and the positions of hidden
// players it ignored; with --relogin-after, whether the fresh login was answered; with
// --churn, how many times it came and went; the logins refused, the tries made again, the
// reasons given (each once) and how long after the first refusal a later login was
// answered (in_after_refusal_ms, none when no later one was); whether
// the game gave up (or would have), when, why (the client's lines) and what it shows,
// each kind of reason with when it first held, and whether it went offline; whether a
// spawn it asked for was still unanswered at the end (within its wait), whether it
// stayed (not offline, and still answered in its last second), when it last heard the
// server and how long it ran (seconds from its login), and the longest time between two
// of its frames (the stalls asked for apart): its own lateness on a busy machine. Exit status 0 when it
// stayed, 1 when not, 2 on a bad option.
#include "Core/Log.h"
#include "Core/QRXMath.h"
#include "Core/World/Players.h"
#include "Network/Dictionary.h"
#include "Network/NetClient.h"
#include "StandIns/Common/GuestCredentials.h"
#include "bench/GamePlayerView.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace
{
struct Options
{
    std::string server = "127.77.0.1";
    std::string dictionary = QRX_BENCH_DICTIONARY;
    double seconds = 60.0;
    double answerWait = 4.0;
    double spawnWait = 4.0;
    int guns = 0;
    double volley = 0.475;
    double stall = 0.0, stallAt = 10.0, stallEvery = 10.0;
    int stalls = 1;
    double reloginAfter = 0.0;
    int churn = 0;
    int loginTries = QRXNetClient::RefusedLoginTries;
    bool watch = false;
};

[[noreturn]] void Usage()
{
    std::fprintf(stderr,
                 "usage: game_player_bench [--server A] [--seconds 60] [--answer-wait 4] [--spawn-wait 4] "
                 "[--guns N --volley S] [--stall S [--stall-at T] [--stall-every E] [--stalls N]] "
                 "[--relogin-after S] [--churn N] [--login-tries K] [--give-up act|watch] [--log FILE] "
                 "[--dictionary FILE]\n");
    std::exit(2);
}

Options Parse(int argc, char** argv)
{
    Options o;
    try
    {
        for (int i = 1; i < argc; ++i)
        {
            const std::string arg = argv[i];
            if (i + 1 >= argc) Usage();
            const std::string value = argv[++i];
            if (arg == "--server")
                o.server = value;
            else if (arg == "--dictionary")
                o.dictionary = value;
            else if (arg == "--log")
            {
                if (!OpenLogFile(value)) throw std::runtime_error("cannot write " + value);
            }
            else if (arg == "--seconds")
                o.seconds = std::stod(value);
            else if (arg == "--answer-wait")
                o.answerWait = std::stod(value);
            else if (arg == "--spawn-wait")
                o.spawnWait = std::stod(value);
            else if (arg == "--guns")
                o.guns = std::stoi(value);
            else if (arg == "--volley")
                o.volley = std::stod(value);
            else if (arg == "--stall")
                o.stall = std::stod(value);
            else if (arg == "--stall-at")
                o.stallAt = std::stod(value);
            else if (arg == "--stall-every")
                o.stallEvery = std::stod(value);
            else if (arg == "--stalls")
                o.stalls = std::stoi(value);
            else if (arg == "--relogin-after")
                o.reloginAfter = std::stod(value);
            else if (arg == "--churn")
                o.churn = std::stoi(value);
            else if (arg == "--login-tries")
                o.loginTries = std::stoi(value);
            else if (arg == "--give-up" && (value == "act" || value == "watch"))
                o.watch = value == "watch";
            else
                Usage();
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "game_player_bench: %s\n", e.what());
        Usage();
    }
    if (!(o.seconds > 0) || !(o.answerWait > 0) || !(o.spawnWait > 0) || o.guns < 0 || !(o.volley > 0) ||
        o.stall < 0 || o.stalls < 0 || !(o.stallEvery > 0) || o.reloginAfter < 0 || o.churn < 0 || o.loginTries < 0)
        Usage();
    return o;
}

GuestCredentials NewGuest()
{
    // An id above those the other peers draw (bench/game-peers.py, bench/game-players.c).
    std::random_device random;
    GuestCredentials guest;
    guest.qrxId = std::uniform_int_distribution<int>(1'100'000'000, 2'000'000'000)(random);
    guest.authLogin = fmt::format("Guest{}", guest.qrxId);
    guest.authGCT = "ABCDEFGHIJKLMNOPQRSTUV";
    guest.authIp = "127.0.0.1";
    guest.authTok = GuestToken(DefaultGuestSecret, guest.qrxId, guest.authLogin, guest.authGCT);
    return guest;
}

// Where the client gave up, as the game would: the first time, and each kind of reason
// with when it first held.
struct GiveUp
{
    double at = 0.0;
    std::string why;
    std::string shows;
    std::string all;
};
} // namespace

int main(int argc, char** argv)
{
    const Options o = Parse(argc, argv);
    UseDictionaryFile(o.dictionary);
    std::mt19937 draw{std::random_device{}()};

    QRXNetClient client;
    PlayerView view(client);
    client.events = &view;
    client.serverAddress = o.server;
    std::string queueLine;
    GuestCredentials guest = NewGuest();

    const double start = view.Now();
    client.Login(guest);
    std::size_t loginsSent = 1;
    double loginAt = start;
    std::optional<GiveUp> gaveUp;
    std::set<std::string_view> kinds;
    bool offline = false;
    // The game gives up: the client's own logout, and what the game shows, as its
    // ContinueOffline does; true when the run ends (not while only watching).
    const auto giveUp = [&](double now, std::string_view kind, std::string why, std::string shows)
    {
        if (!gaveUp) gaveUp = GiveUp{now - start, why, std::move(shows), {}};
        // Each kind once, with when it first held (watching, later ones come too).
        if (kinds.insert(kind).second)
            gaveUp->all += fmt::format("{}{:.1f} s: {}", gaveUp->all.empty() ? "" : " | ", now - start, why);
        if (o.watch) return false;
        offline = true;
        if (client.connected) client.Logout();
        return true;
    };

    double heard = start, nextVolley = 0.0, lastPosition = 0.0, nextCheck = start + 1.0;
    double nextStall = start + o.stallAt, spawnTime = 0.0;
    int stalled = 0;
    // The player's id, its last while it had one.
    int pid = 0;
    std::uint64_t received = 0;
    long killsSent = 0;
    bool relogged = false;
    std::optional<double> reloginAnswer;
    std::size_t reloginSpawnsBefore = 0;
    // Logins refused, those tried again and when the next try goes, the reasons given,
    // when the first came and how long after it a later login was answered.
    int refusals = 0, retries = 0, churned = 0;
    std::optional<double> retryAt, firstRefusalAt, inAfterRefusal;
    std::string refusedFor;
    std::size_t answersAtRefusal = 0;
    std::uint16_t pseq = 0;
    constexpr double Frame = 1.0 / 60.0;
    // A churning client goes this long after its login's answer: its proof made (a few
    // frames on loopback), it is a player whose leaving spends a coming.
    constexpr double ChurnAfter = 0.1;
    // The longest time between two frames but for the stalls asked for: the bench's own
    // lateness (a busy machine), told from what the server and the link did.
    double longestFrame = 0.0, lastFrame = start;
    for (double frame = start;;)
    {
        double now = view.Now();
        longestFrame = std::max(longestFrame, now - lastFrame);
        lastFrame = now;
        if (now - (view.firstSpawnAt >= 0 ? view.firstSpawnAt : start) >= o.seconds) break;
        if (o.stall > 0 && stalled < o.stalls && now >= nextStall)
        {
            std::this_thread::sleep_for(std::chrono::duration<double>(o.stall));
            ++stalled;
            nextStall += o.stallEvery;
            now = view.Now();
            frame = now;
            lastFrame = now;
        }
        while (client.IoContext().poll() > 0)
        {
        }
        view.Track(client.queue.NewestReceived());
        if (client.playerId != 0) pid = client.playerId;
        if (client.receivedCount != received)
        {
            received = client.receivedCount;
            heard = now;
        }
        if (relogged && !reloginAnswer && view.answers.size() >= 2) reloginAnswer = view.answers[1] - loginAt;
        if (firstRefusalAt && !inAfterRefusal && view.answers.size() > answersAtRefusal)
            inAfterRefusal = view.answers.back() - *firstRefusalAt;
        // A login is answered or refused; one refused waits for its next try.
        if (view.answers.size() + static_cast<std::size_t>(refusals) < loginsSent && now - loginAt > o.answerWait &&
            giveUp(now, "answer", "no answer to its login", "Continue offline: server unreachable"))
            break;
        if (view.spawnAskedAt && now - *view.spawnAskedAt > o.spawnWait &&
            giveUp(now, "spawn", fmt::format("its spawn not answered in {:.0f} s", o.spawnWait),
                   "Continue offline: network unstable"))
            break;
        // A refused login is tried again as the game's session tries it, or ends the
        // attempt; its reason and tries logged and shown as the session shows them.
        if (!client.loginRefusal.empty())
        {
            const std::string reason = std::exchange(client.loginRefusal, {});
            ++refusals;
            if (!firstRefusalAt)
            {
                firstRefusalAt = now;
                answersAtRefusal = view.answers.size();
            }
            if (refusedFor.find(reason) == std::string::npos)
                refusedFor += (refusedFor.empty() ? "" : " | ") + reason;
            if (QRXNetClient::RefusalTriedAgain(reason) && retries < o.loginTries)
            {
                ++retries;
                retryAt = now + QRXNetClient::RefusedLoginWaitSeconds;
                LogLine("C: Login refused: {}; trying again in {:.0f} s ({} of {})", reason,
                        QRXNetClient::RefusedLoginWaitSeconds, retries, o.loginTries);
            }
            else
            {
                LogLine("C: Continue offline: login refused: {}", reason);
                if (giveUp(now, "refused", "login refused: " + reason, "Continue offline: login refused: " + reason))
                    break;
            }
        }
        if (retryAt && now >= *retryAt)
        {
            retryAt.reset();
            view.Reset();
            client.Login(guest);
            ++loginsSent;
            loginAt = now;
        }
        if (view.linkEnded && giveUp(now, "end", "the link ended (a receive error or an empty datagram)",
                                     "Continue offline: network unstable"))
            break;
        if (o.churn > churned && refusals == 0 && client.connected && !view.answers.empty() &&
            now - view.answers.back() >= ChurnAfter)
        {
            // It goes and comes again at once, as a new session of the game with new credentials.
            ++churned;
            client.Logout();
            view.Reset();
            guest = NewGuest();
            client.Login(guest);
            ++loginsSent;
            loginAt = now;
        }
        if (o.reloginAfter > 0 && !relogged && now - start >= o.reloginAfter && client.connected)
        {
            // Its logout lost: the server hears nothing, the client starts afresh.
            relogged = true;
            reloginSpawnsBefore = static_cast<std::size_t>(view.spawnsAnswered);
            client.connected = false;
            view.LoggedOut(client.playerId);
            view.Reset();
            guest = NewGuest();
            client.Login(guest);
            ++loginsSent;
            loginAt = now;
        }
        bool sentPosition = false;
        if (view.spawned)
        {
            if (spawnTime == 0.0) spawnTime = now;
            bool fired = false;
            if (o.guns > 0 && now >= nextVolley)
            {
                std::vector<int> targets = view.Targets();
                std::shuffle(targets.begin(), targets.end(), draw);
                for (std::size_t gun = 0; gun < targets.size() && gun < static_cast<std::size_t>(o.guns);
                     ++gun)
                {
                    const RemoteMotion& motion = RemoteMotionMap.at(targets[gun]);
                    client.SendKill(targets[gun], motion.reliableSequence, motion.previousReliableSequence,
                                    motion.baseTime, motion.clockOffset);
                    ++killsSent;
                    fired = true;
                }
                if (fired) nextVolley = std::max(nextVolley + o.volley, now);
            }
            if (fired || now - lastPosition >= 1.0 / 30.0)
            {
                QRXSeriC::WirePoseFields pose;
                pose.packedOrientation = PackQuaternion(QRX::Math::QuaternionIdentity());
                pose.x = 1.0f;
                pose.y = 2.0f;
                pose.z = 3.0f + static_cast<float>(++pseq % 100) * 0.01f;
                pose.fired = fired ? 1 : 0;
                client.SendPosition(pose, {}, now - spawnTime);
                lastPosition = now;
                sentPosition = true;
            }
        }
        else
        {
            spawnTime = 0.0;
        }
        if (client.connected || client.playerId != 0)
        {
            client.TakeResend(now);
            if (!sentPosition) client.SendPing();
        }
        if (now >= nextCheck)
        {
            nextCheck = now + 1.0;
            queueLine.clear();
            client.queue.log = [&](const std::string& line)
            {
                queueLine += (queueLine.empty() ? "" : "; ") + line;
                LogLine("{}", line);
            };
            if (client.connected && !client.queue.CheckConnection(now, 0.0) &&
                giveUp(now, "check", queueLine, "Continue offline: network unstable"))
                break;
        }
        frame += Frame;
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, frame - view.Now())));
    }
    const double end = view.Now();
    const bool stayed = !offline && end - heard <= 1.0;
    const bool spawnPending = view.spawnAskedAt.has_value();
    const std::size_t hiddenEnd = view.Hidden().size();
    if (client.connected) client.Logout();
    while (client.IoContext().poll() > 0)
    {
    }

    const auto ms = [](double seconds) { return fmt::format("{:.0f}", seconds * 1000.0); };
    std::string line =
        fmt::format("player (pid:{}) answer_ms={} listed={} spawn_ms={}", pid,
                    view.answers.empty() ? "none" : ms(view.answers.front() - start), view.listed,
                    view.firstSpawnAt < 0 ? "none" : ms(view.firstSpawnAt - start));
    line += fmt::format(" kills_sent={} kills_confirmed={} deaths={} spawns_asked={} spawns_answered={} "
                        "respawns_asked={} respawns_answered={}",
                        killsSent, view.killsConfirmed, view.deaths, view.spawnsAsked, view.spawnsAnswered,
                        view.respawnsAsked, view.respawnsAnswered);
    line += fmt::format(" kills_heard={} late_kills={} late_logouts={} hides={} ever_hidden={} hidden_end={} "
                        "ignored_positions={} stalls={}",
                        view.killsHeard, view.lateKills, view.lateLogouts, view.hides, view.everHidden.size(),
                        hiddenEnd, view.ignoredPositions, stalled);
    if (o.reloginAfter > 0)
        line += fmt::format(
            " relogin={} relogin_spawned={}",
            !relogged       ? "not_made"
            : reloginAnswer ? "answered_after_" + ms(*reloginAnswer) + "ms"
                            : "unanswered",
            relogged && static_cast<std::size_t>(view.spawnsAnswered) > reloginSpawnsBefore ? 1 : 0);
    if (o.churn > 0) line += fmt::format(" churned={}", churned);
    line += fmt::format(" logins={} refusals={} retries={} refused=\"{}\" in_after_refusal_ms={}", loginsSent, refusals,
                        retries, refusedFor, inAfterRefusal ? ms(*inAfterRefusal) : "none");
    if (gaveUp)
        line += fmt::format(" gave_up=1 gave_up_at={:.1f} why=\"{}\" shows=\"{}\" reasons=\"{}\"", gaveUp->at,
                            gaveUp->why, gaveUp->shows, gaveUp->all);
    else
        line += " gave_up=0";
    line += fmt::format(" offline={}", offline ? 1 : 0);
    line +=
        fmt::format(" spawn_pending={} stayed={} last_heard_at={:.1f} seconds={:.1f} longest_frame_ms={:.0f}",
                    spawnPending ? 1 : 0, stayed ? 1 : 0, heard - start, end - start, longestFrame * 1000.0);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return stayed ? 0 : 1;
}
