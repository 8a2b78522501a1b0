// Where the game server is, from the settings file: section "gameserver", key
// "address", an IPv4 literal (no name lookup); the port is always 1234. Absent, the
// client keeps its default (the stand-in game server on 127.0.0.1).
//
//     ApplyGameServerSettings(settings, *NetClient);   // at start-up
//
//     [gameserver]
//     address=127.0.0.1
//
// Another value is logged ("W: Setting gameserver/address ignored ...") and the
// default stays. Main thread only.
#pragma once

class IniStructure;
class QRXNetClient;

void ApplyGameServerSettings(const IniStructure& settings, QRXNetClient& client);
