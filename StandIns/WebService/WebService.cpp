/*
 * Answers the service's HTTP requests: it reads the start options, owns the store, the kept result
 * pages and the connections, and turns each request into a ServiceReply. A whole request goes from
 * the connections' callback through Answer to one handler, and SerialiseHead then writes the head;
 * a view of a page already kept takes the shorter way through KeptAnswer. Handlers throw HttpError
 * for bad input, which the callback turns into a status, while refusals for the store's bound are
 * caught where they occur, because the answer differs by request. The store and the pages must
 * exist before the connections, whose callbacks use both.
 */
#include "StandIns/WebService/WebService.h"

#include "Core/JsonV1.h"
#include "Platform/Process.h"
#include "Platform/SafeText.h"
#include "Platform/UserFolders.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <openssl/rand.h>
#include <sstream>
#include <unordered_map>
#include <zlib.h>

namespace
{
// Taken from the system clock, so that times kept in the store still mean the same after a
// restart. It can be set back, so a later call may give a smaller number.
long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A status outside the table, which --force-status can ask for, still gets a word, so the status
// line keeps its three parts.
std::string ReasonOf(int status)
{
    switch (status)
    {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "Status";
    }
}

ServiceReply ErrorReply(int status)
{
    ServiceReply reply;
    reply.status = status;
    reply.reason = ReasonOf(status);
    reply.body = std::to_string(status) + " " + reply.reason + "\n";
    return reply;
}

ServiceReply JsonReply(const nlohmann::json& value)
{
    ServiceReply reply;
    reply.contentType = "application/json";
    // The replace handler puts a replacement character where a string is not valid UTF-8. The
    // default handler would throw, and text that came from a client would turn the reply into a
    // 500.
    reply.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return reply;
}

// Sixteen random bytes written as 32 upper-case hex digits, two for each byte (10 gives "0A"),
// which is the form IsHexSession accepts when the cookie comes back. Without random bytes it
// throws, so no guessable id is ever issued.
std::string NewSessionId()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    std::string text;
    for (const unsigned char b : bytes)
        text += fmt::format("{:02X}", b);
    return text;
}

