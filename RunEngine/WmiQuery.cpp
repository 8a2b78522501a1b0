/*
 * Turns the objects a WMI provider returns into rows of text. WmiQuery runs a query and has
 * ReadField convert each listed property; WmiQueryFields builds the query from a map's keys, runs
 * it through WmiQuery and folds the rows back into that same map. A field that cannot be converted
 * still gets an entry, an empty one, so a row holds every name that was asked for.
 */
#include "RunEngine/WmiQuery.h"

#include "Core/TextUtils.h"
#include "Platform/WmiProvider.h"
#include "RunEngine/EngineLog.h"

#include <fmt/format.h>

namespace
{
// WMI's code for a property the object does not have.
constexpr unsigned long WbemNotFound = 0x80041002ul;

// The property as a string or a 32-bit integer, each read reported as WMI reports
// a failing Get.
bool ReadField(const WmiObject& object, const std::string& field, std::string& value)
{
    WmiValue read;
    const bool found = object.Get(field, read);
    if (!found) WriteConsoleLine(fmt::format("pclsObj->Get ({}) failed: 0x{:08x}", field, WbemNotFound));
    if (found && read.type == WmiType::String)
    {
        value = read.text;
        return true;
    }
    if (!found) WriteConsoleLine(fmt::format("pclsObj->Get ({}) failed: 0x{:08x}", field, WbemNotFound));
    if (found && read.type == WmiType::Int32)
    {
        // The cast reads the stored bits as unsigned, so a stored -1 becomes "4294967295".
        value = std::to_string(static_cast<std::uint32_t>(read.number));
        return true;
    }
    return false;
}
} // namespace

int WmiQuery(std::string_view query, std::string_view fields, std::vector<WmiRow>& rows)
{
    // The query text is not parsed here, so the caller must list in `fields` the same properties
    // that the query selects.
    const std::vector<std::string> names = SplitText(fields, ",");
    std::vector<WmiObject> objects;
    if (!GetWmiProvider()->RunQuery(objects, query)) return 1;

    for (const WmiObject& object : objects)
    {
        WmiRow row;
        for (const std::string& name : names)
        {
            std::string value;
            if (!ReadField(object, name, value))
                WriteEngineLog("S", 641, "WARN: failed to get string or INT for field-> " + name);
            row.emplace(name, std::move(value)); // a name listed twice keeps its first value
        }
        rows.push_back(std::move(row));
    }
    return 0;
}

void WmiQueryFields(WmiFieldMap& fields, std::string_view className)
{
    std::string list;
    // A map iterates in key order, not in the order its initialiser was written: Product and
    // Manufacturer give "select Manufacturer,Product from ...".
    for (const auto& [key, value] : fields)
    {
        if (!list.empty()) list += ',';
        list += key;
    }
    const std::string query = "select " + list + " from " + std::string(className);

    std::vector<WmiRow> rows;
    if (WmiQuery(query, list, rows) == 1)
    {
        WriteEngineLog("S", 727, "ERROR Failed to execute query " + query);
        return;
    }
    for (const WmiRow& row : rows)
    {
        for (auto& [key, value] : fields)
        {
            const auto found = row.find(key);
            if (found == row.end())
            {
                WriteEngineLog("S", 751, "ERROR: Unable to determine " + key);
                continue;
            }
            const std::string trimmed = TrimCopy(found->second);
            // An empty text is replaced rather than extended, so leading empty rows add no
            // separator, while a later empty row still adds one: "", "A", "" ends as "A, ".
            if (value.empty())
                value = trimmed;
            else
                value += ", " + trimmed;
        }
    }
}
