// The application's side of the main window (Flow/MainMenu.h): commands, window and
// mouse modes, audio, messages to the web service, the performance graphs of the
// Frame Statistics window, and the run history window's source.
//
//     AppMenuHost& host = MenuHostOf(app);            // one per application object
//     DrawMainInterface(host, frameSeconds, clock);
//
// Main thread only.
#pragma once

#include "Flow/MainMenu.h"

#include <functional>
#include <string>

class QRXGPUBench;

// The host of the application object (made on first use, replaced when the object
// changes).
MenuHost& MenuHostOf(QRXGPUBench& app);

// Replaces the posting of interface messages (tests); the body is "payload=...".
extern std::function<void(const std::string& body)> InterfaceMessagePoster;
