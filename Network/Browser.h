// Opening a page of the web service in the user's browser.
//
//     OpenBrowser(Session->resultLink);            // "https://<host>:<port>/UserRun/12"
//     OpenBrowser(ServiceAddress("/Faq/x"));       // a page the program names itself
//
// Only an https address on the configured service host and port (WebSession.host
// and WebSession.port; an address without a port means https's 443) is opened;
// anything else is refused with a log line, so a reply can never make the program
// open a file, a script, another site or another service on the same host. The
// address goes to "/usr/bin/xdg-open" as one argument, no shell. Tokens in the
// address ("tag=...") are masked in the log.
//
// Main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// True when `address` is an https address on the configured service host and port.
bool IsServiceAddress(std::string_view address);

// "https://" + host + ":" + port of the service, then `path` (from its "/"): the
// address of a page of the service.
std::string ServiceAddress(std::string_view path);

// The address with the value of every "tag=" parameter replaced by "***".
std::string MaskAddressTokens(std::string_view address);

// Logs and opens; an empty address does nothing. False when refused or not started.
bool OpenBrowser(const std::string& address);

// Starts the browser on an address already checked; replaceable so that tests open
// nothing. The default starts "/usr/bin/xdg-open" with the address as its argument.
extern std::function<bool(const std::string& address)> BrowserStarter;
