/*
 * Answers WQL text queries with rows from a pluggable row source. ParseWql turns the text into a
 * WqlQuery by walking a lexer through one of two small grammars, and RunQuery hands the class and
 * property names to the source, then filters and trims what comes back. Connect has to succeed
 * before RunQuery can deliver anything, and both hold the provider's own mutex for their whole
 * run. A process-wide registry with a separate mutex hands out one shared provider, built on first
 * use unless another has been put in its place.
 */
#include "Platform/WmiProvider.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <fmt/format.h>

namespace
{
// WMI's own result codes, printed in the failure line as WMI would report them.
constexpr std::uint32_t WbemInvalidQuery = 0x80041017;
constexpr std::uint32_t WbemInvalidClass = 0x80041010;
constexpr std::uint32_t WbemNotFound = 0x80041002;

// The dot is not a name character, so Win32_DiskDrive.DeviceID splits into a class and a key. The
// cast is needed because isalnum is undefined for negative char values, which bytes above 127 can
// be.
bool IsNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// A cursor over the query text, which it does not own, so the text must outlive it. Every token
// reader skips leading space first, and m_at never moves past the end of the text.
class WqlLexer
{
public:
    explicit WqlLexer(std::string_view text) : m_text(text) {}

    void SkipSpace()
    {
        while (m_at < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_at])))
            ++m_at;
    }
    bool AtEnd()
    {
        SkipSpace();
        return m_at >= m_text.size();
    }
    bool Symbol(char c)
    {
        SkipSpace();
        if (m_at < m_text.size() && m_text[m_at] == c)
        {
            ++m_at;
            return true;
        }
        return false;
    }
    // Returns an empty string, with nothing but space consumed, when no name starts here. Callers
    // treat empty as a syntax error.
    std::string Name()
    {
        SkipSpace();
        const std::size_t from = m_at;
        while (m_at < m_text.size() && IsNameChar(m_text[m_at]))
            ++m_at;
        return std::string(m_text.substr(from, m_at - from));
    }
    // A keyword must stand alone: "fromX" is not "from".
    bool Keyword(std::string_view word)
    {
        SkipSpace();
        const std::size_t save = m_at;
        const std::string name = Name();
        if (!name.empty() && WmiNameEquals(name, word)) return true;
        // Rewinding lets the caller try something else at the same place, as ParseWql does with
        // "associators" after "select" has not matched.
        m_at = save;
        return false;
    }
    // Writes value only on success and error only on failure. The cursor is not rewound on
    // failure, since callers give up the whole parse then.
    bool Literal(WmiValue& value, std::string& error)
    {
        SkipSpace();
        if (m_at >= m_text.size())
        {
            error = "missing value";
            return false;
        }
        const char quote = m_text[m_at];
        if (quote == '\'' || quote == '"')
        {
            std::string text;
            for (++m_at; m_at < m_text.size(); ++m_at)
            {
                char c = m_text[m_at];
                if (c == quote)
                {
                    ++m_at;
                    value = WmiValue::String(std::move(text));
                    return true;
                }
                // A backslash is dropped and the next character is taken unexamined, so an escaped
                // quote does not end the text. A backslash as the last character leaves the
                // literal unterminated.
                if (c == '\\')
                {
                    if (++m_at >= m_text.size()) break;
                    c = m_text[m_at];
                }
                text += c;
            }
            error = "unterminated text";
            return false;
        }
        const std::size_t from = m_at;
        if (m_text[m_at] == '-' || m_text[m_at] == '+') ++m_at;
        while (m_at < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_at])))
            ++m_at;
        std::int64_t number = 0;
        // from_chars accepts a leading minus but not a plus, so the plus is stepped over here.
        const char* first = m_text.data() + from + (m_text[from] == '+' ? 1 : 0);
        const auto [end, ec] = std::from_chars(first, m_text.data() + m_at, number);
        // The accepted range joins those of int32 and uint32: -2147483648 to 4294967295. A sign
        // without digits, or a word without quotes, fails through ec.
        if (ec != std::errc() || end != m_text.data() + m_at || number < INT32_MIN || number > UINT32_MAX)
        {
            error = "bad value";
            return false;
        }
        // Keeps the low 32 bits, the same form WmiValue::UInt32 gives a property, so 4294967295 is
        // stored as -1 and compares equal to a uint32 property of that value.
        value = WmiValue::Int32(static_cast<std::int32_t>(static_cast<std::uint32_t>(number)));
        return true;
    }

