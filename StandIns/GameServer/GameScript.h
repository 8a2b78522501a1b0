// The stand-in game server's script: the second player (the bot) and the faults, one
// line a step, read and checked as a whole before the server starts.
//
// One line of a script: "<seconds> <command> [arguments]"; the seconds count from
// the first spawn of a client. Commands:
//   bot <id> <name> <ship>            the second player (logged in from the start)
//   spawn <location>                  the bot spawns
//   path <until> <x y z> <x y z>...   flies from point to point until <until>, 30 Hz
//   kill                              the bot kills the newest client
//   shadow                            the bot is shadow-spawned for every client
//   logout                            the bot logs out
//   loss|duplicate|reorder <fraction> that share of later datagrams to clients
//   wrongkey <count>                  the next datagrams are signed with a wrong key
//   silence                           nothing more is sent
//   seqjump                           one datagram 20000 numbers ahead
//   oversize                          one datagram of 3000 bytes
//   garbage <count>                   datagrams of random bytes and lengths
// "#" starts a comment. Every argument is checked here, so a script that parses
// runs: ids and counts are whole decimal numbers (a bot id 1-255, a ship 0-4, a
// location of 32 bits, counts from 0, garbage at most MaxGarbageCount), times and
// coordinates finite decimal numbers (coordinates within float), fractions from 0
// to 1. A line that does not parse throws std::invalid_argument naming the line.
#pragma once

#include <string>
#include <vector>

inline constexpr long long MaxGarbageCount = 10000;
struct GameScriptStep
{
    double at = 0.0;
    std::string command;
    std::vector<std::string> arguments;
    // The numeric arguments in order, as checked (the bot's name is not one).
    std::vector<double> values;
};
std::vector<GameScriptStep> ParseGameScript(const std::string& text);

// Control characters of a peer's text (or a script's) would forge log lines: each
// becomes "?".
std::string Printable(std::string text);
