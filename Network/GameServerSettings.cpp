/*
 * Hands the configured address to the client as text: inet_pton only tests the form, and its
 * parsed number is dropped. A missing section or key returns without a log line.
 */
#include "Network/GameServerSettings.h"

#include "Core/IniFile.h"
#include "Core/Log.h"
#include "Network/NetClient.h"

#include <arpa/inet.h>

void ApplyGameServerSettings(const IniStructure& settings, QRXNetClient& client)
{
    const IniSection* section = settings.Find("gameserver");
    if (!section) return;
    const std::string* address = section->Find("address");
    if (!address) return;
    in_addr parsed{};
    if (inet_pton(AF_INET, address->c_str(), &parsed) == 1)
        client.serverAddress = *address;
    else
        LogLine("W: Setting gameserver/address ignored: not an IPv4 address");
}
