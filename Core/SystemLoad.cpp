#include "Core/SystemLoad.h"

SystemLoadValues SystemLoadFigures;
std::function<void(SystemLoadValues&)> SystemLoadSource;

void SampleSystemLoad()
{
    if (SystemLoadSource) SystemLoadSource(SystemLoadFigures);
}

void BeginLoadSample() {}

std::vector<ProcessLoadEntry> CollectProcessLoads(double /*systemLoad*/)
{
    return {};
}
