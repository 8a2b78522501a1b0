// The crash message box: always written to standard error, and shown as a modal
// box when a display exists (an unattended run never hangs on a box nobody sees).
//
// Safe to call before or after the window system runs; main thread only.
#pragma once

#include <string_view>

void ShowErrorBox(std::string_view title, std::string_view text);
