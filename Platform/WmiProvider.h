// WMI-style queries over the machine: the run engine's system description, drive
// discovery and GPU phase ask for instances of Win32_* classes in WQL and read typed
// property values, as they would from WMI's ROOT\CIMV2 namespace.
//
//     WMIProvider* provider = GetWmiProvider();            // connected once, never null
//     std::vector<WmiObject> objects;
//     if (provider->RunQuery(objects, "select Name,MaxClockSpeed from Win32_Processor"))
//     {
//         WmiValue v;
//         if (objects[0].Get("MaxClockSpeed", v) && v.type == WmiType::Int32) ...
//     }
//     // Text taken from a result goes into a new query only through WqlQuote:
//     provider->RunQuery(parts, "ASSOCIATORS OF {Win32_DiskDrive.DeviceID=" +
//                                   WqlQuote(deviceId) + "} WHERE ResultClass=Win32_DiskPartition");
//
// Understood WQL (keywords and class and property names in any case):
//   select P1,P2,... from Class [where P = literal [and P = literal ...]]
//   ASSOCIATORS OF {Class.KeyProperty=literal} [WHERE ResultClass=C] [AssocClass=A]
// A literal is a number or a text in single or double quotes in which a backslash
// takes the next character as it is ("\\" is one backslash, "\'" a quote); WqlQuote
// writes that form. Text comparisons ignore ASCII case, as WQL's do.
//
// Values have the types WMI gives them: strings (also 64-bit numbers and dates,
// which WMI delivers as text), 32-bit integers (WMI's uint32, sint32 and uint16;
// the 32 bits of a uint32 at or above 2^31 read as a negative int32, as in a
// VARIANT) and null (no value known). Which class and property comes from where on
// Linux is listed in WmiProviderLinux.cpp.
//
// Win32_VideoController rows name each graphics card as the display list does
// (both read Platform/GraphicsCards.h): the run engine matches a row's Caption with
// an adapter's description (Platform/Display.h). A machine without a DRM card has
// one row, for its software renderer, whose Caption is SystemRoots::softwareRenderer's
// answer: a program that lists displays as well passes Display::SoftwareAdapterName
// there, else the row reads SoftwareAdapterCaption.
//
// RunQuery returns false for a query it cannot parse, a class or property it does
// not know, a missing source object of ASSOCIATORS, and a result without instances;
// the first three also print "Querying <query> Serial Key failed: 0x<code>" through
// the provider's diagnostics (WMI's own error codes: 0x80041017 invalid query,
// 0x80041010 invalid class, 0x80041002 not found).
//
// Thread-safety: a provider answers one query at a time (it takes a lock); the
// registry behind GetWmiProvider is safe to call from any thread.
#pragma once

#include "Platform/SystemRoots.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class WmiType
{
    Null,
    String,
    Int32,
};

struct WmiValue
{
    WmiType type = WmiType::Null;
    std::string text;        // WmiType::String
    std::int32_t number = 0; // WmiType::Int32

    static WmiValue Null() { return {}; }
    static WmiValue String(std::string value) { return {WmiType::String, std::move(value), 0}; }
    static WmiValue Int32(std::int32_t value) { return {WmiType::Int32, {}, value}; }
    // A uint32 property: the same 32 bits.
    static WmiValue UInt32(std::uint32_t value) { return Int32(static_cast<std::int32_t>(value)); }
    // A uint64 property, which WMI delivers as decimal text.
    static WmiValue UInt64(std::uint64_t value) { return String(std::to_string(value)); }
    static WmiValue OptionalString(const std::string& value)
    {
        return value.empty() ? Null() : String(value);
    }

    bool operator==(const WmiValue&) const = default;
};

// One instance of a class with its properties in declaration order.
class WmiObject
{
public:
    explicit WmiObject(std::string className) : m_className(std::move(className)) {}

