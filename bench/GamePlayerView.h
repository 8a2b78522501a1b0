// What one game client makes of what the game server tells it (bench/GamePlayerBench.cpp):
// the client (Network/NetClient) hands each message to this view, which keeps the other
// players as the game keeps them (Core/World/Players.h: the records, the players blocked
// until their next spawn, their motion) and does what the game does of each message for
// the players it records:
//   - the login answer's list: a record each, and a spawn asked for;
//   - a spawn of another player: its record, and it is no longer blocked; of the own
//     player: spawned (a respawn asked for is answered);
//   - a despawn, a kill or a logout of another player: blocked until its next spawn (its
//     positions are ignored meanwhile); a kill of the own player: the arena is left (every
//     remote motion and block dropped) and a spawn is asked for at once;
//   - a position of another player while the own one is spawned: its motion
//     (ApplyRemotePosition, which ignores a blocked player).
// Beside that it notes, for each player, the newest thing the server said of it in the
// server's order (the datagram's number in the reliable sequence, unwrapped), so that it
// can tell a kill or logout older than the player's newest spawn (a late one) and a
// player hidden: blocked although the newest thing the server said of it is a spawn.
//
//     PlayerView view(client);
//     client.events = &view;
//     view.Track(client.queue.NewestReceived());   // once a frame
//     view.Hidden();                               // players hidden now
//
// One process holds one view: the game's records are the program's own.
#pragma once

#include "Network/NetClient.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class PlayerView final : public GameEvents
{
public:
    explicit PlayerView(QRXNetClient& client) : m_client(client) {}

    // Moves the reference of the unwrapped numbers to the newest number received.
    void Track(std::uint16_t newest) { Unwrap(newest); }
    // A new login: its numbers start again, and nothing is known of the others.
    void Reset();
    // How many of the players are hidden now, and their ids.
    std::vector<int> Hidden() const;
    // The remote players the own ship could hit: spawned as far as the game knows, with
    // two position samples at least (the game sends a kill only then).
    std::vector<int> Targets() const;

    // ---- GameEvents ----
    double Now() override;
    bool Headless() override { return true; }
    bool CockpitSpawned() override { return spawned; }
    std::uint8_t OwnShipType() override { return 0; }
    // As the game's: nothing unless the client is connected (a refused login's other
    // copies, read once its key is gone, end nothing).
    void ContinueOffline() override { linkEnded = linkEnded || m_client.connected; }
    void LoggedIn(std::int32_t loginId, const std::vector<PlayerListEntry>& players) override;
    void Position(const PositionFields& position) override;
    void PlayerLoggedOut(std::uint8_t id) override;
    void Kill(int victim, int killer, float time) override;
    void Spawn(const SpawnFields& spawn) override;
    void StateHistory(const std::vector<std::uint8_t>&, double, std::int32_t) override {}
    void LoggedOut(std::uint8_t ownId) override;

    // Asks for a spawn, as the game does at its login and after its death (a respawn).
    void RequestSpawn(bool respawn = false);

    // The own player.
    bool spawned = false;
    bool linkEnded = false;
    std::optional<double> spawnAskedAt;
    std::vector<double> answers; // when each login answer came
    std::size_t listed = 0;
    int spawnsAsked = 0, spawnsAnswered = 0, deaths = 0;
    // Of those, the spawns asked for after a death (respawns) and those answered.
    int respawnsAsked = 0, respawnsAnswered = 0;
    double firstSpawnAt = -1.0;
    // Kills: confirmed (the own player the killer), heard (every kill), and those of a
    // player older than its newest spawn; logouts alike.
    int killsConfirmed = 0, killsHeard = 0, lateKills = 0, lateLogouts = 0;
    // Times a player went hidden, the players ever hidden, positions of hidden players
    // ignored.
    int hides = 0;
    std::set<int> everHidden;
    long ignoredPositions = 0;

private:
    enum class Word : std::uint8_t
    {
        None,
        Spawn,
        Gone, // a despawn, kill or logout
    };
    struct Said
    {
        Word word = Word::None;
        std::int64_t at = 0;
        std::optional<std::int64_t> spawnAt; // the newest spawn's number
    };

    std::int64_t Unwrap(std::uint16_t number);
    // Notes what was said of `id` at `number`; true when it is older than its newest spawn.
    bool Note(int id, Word word, std::int64_t number);
    bool IsHidden(int id) const;
    // Runs `apply` and counts a player that it hid.
    void Watch(int id, const std::function<void()>& apply);
    void LeaveArena();

    QRXNetClient& m_client;
    // The spawn waited for is a respawn.
    bool m_respawning = false;
    std::array<Said, 256> m_said{};
    std::uint16_t m_referenceNumber = 0;
    std::int64_t m_reference = 0;
};