// Checked before the store is asked, so a cookie of another length or alphabet costs no query.
// Lower-case digits pass here too; whether such a session exists is for the store to say.
bool IsHexSession(const std::string& id)
{
    return id.size() == 32 && id.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

// The whole text must be one positive number: "12" gives 12, while "", "0", "-3", "12x" and a
// number too large for a long long give nothing.
std::optional<long long> ParseId(std::string_view text)
{
    long long id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
    return id;
}

// A payload's JSON text (ReadPayloadJson: its values and nesting bounded before it
// is built). With `lenient`, a text that does not parse or passes a bound gives a
// discarded value instead.
nlohmann::json ParsePayloadJson(const std::string& text, bool lenient = false)
{
    try
    {
        return ReadPayloadJson(text);
    }
    catch (const HttpError&)
    {
        // The discarded value is neither an object nor an array, so a caller that tests
        // is_object() before reading needs no other check. Failures other than HttpError pass
        // through even when lenient.
        if (lenient) return nlohmann::json(nlohmann::json::value_t::discarded);
        throw;
    }
}

// The type of the caller's variable decides what is parsed, a whole number or a double. The end
// must be reached, so "8x" fails, and from_chars takes neither leading spaces nor a plus sign and
// does not depend on the locale.
bool ParseNumber(const std::string& text, auto& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// The address whose budget a peer's runs count against: an IPv4 address (also one
// written as IPv6), or the /64 network of an IPv6 address (one host's share).
std::string BudgetAddress(const std::string& peer)
{
    boost::system::error_code bad;
    const boost::asio::ip::address address = boost::asio::ip::make_address(peer, bad);
    // Text that is no address is its own budget key, as is plain IPv4, so an upload is not refused
    // for a peer name that cannot be parsed.
    if (bad || address.is_v4()) return peer;
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    // Clears bytes 8 to 15, the host's half. Peers that agree in the first eight bytes get the
    // same key, so changing the lower half of an address brings no fresh budget.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// A line on the standard error for uploads refused for one reason: the first, then
// at most one a minute with the number refused meanwhile.
void ReportRefusal(RefusalReport& report, const std::function<std::string(long long)>& line)
{
    const long long now = NowMs();
    std::lock_guard lock(report.mutex);
    ++report.refused;
    // A negative reportedMs lets the first refusal through at once. If one is reported at 0 s and
    // three follow within the minute, those are only counted; the next, at 61 s, prints 4. A count
    // left over waits for another refusal, as no timer prints it.
    if (report.reportedMs >= 0 && now - report.reportedMs < 60'000) return;
    std::fprintf(stderr, "QRXWebService: %s\n", line(report.refused).c_str());
    std::fflush(stderr);
    // Count and time are reset under the same lock that guards the increment, so a refusal on
    // another thread falls into either this report or the next, and never into both.
    report.refused = 0;
    report.reportedMs = now;
}

// The line of writes refused for the store's bound (RunStore.h): what holds the store
// back, and when it takes writes again.
std::string StoreRefusalLine(const StoreFull& refused, long long storeBytes, long long count)
{
    switch (refused.hold)
    {
    case StoreHold::Runs:
        // Only uploads are refused for the runs: messages and sessions keep to their own bounds.
        return fmt::format("the store is full (runs take {} MiB of their {} MiB; --max-store-mb {}): {} "
                           "upload(s) refused with 507 since the last report",
                           refused.usedBytes >> 20, refused.roomBytes >> 20, storeBytes >> 20, count);
    case StoreHold::Reader:
        // The excess is rounded up to whole MiB, so a log one byte past its room is reported as 1
        // MiB and not as 0.
        return fmt::format("the store's write-ahead log is {} MiB past its room, a reader holding back its "
                           "checkpoint; writes are taken again once it is checkpointed: {} write(s) refused "
                           "with 507 or left unstored since the last report",
                           (refused.logBeyondBytes + (1 << 20) - 1) >> 20, count);
    case StoreHold::Disk:
    // ReportStoreRefusal returns before asking for a line with this cause, so the text below is
    // written for the disk alone.
    case StoreHold::TooLarge:
        break;
    }
    // Shown with a decimal, unlike the lines above, because need and free space may both lie
    // within the same MiB and would otherwise look equal.
    const auto mib = [](long long bytes) { return static_cast<double>(bytes) / (1 << 20); };
    return fmt::format("the store's disk has {:.1f} MiB free, less than the {:.1f} MiB a commit and a checkpoint "
                       "of its write-ahead log need{}: {} write(s) refused with 507 or left unstored since the "
                       "last report",
                       mib(refused.roomBytes), mib(refused.usedBytes),
                       refused.readerHolds ? ", and a reader holds back the checkpoint; writes are taken again "
                                             "once it is checkpointed"
                                           : "; writes are taken again once the disk has room",
                       count);
}

// A write refused for the store's bound: a line for its cause (the runs, a reader, the
// disk with a reader holding the log, the disk) at most once a minute. A post larger
// than the messages' room is its sender's doing, refused as too large: no line.
void ReportStoreRefusal(std::array<RefusalReport, 4>& reports, const StoreFull& refused, long long storeBytes)
{
    if (refused.hold == StoreHold::TooLarge) return;
    // Each cause has its own slot and so its own minute: a steady run of refused uploads cannot
    // hide the first refusal for the disk. The two disk cases are kept apart because they end in
    // different ways.
    const std::size_t cause = refused.hold == StoreHold::Runs     ? 0
                              : refused.hold == StoreHold::Reader ? 1
                              : refused.readerHolds               ? 2
                                                                  : 3;
    ReportRefusal(reports[cause], [&](long long count) { return StoreRefusalLine(refused, storeBytes, count); });
}
} // namespace

// hardware_concurrency may return 0 when the number is unknown; the clamp makes that 2. A machine
// of 32 processors gets 16.
int DefaultThreads()
{
    // Handshakes are work for the processors; a handler that waits for the disk keeps
    // only its own thread.
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 16u));
}

// The body bound for two payloads of the given size, since a version check carries both pbpayload
// and cepayload. compressBound gives zlib's worst case, in which data that does not compress grows
// a little, and base64 then writes four characters for every three bytes begun. If the compressed
// bound were 100 bytes, that is 34 groups or 136 characters, and 2 * 136 + 64 = 336 for the body.
std::size_t RequestBytesFor(std::size_t payloadBytes)
{
    const std::size_t compressed = compressBound(static_cast<uLong>(payloadBytes));
    const std::size_t base64 = (compressed + 2) / 3 * 4;
    // "pbpayload=", "&cepayload=" and a closing "&", with room to spare.
    constexpr std::size_t FormNames = 64;
    return 2 * base64 + FormNames;
}

std::string ServiceUsage()
{
    // The defaults shown are read from a fresh ServiceOptions, so the help follows a changed
    // default. The ranges are written out in the text and have to be changed along with those in
    // ParseServiceOptions.
    const ServiceOptions defaults;
    return fmt::format(
        "QRXWebService: the web service Tarvoset talks to. It answers the version check,\n"
        "stores the runs uploaded to it and the messages sent to it (DATA/runs.db) and\n"
        "serves each run's result page, over HTTPS (TLS 1.2) with a certificate of its own\n"
        "CA (DATA/ca.pem, which Tarvoset trusts). Serves until SIGINT or SIGTERM.\n"
        "\n"
        "Usage: QRXWebService [OPTION]...\n"
        "  --data DIR              the data folder (default \"Data\" beside the program, or\n"
        "                          ~/.local/share/QRX/WebService where that cannot be written)\n"
        "  --host NAME             the name clients reach it by (default {})\n"
        "  --bind ADDRESS          the address it listens on (default {})\n"
        "  --port N                its port, 0 to 65535, 0 for any free one (default {})\n"
        "  --threads N             connection threads, 1 to 64 (default {}: one a processor,\n"
        "                          2 to 16)\n"
        "  --max-request BYTES     the largest request body, 1024 to 64 MiB (default {}:\n"
        "                          what payloads of {} bytes need)\n"
        "  --max-store-mb N        the store's size in all, its write-ahead log with it, in\n"
        "                          MiB, 4 to 2^30 (default {}); uploads and messages beyond\n"
        "                          it or its disk's room are refused with 507, nothing\n"
        "                          stored is dropped\n"
        "  --address-mb-per-hour N what one address may store of runs in an hour, in MiB,\n"
        "                          1 to 2^30 (default 1/128 of --max-store-mb: {}); uploads\n"
        "                          beyond it are refused with 429 and a Retry-After time\n"
        "  --connection-seconds S  a body's or reply's time beyond its minimum rate of {:g}\n"
        "                          bytes a second, 0.1 to 3600 (default {:g})\n"
        "  --release DIR           the release offered for self-updates (default none)\n"
        "  --release-manifest FILE, --patch-archive FILE\n"
        "                          what the release folder would give (test cases)\n"
        "Replies for test cases:\n"
        "  --version-word WORD     ok, notok, block, force_manual_download or none (default {})\n"
        "  --captcha N|none        the captcha requirement, 0 to 1000 (default {})\n"
        "  --force-status CODE     every API request gets this status, 100 to 599 (default\n"
        "                          none)\n"
        "  --lowercase-length      the length header spelled in lower case\n"
        "  --no-invite             no guest credentials for the game server\n",
        defaults.host, defaults.bind, defaults.port, defaults.threads, defaults.maxRequestBytes,
        defaults.maxPayloadBytes, defaults.storeLimits.storeBytes >> 20,
        fmt::format("{:g} MiB", static_cast<double>(defaults.storeLimits.addressBytesPerHour) / (1 << 20)),
        defaults.minBytesPerSecond,
        defaults.connectionSeconds, defaults.versionWord,
        defaults.captchaKills ? std::to_string(*defaults.captchaKills) : std::string("none"));
}

// Gives the options, or one line saying what is wrong with the first bad word, at which parsing
// stops. An option given twice keeps its last value. Nothing is opened or created here; files and
// folders are first touched by WebService's constructor.
std::variant<ServiceOptions, std::string> ParseServiceOptions(const std::vector<std::string>& arguments)
{
    ServiceOptions options;
    // The store's bounds follow --max-store-mb, the budget unless it is given too,
    // whatever the order.
    std::optional<long long> storeMegabytes;
    std::optional<long long> budgetMegabytes;
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        const std::string& word = arguments[i];
        // Moves the loop's index on, so the value is not read again as an option. It takes the
        // next word whatever it looks like: "--data --host" makes "--host" the folder.
        const auto value = [&]() -> std::optional<std::string>
        {
            if (i + 1 >= arguments.size()) return std::nullopt;
            return arguments[++i];
        };
        if (word == "--lowercase-length")
            options.lowerCaseLength = true;
        else if (word == "--no-invite")
            options.inviteMultiplayer = false;
        else if (word == "--data" || word == "--host" || word == "--bind" || word == "--port" ||
                 word == "--threads" || word == "--version-word" || word == "--captcha" ||
                 word == "--force-status" || word == "--connection-seconds" || word == "--max-request" ||
                 word == "--max-store-mb" || word == "--address-mb-per-hour" || word == "--release" ||
                 word == "--release-manifest" || word == "--patch-archive")
        {
            const auto text = value();
            if (!text) return word + " needs a value";
            // Every number within its bounds, or one line saying which they are.
            std::string bounds;
            // Returns the number, or fills in bounds for the message at the end of the loop:
            // "--port 70000" gives "bad value for --port: 70000 (a port from 0 to 65535)".
            const auto whole = [&](long long low, long long high, const char* unit) -> std::optional<long long>
            {
                long long number = 0;
                if (ParseNumber(*text, number) && number >= low && number <= high) return number;
                bounds = fmt::format("{} from {} to {}", unit, low, high);
                return std::nullopt;
            };
            bool ok = true;
            if (word == "--data")
                options.dataFolder = *text;
            else if (word == "--host")
                options.host = *text;
            else if (word == "--bind")
                options.bind = *text;
            else if (word == "--port")
            {
                const auto port = whole(0, 65535, "a port");
                // The assignment inside the condition is meant: ok carries the outcome down to the
                // shared error return, and the option is set only when there is a number.
                if ((ok = port.has_value())) options.port = static_cast<unsigned short>(*port);
            }
            else if (word == "--threads")
            {
                const auto threads = whole(1, 64, "threads");
                if ((ok = threads.has_value())) options.threads = static_cast<int>(*threads);
            }
            else if (word == "--version-word")
            {
                // Stored before it is checked, which does no harm: a word outside the list ends
                // the parse below, and the options are dropped with it.
                options.versionWord = *text;
                ok = *text == "ok" || *text == "notok" || *text == "block" || *text == "force_manual_download" ||
                     *text == "none";
                if (!ok) bounds = "ok, notok, block, force_manual_download or none";
            }
            else if (word == "--captcha")
            {
                if (*text == "none")
                    options.captchaKills.reset();
                else
                {
                    const auto kills = whole(0, 1000, "kills");
                    if ((ok = kills.has_value())) options.captchaKills = static_cast<int>(*kills);
                    // whole() has already written the range, so this makes "kills from 0 to 1000,
                    // or none".
                    if (!ok) bounds += ", or none";
                }
            }
            else if (word == "--force-status")
            {
                const auto status = whole(100, 599, "an HTTP status");
                if ((ok = status.has_value())) options.forceStatus = static_cast<int>(*status);
            }
            else if (word == "--connection-seconds")
            {
                // Beyond an hour a peer that has fallen silent is no more a peer; the
                // deadlines are kept in nanoseconds, which a huge value would overflow.
                double seconds = 0.0;
                // from_chars also reads "inf" and "nan" into a double, which is why the value must
                // be finite as well as within range.
                ok = ParseNumber(*text, seconds) && std::isfinite(seconds) && seconds >= 0.1 && seconds <= 3600.0;
                if (ok)
                    options.connectionSeconds = seconds;
                else
                    bounds = "seconds from 0.1 to 3600";
            }
            else if (word == "--max-request")
            {
                const auto bytes = whole(1024, 64ll << 20, "bytes");
                if ((ok = bytes.has_value())) options.maxRequestBytes = static_cast<std::size_t>(*bytes);
            }
            else if (word == "--max-store-mb")
            {
                // Room for runs beside the messages, sessions and write-ahead log of
                // so small a store.
                storeMegabytes = whole(4, 1ll << 30, "MiB");
                ok = storeMegabytes.has_value();
            }
            else if (word == "--address-mb-per-hour")
            {
                // The upper limit keeps the later shift within range: 2^30 MiB is 2^50 bytes, far
                // below what a long long holds. The same limit serves --max-store-mb.
                budgetMegabytes = whole(1, 1ll << 30, "MiB");
                ok = budgetMegabytes.has_value();
            }
            else if (word == "--release")
                options.release.folder = *text;
            else if (word == "--release-manifest")
                options.release.manifestFile = *text;
            else if (word == "--patch-archive")
                options.release.patchArchive = *text;
            // The one exit for every bad value. The text comes from the command line, so it passes
            // through LineSafe before it goes into the one-line message.
            if (!ok) return "bad value for " + word + ": " + LineSafe(*text) + (bounds.empty() ? "" : " (" + bounds + ")");
        }
        else
            return "unknown option " + LineSafe(word);
    }
    // Applied after the loop and in this order, because StoreLimitsFor sets an hourly budget of
    // its own. With 512 for the store and 2 for the address, the budget is first 4 MiB and then 2
    // MiB; the other way round the given value would be lost.
    if (storeMegabytes) options.storeLimits = StoreLimitsFor(*storeMegabytes << 20);
    if (budgetMegabytes) options.storeLimits.addressBytesPerHour = *budgetMegabytes << 20;
    // The host is written into page addresses, and a full upload's reply has that address as its
    // first line, so a space, slash or line break in it would change what the client reads.
    if (options.host.empty() || options.host.find_first_of(" /\r\n") != std::string::npos)
        return "bad host name: " + LineSafe(options.host);
    return options;
}

