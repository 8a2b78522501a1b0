// Where the web service is, from the settings file: section "web", keys "host", "port"
// and "cafile" (an extra PEM file of trusted certificates). Absent keys keep the
// defaults of WebSession, which reach the web service on this machine.
//
//     ApplyWebServiceSettings(settings);   // at start-up, after the settings are read
//
//     [web]
//     host=bench.example
//     port=443
//     cafile=/etc/qrx/ca.pem
//
// A value that is not a host name (letters, digits, "-" and "." only), a port number
// (1-65535) or, for the CA file, empty, is logged ("W: Setting web/<key> ignored ...")
// and the default stays. Main thread only.
#pragma once

class IniStructure;

void ApplyWebServiceSettings(const IniStructure& settings);
