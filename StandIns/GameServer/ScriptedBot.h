// The bot: the second player a script plays (GameScript.h). It is logged in from the
// start, so every login answer names it, and is told to each newcomer; its steps run
// from the first spawn of a player: it spawns, flies a path at 30 Hz (its positions go to
// the players that are spawned), kills the newest player to spawn, is shadow-spawned for
// every player, and logs out. The script's fault steps go to the faults (Faults.h).
//
//     ScriptedBot bot(script);
//     bot.Start(now);                                 // a player spawned
//     bot.Run(now, serverSeconds, faults, players);   // each tick
//
// One thread: the server's core's.
#pragma once

#include "Network/GameMessages.h"
#include "StandIns/GameServer/Faults.h"
#include "StandIns/GameServer/GameScript.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A ship's time since its spawn as its position messages carry it: whole microseconds
// in 32 bits, held at the largest value after about 35 minutes.
std::int32_t SpawnAgeMicroseconds(double seconds);

// A spawn (or despawn) of player `id` as the server sends it.
QRXSeriC::MSpawn ServerSpawn(std::uint8_t id, const std::string& name, std::uint8_t shipType, bool despawn,
                             std::int32_t location);

class ScriptedBot
{
public:
    // What the bot is handed of the players.
    struct Players
    {
        // Sends a message (its bytes, the header first, to be numbered) to every player, or
        // to those spawned only.
        std::function<void(const std::vector<std::uint8_t>& message, bool spawnedOnly)> send;
        // Unspawns the newest player to spawn when it still is: its id (0: none).
        std::function<std::uint8_t()> killNewest;
        // The bot left: the login answers' list changes.
        std::function<void()> left;
        // A line of the server's (each step's).
        std::function<void(const std::string&)> log;
    };

    explicit ScriptedBot(const std::string& script);

    bool Present() const { return m_present; }
    bool Spawned() const { return m_spawned; }
    std::uint8_t Id() const { return m_id; }
    const std::string& Name() const { return m_name; }
    std::uint8_t ShipType() const { return m_shipType; }
    // The spawn that tells a player of the bot.
    QRXSeriC::MSpawn Introduction() const { return ServerSpawn(m_id, m_name, m_shipType, false, 1); }
    // A player killed it.
    void Killed() { m_spawned = false; }
    // A player spawned: the script runs from the first.
    void Start(double now);
    // The script's steps due at `now`, and the bot's flight; `serverSeconds`: the time
    // since the server started (a kill's time).
    void Run(double now, double serverSeconds, Faults& faults, const Players& players);

private:
    void Fly(double now, const Players& players);

    std::vector<GameScriptStep> m_script;
    std::size_t m_nextStep = 0;
    std::optional<double> m_start;
    std::uint8_t m_id = 0;
    std::string m_name;
    std::uint8_t m_shipType = 0;
    bool m_present = false;
    bool m_spawned = false;
    double m_spawnTime = 0.0;
    std::uint16_t m_pseq = 0;
    std::vector<std::array<float, 3>> m_path;
    double m_pathStart = 0.0;
    double m_pathEnd = 0.0;
    double m_lastSend = 0.0;
};