// Builds everything in the order of need: data folder, certificates, store, pages, connections. A
// failure at any step throws, and the service does not come to exist. Requests are answered only
// after Start.
WebService::WebService(ServiceOptions options) : m_options(std::move(options))
{
    // A release it cannot serve would answer every version check and patch with 500.
    Release(m_options.release).Check();
    // The chosen folder is written back to the options, since VersionCheck later looks there for
    // manifest.json.
    if (m_options.dataFolder.empty()) m_options.dataFolder = WebServiceDataFolder(Platform::ExecutableFolder());
    m_certificates = EnsureCertificates(m_options.dataFolder, m_options.host);
    m_store = std::make_unique<RunStore>(m_options.dataFolder / "runs.db", m_options.storeLimits);
    // The first callback makes a page and fills in the stamp of the standings it shows; the second
    // asks the store whether that stamp still holds, which decides if a kept page may be shown
    // again. Both hold this, so the object must stay where it is.
    m_pages = std::make_unique<KeptPages>(
        m_options.pageCacheBytes, m_options.pageThreads,
        [this](long long id, RunStore::StandingsStamp& stamp) { return MakePage(id, stamp); },
        [this](const RunStore::StandingsStamp& stamp) { return m_store->Unchanged(stamp); });
    // A whole request is answered on a handler thread; every failure is its HTTP error.
    m_connections = std::make_unique<Connections>(
        m_options, m_certificates,
        [this](const RequestHead& head, const std::string& headText, const std::string& body)
        {
            ServiceReply reply;
            try
            {
                // The tap sees the request before it is answered, so a request that ends in an
                // error is seen as well. It stands inside the try: a tap that throws gives a 500
                // and does not end the thread.
                if (requestTap) requestTap(headText + body);
                reply = Answer(head, body);
            }
            catch (const HttpError& refused)
            {
                reply = ErrorReply(refused.status);
            }
            catch (const std::exception&)
            {
                // The exception's text is left out of the reply, as it may hold SQLite messages or
                // paths that are no business of a client's.
                reply = ErrorReply(500);
            }
            // The body goes out as it is: a page of megabytes is not copied behind its head,
            // and a kept page not at all.
            return Connections::Reply{SerialiseHead(reply), std::move(reply.body), std::move(reply.kept)};
        },
        [this](int status)
        {
            const ServiceReply reply = ErrorReply(status);
            return Connections::Reply{SerialiseHead(reply), reply.body, nullptr};
        },
        // A view of a kept page, on the connection's own thread: it waits for nothing.
        [this](const RequestHead& head, const std::string& headText) -> std::optional<Connections::Reply>
        {
            std::optional<ServiceReply> reply = KeptAnswer(head);
            if (!reply) return std::nullopt;
            // Called only once a kept page was found, so a request that goes on to the full
            // handler is not tapped here first. A view has no body, so the head is all there is to
            // hand over.
            if (requestTap) requestTap(headText);
            return Connections::Reply{SerialiseHead(*reply), {}, std::move(reply->kept)};
        });
    // With --port 0 the system picks the port. The real one replaces the 0 here, so that
    // PageAddress writes addresses that can be opened.
    m_options.port = m_connections->Port();
}

