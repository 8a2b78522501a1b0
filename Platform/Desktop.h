// The desktop's opener in place of the shell's "open" verb: an address or a folder is
// handed to xdg-open, started from its explicit path with an argument vector (never
// through a shell) and not waited for.
//
//     if (!Platform::OpenWithDesktop("https://host/UserRun/12")) ... errno holds the cause
//
// The child is reaped by a thread of its own. Any thread.
#pragma once

#include <string>

namespace Platform
{
// False (errno set) when the opener is missing or cannot be started.
bool OpenWithDesktop(const std::string& target);
} // namespace Platform
