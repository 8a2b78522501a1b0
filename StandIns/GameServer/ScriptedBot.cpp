/*
 * Turns a parsed script into the messages of one simulated player. The constructor takes the bot's
 * identity, Start sets time zero, and Run, idle until then, carries out the steps now due and ends
 * in Fly, which sends at most one position. Steps and flight share the spawn flags and the path
 * fields, so a step already shapes the position sent by the same call. No clock is read here: the
 * caller passes the times, in seconds.
 */
#include "StandIns/GameServer/ScriptedBot.h"

#include "Core/QRXMath.h"
#include "Core/World/GameSerial.h"
#include "Network/Dictionary.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace
{
constexpr double BotInterval = 1.0 / 30.0;

template <typename M>
std::vector<std::uint8_t> Bytes(const M& message, std::span<const std::uint8_t> payload = {})
{
    return MessageBytes(message, payload);
}
} // namespace

QRXSeriC::MSpawn ServerSpawn(std::uint8_t id, const std::string& name, std::uint8_t shipType, bool despawn,
                             std::int32_t location)
{
    QRXSeriC::MSpawn m;
    m.header.mtype = SCSpawn;
    m.header.mpid = id;
    m.location = location;
    m.despawn = despawn ? 1 : 0;
    SetFieldText(m.name, sizeof m.name, name);
    m.shipType = shipType;
    return m;
}

ScriptedBot::ScriptedBot(const std::string& script) : m_script(ParseGameScript(script))
{
    // The bot is there from the start, so every login's player list names it.
    for (const GameScriptStep& step : m_script)
        if (step.command == "bot")
        {
            // With several "bot" steps the last one wins.
            m_id = static_cast<std::uint8_t>(step.values[0]);
            m_name = step.arguments[1].substr(0, PlayerNameLimit);
            m_shipType = static_cast<std::uint8_t>(step.values[1]);
            m_present = true;
        }
}

void ScriptedBot::Start(double now)
{
    if (!m_start) m_start = now;
}

void ScriptedBot::Run(double now, double serverSeconds, Faults& faults, const Players& players)
{
    if (!m_start) return;
    const double t = now - *m_start;
    // Stops at the first step not yet due, so steps run in script order, and a late call catches
    // up on several. With Start at 100.0, a step at 2.5 runs once now reaches 102.5.
    for (; m_nextStep < m_script.size() && m_script[m_nextStep].at <= t; ++m_nextStep)
    {
        const GameScriptStep& step = m_script[m_nextStep];
        const auto& v = step.values;
        players.log(fmt::format("I: script {:.2f} {}", step.at, step.command));
        if (faults.Apply(step)) continue;
        if (step.command == "spawn" && m_present)
        {
            m_spawned = true;
            m_spawnTime = now;
            // Fly increments before sending, so the first position after a spawn carries 1.
            m_pseq = 0;
            players.send(Bytes(ServerSpawn(m_id, m_name, m_shipType, false, static_cast<std::int32_t>(v[0]))),
                         false);
        }
        else if (step.command == "path")
        {
            m_path.clear();
            m_pathStart = now;
            // v[0] is the script time at which the path ends, not its length: a step at 2 with
            // v[0] = 10 flies for 8 seconds.
            m_pathEnd = now + std::max(0.0, v[0] - step.at);
            // Points are triples after v[0]; an incomplete last one is dropped, so 8 values give
            // two points.
            for (std::size_t i = 1; i + 2 < v.size(); i += 3)
                m_path.push_back(
                    {static_cast<float>(v[i]), static_cast<float>(v[i + 1]), static_cast<float>(v[i + 2])});
        }
        else if (step.command == "kill" && m_spawned)
        {
            const std::uint8_t victim = players.killNewest();
            // Nobody to kill: the step is used up, not tried again.
            if (victim == 0) continue;
            QRXSeriC::MKill m;
            m.header = {SCKill, m_id};
            m.victim = victim;
            m.killer = m_id;
            m.killTime = static_cast<float>(serverSeconds);
            players.send(Bytes(m), false);
        }
        else if (step.command == "shadow" && m_spawned)
        {
            const std::vector<std::uint8_t> blob = CompressPayload(std::vector<std::uint8_t>(168, 0));
            auto m = ServerSpawn(m_id, m_name, m_shipType, false, 1);
            m.shadow = 1;
            m.pseq = static_cast<std::uint16_t>(m_pseq + 1);
            m.blobLength = static_cast<std::int32_t>(blob.size());
            players.send(Bytes(m, blob), false);
        }
        else if (step.command == "logout" && m_present)
        {
            // Cleared before left(), so a callback that asks Present() already finds the bot gone.
            // Nothing sets m_present again, so later spawn steps do nothing.
            m_present = m_spawned = false;
            players.left();
            QRXSeriC::MLogout m;
            m.header = {SCLogout, m_id};
            players.send(Bytes(m), false);
        }
    }
    Fly(now, players);
}

void ScriptedBot::Fly(double now, const Players& players)
{
    // Missed intervals are not made up: ticks 20 ms apart give a position every 40 ms.
    if (!m_spawned || m_path.empty() || now - m_lastSend < BotInterval) return;
    m_lastSend = now;
    // A single point, or a path that has ended, holds the bot at the last point while positions go
    // on.
    std::array<float, 3> at = m_path.back();
    if (m_path.size() > 1 && now < m_pathEnd)
    {
        // Each leg gets equal time, whatever its length. Three points over 8 seconds, 5 seconds
        // in: f = 1.25, so i = 1 and u = 0.25, a quarter of the way along the second leg.
        const double f = std::clamp((now - m_pathStart) / std::max(1e-6, m_pathEnd - m_pathStart), 0.0, 1.0) *
                         static_cast<double>(m_path.size() - 1);
        // Keeps i + 1 inside the path even if f reaches the last index.
        const std::size_t i = std::min(static_cast<std::size_t>(f), m_path.size() - 2);
        const float u = static_cast<float>(f - static_cast<double>(i));
        for (int k = 0; k < 3; ++k)
            at[k] = m_path[i][k] + (m_path[i + 1][k] - m_path[i][k]) * u;
    }
    QRXSeriC::MPosition m;
    m.header = {SCPos, m_id};
    m.pose.packedOrientation = PackQuaternion(QRX::Math::QuaternionIdentity());
    m.pose.x = at[0];
    m.pose.y = at[1];
    m.pose.z = at[2];
    m.pseq = ++m_pseq;
    m.timeSinceSpawnUs = SpawnAgeMicroseconds(now - m_spawnTime);
    const std::vector<std::uint8_t> payload = CompressPayload(WriteShadowData(ShadowData{}));
    m.payloadLength = static_cast<std::uint16_t>(payload.size());
    players.send(Bytes(m, payload), true);
}

std::int32_t SpawnAgeMicroseconds(double seconds)
{
    const double microseconds = seconds * 1e6;
    // Written as a negation so that NaN gives 0 too.
    if (!(microseconds > 0)) return 0;
    // Must come before the cast, which is undefined for a double beyond the integer's range: 3000
    // seconds would be 3e9.
    if (microseconds >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(microseconds);
}