WebService::~WebService()
{
    // Stops the connections before any member is destroyed, because their callbacks reach the
    // store and the kept pages through this object.
    Stop();
}

void WebService::Start()
{
    m_connections->Start();
}

void WebService::Stop()
{
    if (m_connections) m_connections->Stop();
}

Connections::Figures WebService::ConnectionFigures() const
{
    return m_connections->Now();
}

unsigned short WebService::Port() const
{
    return m_options.port;
}

const ServiceCertificates& WebService::Certificates() const
{
    return m_certificates;
}

// The path has to keep the prefix "/UserRun/" that Answer and KeptAnswer look for; its nine
// characters are cut off there before the id is parsed.
std::string WebService::PageAddress(long long id) const
{
    return fmt::format("https://{}:{}/UserRun/{}", m_options.host, m_options.port, id);
}

// Joins head and body into one string, copying a kept page. The connections' callbacks use
// SerialiseHead alone and pass the body on separately.
std::string WebService::Serialise(const ServiceReply& reply) const
{
    return SerialiseHead(reply) + reply.Body();
}

// Writes the head for a body that is sent after it. The length is taken from Body(), which covers
// a reply's own text and a kept page alike, so body and kept must be settled before this is
// called.
std::string WebService::SerialiseHead(const ServiceReply& reply) const
{
    std::string out = fmt::format("HTTP/1.0 {} {}\r\nServer: QRXWebService\r\nContent-Type: {}\r\n", reply.status,
                                  reply.reason, reply.contentType);
    out += fmt::format("{}: {}\r\n", m_options.lowerCaseLength ? "content-length" : "Content-Length",
                       reply.Body().size());
    if (!reply.setSession.empty())
        out += "Set-Cookie: JSESSIONID=" + reply.setSession + "; Path=/; Secure; HttpOnly\r\n";
    if (reply.retryAfterSeconds > 0) out += fmt::format("Retry-After: {}\r\n", reply.retryAfterSeconds);
    // A result page shows values a client uploaded. The policy lets the browser apply inline
    // styles and load nothing else, neither scripts nor images.
    if (reply.contentType.starts_with("text/html"))
        out += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n";
    // The empty line ends the head, so any further header has to be added above. Each connection
    // carries one request, which is why it says close.
    out += "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    return out;
}

