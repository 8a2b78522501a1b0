// The graphics layer's exception lives with the platform layers, which throw it;
// this name stays for the code above them.
#pragma once

#include "Platform/ComException.h"
