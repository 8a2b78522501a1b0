#include "Network/WebSession.h"

WebSessionValues WebSession;

std::string ReinstallAdvice()
{
    return "Reinstalling Tarvoset from https://" + WebSession.serviceDomain + "/ may fix this.";
}
