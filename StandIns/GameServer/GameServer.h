// The stand-in game server: the multiplayer server Tarvoset logs into, on UDP port 1234
// of a loopback address, speaking the game-server datagrams with the same message, queue,
// codec and signing code as the client. A script adds a second player (the bot) and
// faults. Its units, each with its rule in its header:
//
//   GameServerCore.h    the core that dispatches: the players, logins and their proof,
//                       the address's slots, what each datagram is and who answers it,
//                       what every player is told; on no socket (its logins' part in
//                       GameServerLogins.cpp, its newcomers' in GameServerNewcomers.cpp,
//                       its players' spawns, kills and what they are told in
//                       GameServerEvents.cpp)
//   ProvingLogins.h     the logins still proving that their address receives, who gives
//                       way when their table has no room, and those counted against
//                       their address's slots
//   LoginWork.h         the logins' share of the server's time
//   ReliableChannel.h   each player's reliable channel: what is kept, acknowledged, sent
//                       again when asked or overdue, and its window
//   RelayShares.h       what each player may have relayed (positions, spawns) and how
//                       often each peer's and address's players may come and go
//   Relay.h             the positions thinned for each recipient, the fan-out and its
//                       threads
//   GameServerSocket.h  the socket loop (StandInGameServer): reading until a read would
//                       block, the players first, login work's turn, the relay rounds
//   DerivedKeys.h       the logins' keys, derived once for a credential
//   KeyedHash.h         the keyed hash the tables of logins are indexed by
//   GameScript.h        the script; ScriptedBot.h the bot it plays; Faults.h the faults
//                       it puts on what is sent
//
//     GameServerCore core(options);                // no socket: tests and fuzzing
//     core.HandleDatagram(from, bytes, now);
//     core.Tick(now);
//     for (auto& out : core.TakeOutgoing()) Send(out.to, *out.datagram);
//
//     StandInGameServer server(io, options);       // the core on a bound socket
//     server.Start();                              // runs in io's handlers
#pragma once

#include "StandIns/GameServer/GameServerCore.h"
#include "StandIns/GameServer/GameServerSocket.h"