// Answer for a caller that wants the text in the reply itself: a kept page is copied into body and
// let go. HttpError reaches this caller, as only the connections' callback turns it into a reply.
ServiceReply WebService::Handle(const RequestHead& head, const std::string& body)
{
    ServiceReply reply = Answer(head, body);
    if (reply.kept)
    {
        reply.body = *reply.kept;
        reply.kept.reset();
    }
    return reply;
}

// Picks the handler for a request. GET is settled first and needs neither session nor form; all
// else is taken as an API call with a form in its body. Exceptions are left to the caller.
ServiceReply WebService::Answer(const RequestHead& head, const std::string& body)
{
    if (head.method == "GET")
    {
        if (head.target.starts_with("/UserRun/")) return ResultPage(head.target);
        if (head.target == "/page/login") return SignInPage();
        return ErrorReply(404);
    }
    // Placed after the pages and before the session, so a forced status leaves result pages
    // readable and stores nothing.
    if (m_options.forceStatus != 0) return ErrorReply(m_options.forceStatus);

    const std::string& target = head.target;
    const bool fullRun = target == "/apilog/fullbench/GCPostFullBenchmarks/blank";
    const bool partialRun = target == "/apilog/selbench/GCPostSelBenchmarks/blank";

    // The session: a known JSESSIONID stays, anything else gets a new one. An upload's
    // new session is stored with its run, in the run's commit.
    std::string session;
    // Empty while the client's own cookie is good, and equal to session when a new one was made.
    // Upload is told by it whether the session must be stored with the run, and the reply whether
    // to set a cookie.
    std::string issued;
    bool sessionStored = true;
    const auto cookie = head.cookies.find("JSESSIONID");
    // The tests run from cheap to dear, and the store is asked last. A well-formed id the store
    // does not know is replaced and not adopted, so a client cannot choose its own session.
    if (cookie != head.cookies.end() && IsHexSession(cookie->second) && m_store->KnownSession(cookie->second))
        session = cookie->second;
    else
    {
        session = issued = NewSessionId();
        // Refused for the store's bound, the request is answered as far as it needs no
        // session, and says so where its reply can: its session is never handed out.
        if (!fullRun && !partialRun)
            try
            {
                // Committed before the handlers run, because Messages and VersionCheck store rows
                // under this session. An unknown target also gets this far and leaves a session
                // behind with its 404.
                m_store->AddSession(session, NowMs());
            }
            catch (const StoreFull& refused)
            {
                ReportStoreRefusal(m_storeRefusals, refused, m_options.storeLimits.storeBytes);
                sessionStored = false;
            }
    }

    const std::map<std::string, std::string> form = ParseForm(body);
    ServiceReply reply;
    // The prefix is 24 characters long, so the tag is what follows, from 1 to 64 characters. An
    // empty or longer tag falls through to the 404.
    if (target.starts_with("/api/GCPostCheckVersion/") && target.size() > 24 && target.size() <= 24 + 64)
        reply = VersionCheck(form, session, target.substr(24), sessionStored);
    else if (target == "/api/GCPostMsg/blank")
        reply = Messages(form, session, sessionStored);
    else if (fullRun || partialRun)
        reply = Upload(fullRun, form, session, !issued.empty(), BudgetAddress(head.peer));
    else if (target == "/api/GCPostAimtrixResults/blank")
        reply = Credentials(form, sessionStored);
    else if (target == "/api/GCPostPatch/blank")
        reply = Patch(form);
    else
        reply = ErrorReply(404);
    // A session is handed out only once it is stored: an upload's with its run (the
    // upload answered), any other's before its request was answered.
    if (sessionStored && (!(fullRun || partialRun) || reply.status == 200)) reply.setSession = issued;
    return reply;
}

