// QRXGPUStats' answer to one request (see QRXGPUStats.cpp for the protocol), apart
// from its standard input and output so that any request can be checked.
//
//     int code = AnswerGpuStats(request, Display::ListDisplays,
//                               [](std::string_view line) { ...write line + CR LF... });
#pragma once

#include "Platform/Display.h"

#include <functional>
#include <string>
#include <string_view>

// Writes every line (prefix and text, without its line end) through `line`; the
// displays are listed only for a request that parses. Returns the exit code.
int AnswerGpuStats(std::string_view request, const std::function<Display::DisplaySet()>& listDisplays,
                   const std::function<void(const std::string&)>& line);
