// Joins the game-server client (Network/NetClient) to the game: the client's
// decoded messages become game events (spawns, positions, kills, state history,
// the session's net state), and the game's link (GameServerLink) becomes client
// messages (positions with their input blocks, kills, shadow verdicts, pings).
//
//     AttachGameServer(app);    // after NetClient is made
//     DetachGameServer();       // before NetClient goes
//
// Checks what the client cannot: a spawn location outside the spawn list is
// ignored. Main thread only.
#pragma once

class QRXGPUBench;

void AttachGameServer(QRXGPUBench& application);
void DetachGameServer();