// Stores what the client reported, then builds the reply from the release, the version word and
// the reported values. A refusal for the store's bound does not fail the check: it is named under
// NOTSTORED and the rest is answered as usual.
ServiceReply WebService::VersionCheck(const std::map<std::string, std::string>& form, const std::string& session,
                                      const std::string& tag, bool sessionStored)
{
    std::string cpuModel;
    int ramClock = 0;
    // What the client reports is kept as messages, each within the bound of one (the
    // check is answered either way).
    std::vector<StoredMessage> messages;
    // A text over the bound is passed over silently: it is neither stored nor named in NOTSTORED,
    // which speaks only of what the store refused.
    const auto keep = [&](const char* kind, const std::string& text)
    {
        if (text.size() <= m_options.maxMessageBytes) messages.push_back({kind, text});
    };
    if (const auto pb = form.find("pbpayload"); pb != form.end())
    {
        const std::string text = DecodePayload(pb->second, m_options.maxPayloadBytes);
        // Kept before it is parsed, so a report that is not valid JSON is still stored as it came,
        // while the reply falls back to its defaults.
        keep("PBREQ", text);
        const auto request = ParsePayloadJson(text, true);
        if (request.is_object() && request.contains("PBREQ") && request["PBREQ"].is_object())
        {
            const auto& values = request["PBREQ"];
            // Each value is taken only if it has the expected type; a conversion from another type
            // would throw and turn the check into an error. Otherwise the model stays empty and
            // the clock 0, which the end of the reply allows for.
            if (values.contains("CPM") && values["CPM"].is_string()) cpuModel = values["CPM"];
            if (values.contains("RF") && values["RF"].is_number_integer()) ramClock = values["RF"];
        }
    }
    if (const auto ce = form.find("cepayload"); ce != form.end())
        keep("CEV", DecodePayload(ce->second, m_options.maxPayloadBytes));
    // What the store's bound refused is named in the reply, beside what the client reads.
    // Messages are kept under a stored session only: without one they would belong to no
    // client.
    nlohmann::json notStored = nlohmann::json::array();
    // Names messages by kind and not by text. With both payloads sent and the session refused as
    // well, NOTSTORED reads session, PBREQ, CEV.
    const auto refuse = [&]
    {
        for (const StoredMessage& message : messages)
            notStored.push_back(message.kind);
    };
    if (!sessionStored)
    {
        notStored.push_back("session");
        refuse();
    }
    else
        try
        {
            m_store->AddMessages(session, messages, NowMs());
        }
        catch (const StoreFull& refused)
        {
            ReportStoreRefusal(m_storeRefusals, refused, m_options.storeLimits.storeBytes);
            refuse();
        }

    nlohmann::json reply = nlohmann::json::object();
    if (!notStored.empty()) reply["NOTSTORED"] = notStored;
    nlohmann::json status = nlohmann::json::object();
    // Left out altogether when the option is "none", so the client sees no key and not a zero,
    // which is a setting of its own.
    if (m_options.captchaKills) status["CAPTCHAKILLSREQ"] = *m_options.captchaKills;
    const Release release(m_options.release);
    std::string word = m_options.versionWord;
    // A release folder overrules --version-word: the client's tag is compared with the release's,
    // so the word says whether this very client is up to date.
    if (release.Enabled()) word = release.Tag() == tag ? "ok" : "notok";
    if (word != "none") status["GCPostCheckVersion"] = word;
    reply["STATUS"] = status;
    if (word == "notok" && release.Enabled())
        reply["manifest"] = release.Manifest();
    else if (word == "notok")
    {
        // The release the service offers: "manifest.json" in the data folder (an
        // object of upper-case SHA-1 to relative path), empty without one.
        std::ifstream file(m_options.dataFolder / "manifest.json");
        std::ostringstream text;
        // Without the file the text stays empty and is still passed on, so that one function
        // decides what an absent manifest looks like in the reply.
        if (file) text << file.rdbuf();
        reply["manifest"] = OfferedManifestOf(text.str());
    }
    // The client's own clock is sent back when it reported one above 0, and 3200 otherwise. The
    // model is added below only when it is known.
    nlohmann::json reference = {{"CFMU", "[4.20,4.10,4.00,3.90]"},
                                {"CFSD", "[0.15,0.15,0.18,0.20]"},
                                {"CSAM", 25},
                                {"RFM", ramClock > 0 ? ramClock : 3200}};
    if (!cpuModel.empty()) reference["CBM"] = cpuModel;
    reply["PBREP"] = reference;
    return JsonReply(reply);
}

