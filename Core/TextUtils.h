// The text helpers live with the platform layers, which use them too; this name
// stays for the code above them.
#pragma once

#include "Platform/TextUtils.h"
