// The settings file "User/settings.ini": any bytes read into the settings, generated
// anew and merged back, with and without a changed token, as the program writes it.
#include "Core/IniFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    IniStructure settings;
    const IniText read = ParseIniText(text, settings);
    for (const std::string& line : read.rawLines)
        ParseIniLine(line);

    // A new file of these settings reads back with every section it was made from
    // whose name survives the trip (a ";" or "]" in a name is cut by the reader).
    const std::string generated = GenerateIniText(settings);
    IniStructure again;
    ParseIniText(generated, again);
    for (const auto& [name, section] : settings.Sections())
        if (name.find_first_of(";]") == std::string::npos && !name.empty() && !again.Find(IniTrim(name)))
            std::abort();

    MergeIniText(text, settings);
    // What the program does at start and on a new token.
    settings["tarvoset"]["is"] = "great";
    settings["deets"]["gct"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA*";
    const std::string merged = MergeIniText(text, settings);
    IniStructure reread;
    ParseIniText(merged, reread);
    const IniSection* deets = reread.Find("deets");
    const std::string* gct = deets ? deets->Find("gct") : nullptr;
    if (!gct || *gct != "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA*") std::abort();
    return 0;
}
