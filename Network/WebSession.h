// The process-wide values that every web-service request shares: the session cookie,
// the client token, and where the service is and how it is reached.
//
//     WebSession.host = "bench.example";   // from the settings file, at start-up
//     std::string ca = WebServiceCaFile(); // the extra CA file the exchange trusts
//
// The service's place (host, port, domain, support address, extra CA file) and the
// exchange's limits are settings: the defaults below stand until the settings file
// replaces them. The defaults reach the web service of StandIns/WebService running on
// this machine as the same user, wherever it keeps its data.
//
// Main thread only: read and written by the request handlers inside the network poll.
#pragma once

#include <cstddef>
#include <string>

struct WebSessionValues
{
    // The JSESSIONID value; 32 characters when it can serve as a client token.
    std::string sessionId;
    // The 22-character cookie form of the client token; empty when there is none.
    std::string clientToken;
    std::string dictionaryPath = "Media/QRX/QRXD1.dat";
    std::string topLevelDomain = "com";
    // Settings: the service's host name and port, its domain name (the User-Agent and
    // the reinstall advice name it) and the address users write to when blocked.
    std::string host = "localhost";
    std::string port = "8443";
    std::string serviceDomain = "localhost";
    std::string supportAddress = "support@localhost";
    // A PEM file of certificates trusted beside the system's store; empty: the CA file
    // of the web service installed beside the programs, in its data folder
    // (WebServiceDataFolder, Platform/UserFolders.h).
    std::string caFile;
    // Resolving, connecting and the TLS handshake together, then sending the request
    // and reading the whole reply together; a step still pending then is given up.
    double connectTimeoutSeconds = 15.0;
    double replyTimeoutSeconds = 60.0;
    // The largest reply body accepted (a patch archive is the largest reply).
    std::size_t maxReplyBytes = 64u << 20;
};

extern WebSessionValues WebSession;

// The extra CA file in effect: the setting, or the one of the web service beside the
// programs, found where that service keeps it.
std::string WebServiceCaFile();

// The advice shown with a crash: where a fresh copy of the program can be had.
std::string ReinstallAdvice();
