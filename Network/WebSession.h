// The process-wide values that every web-service request shares: the session cookie,
// the client token, and where the service is.
//
// The service's place (host, port, domain, support address) are settings: the
// defaults below are replaced by the settings file when the program reads it.
//
// Main thread only: read and written by the request handlers inside the network poll.
#pragma once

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
    std::string port = "443";
    std::string serviceDomain = "localhost";
    std::string supportAddress = "support@localhost";
};

extern WebSessionValues WebSession;

// The advice shown with a crash: where a fresh copy of the program can be had.
std::string ReinstallAdvice();
