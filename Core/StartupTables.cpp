/*
 * Gives the machine facts their starting values and holds the unit texts, searchable by
 * string_view without building a string.
 */
#include "Core/StartupTables.h"

std::string CpuBrand;
std::string CpuName;
std::string AdapterName{UndefinedGpu};
std::string GpuName;
std::string RamPartNumber;
int RamSpeed = 0;

const std::map<std::string, std::string, std::less<>> ResultUnits{
    {"CPU", "Points"}, {"GPU", "Fps"}, {"SSD", "MB/s"}, {"HDD", "MB/s"}, {"RAM", "GB/s, ns"}, {"USB", "MB/s"},
};
