/*
 * Defines the one shared WebSession object and builds the CA path and the advice from its current
 * values on each call.
 */
#include "Network/WebSession.h"

#include "Platform/Process.h"
#include "Platform/UserFolders.h"

WebSessionValues WebSession;

std::string WebServiceCaFile()
{
    if (!WebSession.caFile.empty()) return WebSession.caFile;
    return (WebServiceDataFolder(Platform::ExecutableFolder() / "WebService") / "ca.pem").string();
}

std::string ReinstallAdvice()
{
    return "Reinstalling Tarvoset from https://" + WebSession.serviceDomain + "/ may fix this.";
}