private:
    std::string_view m_text;
    std::size_t m_at = 0;
};

// Expects the word "select" to be consumed already.
std::optional<WqlQuery> ParseSelect(WqlLexer& lex, std::string& error)
{
    WqlQuery query;
    query.kind = WqlQuery::Kind::Select;
    // At least one name is required, and a comma demands another. Keywords are not reserved: in
    // "select Name, from X" the word "from" is read as a property, and the parse then fails with
    // "missing FROM".
    do
    {
        std::string name = lex.Name();
        if (name.empty())
        {
            error = "missing property name";
            return std::nullopt;
        }
        query.properties.push_back(std::move(name));
    } while (lex.Symbol(','));
    if (!lex.Keyword("from"))
    {
        error = "missing FROM";
        return std::nullopt;
    }
    query.className = lex.Name();
    if (query.className.empty())
    {
        error = "missing class name";
        return std::nullopt;
    }
    if (lex.Keyword("where"))
    {
        do
        {
            WqlCondition condition;
            condition.property = lex.Name();
            if (condition.property.empty() || !lex.Symbol('='))
            {
                error = "only 'property = value' conditions are understood";
                return std::nullopt;
            }
            if (!lex.Literal(condition.value, error)) return std::nullopt;
            query.where.push_back(std::move(condition));
        } while (lex.Keyword("and"));
    }
    // Text left over must fail the query, or a condition that was not understood would be dropped
    // silently and too many rows returned.
    if (!lex.AtEnd())
    {
        error = "unexpected text after the query";
        return std::nullopt;
    }
    return query;
}

// Expects "associators" to be consumed already. For {Win32_DiskDrive.DeviceID='x'} it fills
// className, keyProperty and keyValue in that order.
std::optional<WqlQuery> ParseAssociators(WqlLexer& lex, std::string& error)
{
    WqlQuery query;
    query.kind = WqlQuery::Kind::Associators;
    if (!lex.Keyword("of") || !lex.Symbol('{'))
    {
        error = "expected OF {";
        return std::nullopt;
    }
    query.className = lex.Name();
    if (query.className.empty() || !lex.Symbol('.'))
    {
        error = "expected Class.Key in the object path";
        return std::nullopt;
    }
    query.keyProperty = lex.Name();
    if (query.keyProperty.empty() || !lex.Symbol('='))
    {
        error = "expected Key= in the object path";
        return std::nullopt;
    }
    if (!lex.Literal(query.keyValue, error)) return std::nullopt;
    if (!lex.Symbol('}'))
    {
        error = "expected } after the object path";
        return std::nullopt;
    }
    if (lex.Keyword("where"))
    {
        // The two filters may come in either order, separated by space alone, and a repeated one
        // overwrites the earlier. Each pass consumes input or returns, so the loop ends.
        while (!lex.AtEnd())
        {
            const std::string name = lex.Name();
            std::string* target = WmiNameEquals(name, "ResultClass")  ? &query.resultClass
                                  : WmiNameEquals(name, "AssocClass") ? &query.assocClass
                                                                      : nullptr;
            if (target == nullptr || !lex.Symbol('='))
            {
                error = "only ResultClass= and AssocClass= are understood";
                return std::nullopt;
            }
            *target = lex.Name();
            if (target->empty())
            {
                error = "missing class name";
                return std::nullopt;
            }
        }
    }
    if (!lex.AtEnd())
    {
        error = "unexpected text after the query";
        return std::nullopt;
    }
    return query;
}

