// Where the web service is, from the settings file: section "web" with the keys
// "host", "port" and "cafile" (a PEM file of certificates trusted beside the
// system's). A key that is absent leaves its default (Network/WebSession.h).
//
//     ApplyWebServiceSettings(settings);   // once, after the settings are read
//
// Main thread only.
#pragma once

class IniStructure;

void ApplyWebServiceSettings(IniStructure& settings);
