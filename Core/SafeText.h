// Moved to the platform layer, which every program links; kept so that existing includes work.
#pragma once

#include "Platform/SafeText.h"