    const std::string& ClassName() const { return m_className; }
    // False when the object has no property of that name (ASCII case ignored).
    bool Get(std::string_view name, WmiValue& value) const;
    const WmiValue* Find(std::string_view name) const;
    // Adds the property or replaces its value.
    void Put(std::string_view name, WmiValue value);
    const std::vector<std::pair<std::string, WmiValue>>& Properties() const { return m_properties; }

private:
    std::string m_className;
    std::vector<std::pair<std::string, WmiValue>> m_properties;
};

// A parsed query.
struct WqlCondition
{
    std::string property;
    WmiValue value; // String or Int32
};

struct WqlQuery
{
    enum class Kind
    {
        Select,
        Associators,
    };
    Kind kind = Kind::Select;
    std::string className;               // FROM class, or the class of the ASSOCIATORS source object
    std::vector<std::string> properties; // select list
    std::vector<WqlCondition> where;     // select: all must hold
    std::string keyProperty;             // ASSOCIATORS: the source object's key
    WmiValue keyValue;
    std::string resultClass; // ASSOCIATORS: empty = any
    std::string assocClass;  // ASSOCIATORS: empty = any
};

// Parses a query; on failure returns nothing and puts the reason into `error`.
std::optional<WqlQuery> ParseWql(std::string_view text, std::string* error = nullptr);

// The text as a quoted WQL literal: 'a\'b\\c' for a'b\c.
std::string WqlQuote(std::string_view text);

bool WmiNameEquals(std::string_view a, std::string_view b);

// Where the instances come from: one back-end per platform, or a fixture tree.
class WmiRowSource
{
public:
    struct Associated
    {
        std::string assocClass; // the association class linking the two
        WmiObject object;
    };

    virtual ~WmiRowSource() = default;

    // Every instance of the class with each of its properties (null where nothing is
    // known); nothing for a class the source does not know. A property that is slow
    // to find out (the CPU load) is filled only when `wanted` names it or is empty.
    virtual std::optional<std::vector<WmiObject>> Instances(std::string_view className,
                                                            const std::vector<std::string>& wanted) = 0;
    // The instances associated with the source object, which is given by its class
    // and one key property; nothing when that object does not exist.
    virtual std::optional<std::vector<Associated>>
    Associators(std::string_view className, std::string_view keyProperty, const WmiValue& keyValue) = 0;
};

// The Linux row source reading the given roots.
std::unique_ptr<WmiRowSource> MakeLinuxWmiRowSource(SystemRoots roots);

class WMIProvider
{
public:
    using SourceFactory = std::function<std::unique_ptr<WmiRowSource>()>;
    using Diagnostics = std::function<void(const std::string& line)>;

    // Default: the platform's row source over the running machine; diagnostics go
    // to standard output, each line ended by CR LF.
    WMIProvider();
    explicit WMIProvider(SourceFactory factory, Diagnostics diagnostics = {});
    virtual ~WMIProvider();
    WMIProvider(const WMIProvider&) = delete;
    WMIProvider& operator=(const WMIProvider&) = delete;

    // Creates the row source once; true when the provider has one afterwards.
    bool Connect();
    const std::string& Namespace() const { return m_namespace; }

    // Appends the objects the query yields; true when it yielded at least one. An
    // unconnected provider prints "WMI is not initialized!" and returns false.
    bool RunQuery(std::vector<WmiObject>& objects, std::string_view query);

private:
    void Print(const std::string& line) const;

    SourceFactory m_factory;
    Diagnostics m_diagnostics;
    std::unique_ptr<WmiRowSource> m_source;
    std::string m_namespace;
    std::mutex m_mutex;
};

// The provider of "ROOT\CIMV2", created and connected on the first call (a failed
// connection is not retried), never null.
WMIProvider* GetWmiProvider();

// Puts another provider in the registry's place (a run over fixture roots, tests),
// connects it, and returns the one it replaces. Callers must not hold a pointer from
// GetWmiProvider across this call.
std::unique_ptr<WMIProvider> ReplaceWmiProvider(std::unique_ptr<WMIProvider> provider);