// Gives a 404 unless a release is set, and does so before the payload is looked at. What the
// release refuses in the decoded request leaves here as its exception.
ServiceReply WebService::Patch(const std::map<std::string, std::string>& form)
{
    const Release release(m_options.release);
    if (!release.Enabled()) return ErrorReply(404);
    const auto payload = form.find("payload");
    if (payload == form.end()) throw HttpError(400, "Bad Request");
    ServiceReply reply;
    reply.contentType = "application/zip";
    reply.body = release.Patch(DecodePayload(payload->second, m_options.maxPayloadBytes));
    return reply;
}

// Checks the whole list before anything is written, then hands it to the store in one call. A
// payload that is missing or is no array is a 400, and passing a bound is a 413.
ServiceReply WebService::Messages(const std::map<std::string, std::string>& form, const std::string& session,
                                  bool sessionStored)
{
    const auto payload = form.find("payload");
    if (payload == form.end()) throw HttpError(400, "Bad Request");
    const auto list = ParsePayloadJson(DecodePayload(payload->second, m_options.maxPayloadBytes));
    if (!list.is_array()) throw HttpError(400, "Bad Request");
    // Stored whole or not at all: too many messages, or one too large, and none is.
    if (list.size() > m_options.maxMessages) throw HttpError(413, "Payload Too Large");
    std::vector<StoredMessage> messages;
    for (const auto& message : list)
    {
        StoredMessage& stored = messages.emplace_back();
        // The kind is read from "MT" when that is a string. An entry without one, or one that is
        // no object, is kept under "?" and does not cost the client the whole post.
        stored.kind = message.is_object() && message.contains("MT") && message["MT"].is_string()
                          ? message["MT"].get<std::string>()
                          : "?";
        // Stored as compact JSON and measured in that form, so spaces between values do not count:
        // {"MT": "A"} arrives as 11 characters and is kept as 10.
        stored.text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (stored.text.size() > m_options.maxMessageBytes) throw HttpError(413, "Payload Too Large");
    }
    // Its new session refused (and reported), the post stores nothing: its messages would
    // belong to no client.
    if (!sessionStored) return ErrorReply(507);
    try
    {
        m_store->AddMessages(session, messages, NowMs());
    }
    catch (const StoreFull& refused)
    {
        ReportStoreRefusal(m_storeRefusals, refused, m_options.storeLimits.storeBytes);
        // The two statuses ask for different things: 413 says this post can never fit and must be
        // made smaller, 507 that the same post may be taken later.
        return ErrorReply(refused.hold == StoreHold::TooLarge ? 413 : 507);
    }
    return JsonReply(nlohmann::json::object());
}