// Compares across types, because a query may quote a number or leave numeric text unquoted. A null
// property matches no literal, not even an empty text.
bool ValueEquals(const WmiValue& property, const WmiValue& literal)
{
    if (property.type == WmiType::Null) return false;
    if (property.type == WmiType::Int32)
    {
        if (literal.type == WmiType::Int32) return property.number == literal.number;
        // A quoted number may use either reading of the 32 bits: a property holding -1 matches
        // both '-1' and '4294967295'.
        return literal.text == std::to_string(property.number) ||
               literal.text == std::to_string(static_cast<std::uint32_t>(property.number));
    }
    if (literal.type == WmiType::Int32) return property.text == std::to_string(literal.number);
    return WmiNameEquals(property.text, literal.text);
}

// The object reduced to the selected properties, in the order selected.
bool Project(const WmiObject& object, const std::vector<std::string>& properties, WmiObject& out)
{
    for (const std::string& name : properties)
    {
        const WmiValue* value = object.Find(name);
        if (value == nullptr) return false;
        // The result carries the spelling used in the query, not the source's. A property selected
        // twice appears once, because Put replaces it.
        out.Put(name, *value);
    }
    return true;
}
} // namespace

bool WmiNameEquals(std::string_view a, std::string_view b)
{
    // Besides being a quick way out, this keeps b[i] in range in the loop below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The pointer refers into the object's own storage, so a later Put that adds a property can
// invalidate it.
const WmiValue* WmiObject::Find(std::string_view name) const
{
    for (const auto& [key, value] : m_properties)
        if (WmiNameEquals(key, name)) return &value;
    return nullptr;
}

bool WmiObject::Get(std::string_view name, WmiValue& value) const
{
    const WmiValue* found = Find(name);
    if (found == nullptr) return false;
    value = *found;
    return true;
}

// A replaced property keeps its position and its original spelling; only the value changes.
void WmiObject::Put(std::string_view name, WmiValue value)
{
    for (auto& [key, existing] : m_properties)
    {
        if (WmiNameEquals(key, name))
        {
            existing = std::move(value);
            return;
        }
    }
    m_properties.emplace_back(std::string(name), std::move(value));
}

std::optional<WqlQuery> ParseWql(std::string_view text, std::string* error)
{
    std::string reason;
    WqlLexer lex(text);
    std::optional<WqlQuery> query;
    if (lex.Keyword("select"))
        query = ParseSelect(lex, reason);
    else if (lex.Keyword("associators"))
        query = ParseAssociators(lex, reason);
    else
        reason = "expected SELECT or ASSOCIATORS";
    // The caller's string is touched only on failure, and passing null is allowed.
    if (!query && error != nullptr) *error = reason;
    return query;
}

// The inverse of WqlLexer::Literal. Double quotes need no escape, because only the opening quote
// character ends a literal.
std::string WqlQuote(std::string_view text)
{
    std::string quoted = "'";
    for (const char c : text)
    {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// The factory is only stored here; the row source is not created until Connect runs.
WMIProvider::WMIProvider() : WMIProvider([] { return MakeLinuxWmiRowSource(SystemRoots()); }) {}

WMIProvider::WMIProvider(SourceFactory factory, Diagnostics diagnostics)
    : m_factory(std::move(factory)), m_diagnostics(std::move(diagnostics))
{
}

WMIProvider::~WMIProvider() = default;

// Called with m_mutex held, so a diagnostics callback must not call Connect or RunQuery on the
// same provider.
void WMIProvider::Print(const std::string& line) const
{
    if (m_diagnostics)
    {
        m_diagnostics(line);
        return;
    }
    std::fputs((line + "\r\n").c_str(), stdout);
    std::fflush(stdout);
}

bool WMIProvider::Connect()
{
    std::lock_guard lock(m_mutex);
    // Repeated calls keep the existing source. After a failure m_source stays null, so another
    // call runs the factory again.
    if (m_source) return true;
    if (m_factory) m_source = m_factory();
    if (!m_source)
    {
        Print(fmt::format("ConnectServer failed: 0x{:08x}", WbemInvalidClass));
        return false;
    }
    m_namespace = "ROOT\\CIMV2";
    return true;
}

bool WMIProvider::RunQuery(std::vector<WmiObject>& objects, std::string_view text)
{
    std::lock_guard lock(m_mutex);
    if (!m_source)
    {
        Print("WMI is not initialized!");
        return false;
    }
    const auto fail = [&](std::uint32_t code)
    {
        Print(fmt::format("Querying {} Serial Key failed: 0x{:08x}", text, code));
        return false;
    };
    const std::optional<WqlQuery> query = ParseWql(text);
    if (!query) return fail(WbemInvalidQuery);

    // Counts what this call adds, since objects may already hold rows from earlier queries.
    std::size_t delivered = 0;
    if (query->kind == WqlQuery::Kind::Select)
    {
        // Condition properties are requested too, because the source may leave slow ones unfilled
        // unless they are named. "select A from C where B = 1" asks for A and B, though only A is
        // returned.
        std::vector<std::string> wanted = query->properties;
        for (const WqlCondition& condition : query->where)
            wanted.push_back(condition.property);
        const auto instances = m_source->Instances(query->className, wanted);
        if (!instances) return fail(WbemInvalidClass);
        for (const WmiObject& instance : *instances)
        {
            bool match = true;
            // The loop goes on after a mismatch so that an unknown property in a later condition
            // is still reported.
            for (const WqlCondition& condition : query->where)
            {
                const WmiValue* value = instance.Find(condition.property);
                if (value == nullptr) return fail(WbemInvalidQuery);
                match = match && ValueEquals(*value, condition.value);
            }
            if (!match) continue;
            WmiObject projected(instance.ClassName());
            if (!Project(instance, query->properties, projected)) return fail(WbemInvalidQuery);
            objects.push_back(std::move(projected));
            ++delivered;
        }
    }
    else
    {
        auto associated = m_source->Associators(query->className, query->keyProperty, query->keyValue);
        if (!associated) return fail(WbemNotFound);
        for (WmiRowSource::Associated& entry : *associated)
        {
            // Both filters must pass before the object is moved out of the entry; an empty filter
            // accepts everything.
            if (!query->resultClass.empty() && !WmiNameEquals(entry.object.ClassName(), query->resultClass))
                continue;
            if (!query->assocClass.empty() && !WmiNameEquals(entry.assocClass, query->assocClass)) continue;
            objects.push_back(std::move(entry.object));
            ++delivered;
        }
    }
    return delivered > 0;
}

namespace
{
// Guards only the registered pointer; queries are serialized by each provider's own mutex.
std::mutex RegistryMutex;
std::unique_ptr<WMIProvider>& RegisteredProvider()
{
    // Lives until exit, like the registry it stands for.
    static std::unique_ptr<WMIProvider> provider;
    return provider;
}
} // namespace

WMIProvider* GetWmiProvider()
{
    // Held through construction and Connect, so a second thread waits and never receives a
    // provider whose connection attempt is still running.
    std::lock_guard lock(RegistryMutex);
    std::unique_ptr<WMIProvider>& provider = RegisteredProvider();
    if (!provider)
    {
        provider = std::make_unique<WMIProvider>();
        provider->Connect();
    }
    return provider.get();
}

std::unique_ptr<WMIProvider> ReplaceWmiProvider(std::unique_ptr<WMIProvider> provider)
{
    // Connecting before the lock is taken means the provider is ready when it becomes visible, and
    // GetWmiProvider callers are not held up meanwhile.
    if (provider) provider->Connect();
    std::lock_guard lock(RegistryMutex);
    // After the swap the parameter holds the former provider, or null if none was registered.
    // Passing null empties the registry, so the next GetWmiProvider builds a default one.
    std::swap(RegisteredProvider(), provider);
    return provider;
}
