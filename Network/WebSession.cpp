#include "Network/WebSession.h"

#include "Platform/Process.h"

WebSessionValues WebSession;

std::string WebServiceCaFile()
{
    if (!WebSession.caFile.empty()) return WebSession.caFile;
    return (Platform::ExecutableFolder() / "WebService" / "Data" / "ca.pem").string();
}

std::string ReinstallAdvice()
{
    return "Reinstalling Tarvoset from https://" + WebSession.serviceDomain + "/ may fix this.";
}