// Stores one run and answers with its record. The time of receipt and the id are taken from the
// store's receipt and not from this request, which is what makes a repeated upload get the same
// answer.
ServiceReply WebService::Upload(bool full, const std::map<std::string, std::string>& form, const std::string& session,
                                bool newSession, const std::string& address)
{
    const auto payload = form.find("payload");
    if (payload == form.end()) throw HttpError(400, "Bad Request");
    const auto document = ReadRunDocument(DecodePayload(payload->second, m_options.maxPayloadBytes));
    if (!document.is_object()) throw HttpError(400, "Bad Request");
    // Answered only once the run is committed: an accepted upload is never lost. A run
    // sent again is answered as it was the first time, its time and all.
    RunStore::RunReceipt stored;
    try
    {
        // newSession tells the store to write the session in the run's own commit, so a refused
        // upload leaves no session behind. The address is the budget key from BudgetAddress, not
        // always the peer itself.
        stored = m_store->AddRun(full ? "full" : "selective", session, document, NowMs(), newSession, address);
    }
    catch (const StoreFull& refused)
    {
        // Whoever fills the store may go on trying: the log says so once a minute,
        // not once a request.
        ReportStoreRefusal(m_storeRefusals, refused, m_options.storeLimits.storeBytes);
        return ErrorReply(507);
    }
    catch (const OverBudget& over)
    {
        // One report serves all addresses: the line names the address refused at that moment,
        // while the count covers every address refused since the last line.
        ReportRefusal(m_overBudget,
                      [&](long long refused)
                      {
                          return fmt::format("{} has stored its runs of the hour (--address-mb-per-hour {:g}): {} "
                                             "upload(s) over an address's budget refused with 429 since the last "
                                             "report",
                                             address,
                                             static_cast<double>(m_options.storeLimits.addressBytesPerHour) /
                                                 (1 << 20),
                                             refused);
                      });
        ServiceReply reply = ErrorReply(429);
        // The store works out the wait; SerialiseHead writes it as Retry-After when it is above 0.
        reply.retryAfterSeconds = over.retryAfterSeconds;
        return reply;
    }
    const std::string page = PageAddress(stored.id);
    nlohmann::json record = BuildRunRecord(stored.id, stored.receivedMs, document, ExtractScores(document), page);
    ServiceReply reply;
    // A full run's reply is two parts, the page's address on the first line and the record after
    // it. A selective run's is the record alone, with urid set to 0, so its reader must not expect
    // an address line.
    if (full)
        reply.body = page + "\n" + record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    else
    {
        record["urid"] = 0;
        reply.body = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return reply;
}

// Answers a request for guest credentials. The payload is short text, not JSON, and is decoded
// with a bound of 4096 bytes of its own in place of the general one.
ServiceReply WebService::Credentials(const std::map<std::string, std::string>& form, bool sessionStored)
{
    const auto payload = form.find("payload");
    if (payload == form.end()) throw HttpError(400, "Bad Request");
    const std::string text = DecodePayload(payload->second, 4096);
    // "gct:" + client token + " " + mode + " " + tag
    if (!text.starts_with("gct:")) throw HttpError(400, "Bad Request");
    // Takes what stands between "gct:" and the first space, or up to the end without one. With a
    // token of 22 characters the space is at 26, and 26 - 4 = 22 is the length to cut.
    const std::string token = text.substr(4, text.find(' ') == std::string::npos ? std::string::npos : text.find(' ') - 4);
    // Length and alphabet are checked before the token goes into the credentials, so an empty one,
    // or one with other characters, is a 400.
    if (token.size() != 22 ||
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos)
        throw HttpError(400, "Bad Request");
    // The flag is sent in both cases; with --no-invite it is false and GuestCreds is missing, and
    // the guest count stays as it was.
    nlohmann::json status = {{"InviteMultiplayerBeta", m_options.inviteMultiplayer}};
    if (m_options.inviteMultiplayer)
    {
        ++m_guestCount;
        const GuestCredentials guest =
            IssueGuestCredentials(m_options.guestSecret, token, m_options.gameServerAddress);
        status["GuestCreds"] = {{"qrxId", guest.qrxId},
                                {"authGCT", guest.authGCT},
                                {"authIp", guest.authIp},
                                {"authLogin", guest.authLogin},
                                {"authTok", guest.authTok}};
    }
    nlohmann::json reply = {{"STATUS", status}};
    // As a version check says it, beside what the client reads.
    if (!sessionStored) reply["NOTSTORED"] = nlohmann::json::array({"session"});
    return JsonReply(reply);
}

ServiceReply WebService::SignInPage()
{
    ServiceReply reply;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = RenderSignInPage();
    return reply;
}

std::size_t WebService::PageCacheBytes() const
{
    return m_pages->Bytes();
}

// Makes the HTML of one run's page for KeptPages, or returns null when no such run is stored,
// which ResultPage shows as a 404. The stamp is set only when there is a page.
std::shared_ptr<const std::string> WebService::MakePage(long long id, RunStore::StandingsStamp& stamp)
{
    std::optional<ResultPageView> page = m_store->Page(id);
    if (!page) return nullptr;
    ResultPageView& view = *page;
    // The labels of the page, each once; the stamp is taken before their standings
    // are read, so that a change made meanwhile counts as one after it.
    std::vector<std::pair<std::string, std::string>> labels;
    // Maps a family and label to their place in labels, and so in stats. For A, B, A in one
    // family, A gets 0 and B gets 1; the second A is already there and adds nothing.
    std::map<std::pair<std::string, std::string>, std::size_t> known;
    for (const ComponentScores& part : view.components)
        for (const auto& score : part.scores)
            if (known.try_emplace({part.family, score.first}, labels.size()).second)
                labels.emplace_back(part.family, score.first);
    stamp = m_store->Stamp(labels);
    // One query per label of the page, however often the run repeats it.
    std::vector<ScoreStats> stats;
    stats.reserve(labels.size());
    for (const auto& [family, label] : labels)
        stats.push_back(m_store->Stats(family, label));
    for (const ComponentScores& part : view.components)
    {
        // Adds one list for each component, in the order of the components and their scores, so
        // the renderer can pair them by position. For A, B, A it copies stats 0, 1 and 0 from two
        // queries.
        std::vector<ScoreStats>& shown = view.stats.emplace_back();
        for (const auto& score : part.scores)
            shown.push_back(stats[known.at({part.family, score.first})]);
    }
    ++m_pagesMade;
    return std::make_shared<const std::string>(RenderResultPage(view));
}

// Answers a view only from a page already kept, since it runs on the connection's own thread. Any
// other request, a bad id or a page not at hand gives an empty result, and leaves the 404 to
// ResultPage.
std::optional<ServiceReply> WebService::KeptAnswer(const RequestHead& head)
{
    if (head.method != "GET" || !head.target.starts_with("/UserRun/")) return std::nullopt;
    const auto id = ParseId(std::string_view(head.target).substr(9));
    if (!id) return std::nullopt;
    // A page whose standings changed is made again on a page thread, taking no view's turn.
    std::shared_ptr<const std::string> html =
        m_pages->AtOnce(*id, [this](std::function<void()> work) { m_connections->OnPageThread(std::move(work)); });
    if (!html) return std::nullopt;
    ServiceReply reply;
    reply.contentType = "text/html; charset=utf-8";
    // Shares the kept string and does not copy it. The reply's pointer keeps the page alive while
    // it is sent, even if the cache drops it meanwhile.
    reply.kept = std::move(html);
    return reply;
}

// The full way to a page: View may have to make it, which reads the store, so this belongs on a
// handler thread. A bad id and an unknown run end in the same 404.
ServiceReply WebService::ResultPage(const std::string& target)
{
    const auto id = ParseId(std::string_view(target).substr(9));
    std::shared_ptr<const std::string> html;
    if (id) html = m_pages->View(*id);
    if (!html)
    {
        // ErrorReply sets the status and its reason; type and body are then replaced, as a person
        // in a browser reads this and not the client program.
        ServiceReply reply = ErrorReply(404);
        reply.contentType = "text/html; charset=utf-8";
        reply.body = RenderNotFoundPage("No run " + target.substr(9) + " is stored here.");
        return reply;
    }
    ServiceReply reply;
    reply.contentType = "text/html; charset=utf-8";
    reply.kept = std::move(html);
    return reply;
}
