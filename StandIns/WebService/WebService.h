// The web service that Tarvoset talks to: an HTTPS server (TLS 1.2) answering every
// request of the web API, storing uploaded runs and serving their result pages.
//
//     ServiceOptions options = ParseServiceOptions({"--port", "0", "--data", dir});
//     WebService service(options);            // certificates, database, socket
//     service.Start();                        // connection and handler threads
//     unsigned short port = service.Port();
//     ...
//     service.Stop();
//
// Requests (POST unless said):
//   /api/GCPostCheckVersion/<tag>   version check: {"STATUS": {"CAPTCHAKILLSREQ": n,
//                                   "GCPostCheckVersion": word}, "PBREP": {...}},
//                                   "manifest" with "notok"; what the store's bound
//                                   refused of it, "NOTSTORED": ["session", "PBREQ", "CEV"]
//   /api/GCPostMsg/blank            messages: stored; {} back
//   /apilog/fullbench/GCPostFullBenchmarks/blank   a full run: stored; the result
//                                   page address, a line feed, the run record
//   /apilog/selbench/GCPostSelBenchmarks/blank     a partial run: stored; the record
//   /api/GCPostAimtrixResults/blank guest credentials for the game server; with
//                                   "NOTSTORED": ["session"] where its new session was
//                                   refused
//   /api/GCPostPatch/blank          the patch: a ZIP of the release's files asked for
//                                   (404 without a release)
//   GET /UserRun/<id>               the result page
//   GET /page/login                 the sign-in page Tarvoset opens in the browser
// A request without a known JSESSIONID cookie gets a new one (32 hexadecimal
// characters) with its reply, once it is stored: an upload's with its run (an upload
// refused names none), any other's before the request is answered. Where the store's
// bound refuses it, the reply sets no cookie and says so as the client reads it: a
// version check or guest credentials request is answered, naming it in "NOTSTORED"
// (and a version check stores no message without it), a message post gets 507 and stores
// nothing, a patch is sent (it needs no session).
//
// A release (--release) is checked as the service starts: one it cannot serve (no
// program file, no App/ or Media/, a manifest file that does not read, a patch archive
// that cannot be read) ends the start with an error saying why.
//
// The replies for test cases are options, never the client's doing: the version
// word (or none at all), the captcha requirement (or none), a forced status for
// every API request (302, 404, 500, ...), the length header spelled in lower case.
//
// Limits: a request head of 16 KiB, a body of maxRequestBytes (held as it arrives,
// never the announced length at once; by default what the largest payload an honest
// client sends needs), a payload inflated to at most maxPayloadBytes (refused while
// it inflates), of at most MaxJsonValues values nested at most 64 deep; a run
// document within the bounds of ResultPage.h, checked before it is parsed, with
// honest scores only; at most maxMessages messages of at most maxMessageBytes each in
// a message post; the store's bounds on sessions and messages, and on the whole store
// and its disk (--max-store-mb, RunStore.h: an upload or message post beyond it gets
// 507 Insufficient Storage, a version check is answered without storing what it
// carried, and a line on the standard error says what holds the store back; a message
// post larger than the messages' room in all gets 413 Payload Too Large); the
// runs one address may store in an hour
// (--address-mb-per-hour, RunStore.h: beyond it an upload gets 429 Too Many Requests
// with Retry-After, the seconds until the budget has room for it, and a line on the
// standard error says so). The address is the connection's peer (of IPv6, its /64
// network), never anything the request says. A refused request gets its HTTP error.
//
// An upload of a run already stored (a client that never got the reply sends it
// again) stores nothing new and gets the first one's reply.
//
// Connections (Connections.h): a connection is accepted once its first bytes have come
// (one that says nothing is left to the kernel for about firstByteSeconds); its whole
// request head must come within headSeconds of its accept; its body, and later the
// reply, keep to minBytesPerSecond with connectionSeconds of credit at most, so a peer
// silent for connectionSeconds is let go whatever it sent before. While the request is
// being answered no time runs. At most maxConnections are open at once, shared by
// address max-min (Places.h: an address counts by its prefixes, of IPv6 its /48, /56
// and /64, so one customer's prefix is one address): when all are held, a newcomer
// takes the place of a connection of the address that holds the most, when that holds
// more than the newcomer's own will, and otherwise of its own address's; of an
// address, the one that has moved the fewest bytes for the time it has been waited on
// goes first, whatever its stage (never one being answered or moving at full speed; a
// whole request is answered); rank never decides which address gives. A newcomer whose
// address can make no room of its own yet (its newest newcomers, its part of a quarter
// of the places, await their peers, or none of its own may go) waits unstarted; at
// most 64 wait, shared by address the same way, and one more of the address holding
// the most of them is closed; while none can be asked at all and no address holds two
// places, newcomers wait to be accepted.
// The bodies and replies held in memory across all connections stay within
// maxHeldBytes, shared by address the same way: beyond it, of the address that holds
// the most, the holders that have moved the fewest are closed first.
//
// A result page is made once for a state of its run and of the standings it shows, and
// served as made until an upload changes one of those standings (RunStore::Stamp;
// KeptPages.h). A view of a kept page is answered at once on its connection's thread,
// never queued behind views whose pages are being made: when its standings have
// changed, with the page made before, and one rebuild of it is queued on a page thread
// (the views after it is made get the new one). Only views of a page not made yet wait,
// for the one making it. Pages that no reply holds are kept within pageCacheBytes, those
// of least worth going first: a page's worth is its views, each counting half as much
// for every 5 s since it came, so that pages viewed often stay and every page ages
// alike once its views stop (pages viewed twice each fall below one viewed once now
// 5 s after; a page viewed 10 times a second after them is made at most three times,
// then kept; KeptPages.h says what it takes to push out a page viewed often); a page
// being sent stays kept while it is (its bytes are held for its replies anyway, within
// maxHeldBytes), and the bound is applied again as the last reply holding one lets it
// go. At most pageThreads pages are made at once,
// whatever is asked, and the views waiting for a page to be made are bounded in all and
// for each address (Connections.h).
//
// Threads: `threads` connection threads do the handshakes and transfers (and answer the
// views of kept pages); a whole request is answered on one of `handlerThreads` handler
// threads (a view of a page to be made on one of `pageThreads`), where Handle may wait
// for the disk. Handle takes a parsed request and its body, no socket.
#pragma once

#include "StandIns/WebService/Certificates.h"
#include "StandIns/WebService/Connections.h"
#include "StandIns/WebService/HttpRequest.h"
#include "StandIns/WebService/KeptPages.h"
#include "StandIns/WebService/Release.h"
#include "StandIns/WebService/RunStore.h"
#include "StandIns/Common/GuestCredentials.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

// The connection threads by default: one per processor, at least 2, at most 16.
int DefaultThreads();

// The largest request body an honest client sends with payloads inflating to at most
// `payloadBytes`: a version check's two payloads, each as zlib may compress it at
// worst (zlib's compressBound) in base64, and the form's names.
std::size_t RequestBytesFor(std::size_t payloadBytes);

struct ServiceOptions
{
    std::filesystem::path dataFolder; // empty: WebServiceDataFolder (Platform/UserFolders.h)
    std::string host = "localhost";   // the name clients reach the service by
    std::string bind = "127.0.0.1";
    unsigned short port = 8443; // 0: any free port
    int threads = DefaultThreads(); // connections: handshakes and transfers
    // API requests: they may wait for the disk. Each holds what its request takes to
    // answer (a payload parsed) while it runs, so their number bounds that memory.
    int handlerThreads = 8;
    // Page views (GET) whose page is to be made, apart: a flood of them holds up no
    // upload. At most 4 a thread wait or are being made, of those a quarter for one
    // address but never fewer than 8 (with 4 threads, 8 of 16: a half; PageTurns.h);
    // more are refused with 503 at once (views of kept pages need no thread).
    int pageThreads = 4;
    // The result pages kept as made that no reply is sending (those being sent are kept
    // besides, their bytes held for the replies anyway); the largest page a run makes is
    // some 2.1 MB.
    std::size_t pageCacheBytes = 8u << 20;
    // "ok", "notok", "block", "force_manual_download", or "none" (no status word).
    std::string versionWord = "ok";
    std::optional<int> captchaKills = 0; // nothing: the key is left out
    int forceStatus = 0;                 // non-zero: every API request gets this status
    bool lowerCaseLength = false;
    bool inviteMultiplayer = true;
    // The stand-in game server derives the guest keys from the same secret.
    std::string guestSecret = DefaultGuestSecret;
    std::string gameServerAddress = "127.0.0.1";
    // An honest client sends its hello as soon as it has connected, and its request
    // right after the handshake (a few of its frames, each well under a second).
    double firstByteSeconds = 4.0;
    double headSeconds = 8.0;
    double connectionSeconds = 10.0; // a body's or reply's time beyond its minimum rate
    double minBytesPerSecond = 4096.0;
    int maxConnections = 256;
    // The request bodies and replies held in memory across all connections; at least
    // maxRequestBytes (a real run's upload is some 10 KB).
    std::size_t maxHeldBytes = 128u << 20;
    StoreLimits storeLimits;
    // A real run document is some 10 KB (a full run of a machine with several drives
    // some 40 KB, most of it the run engine's log, some 3 KB a drive), a message a
    // few: a payload inflating beyond this is refused before it is parsed.
    std::size_t maxPayloadBytes = 512u << 10;
    // Follows maxPayloadBytes (some 1.33 MiB): set both together.
    std::size_t maxRequestBytes = RequestBytesFor(maxPayloadBytes);
    // A message post carries one or two messages of a few KB: with these bounds one
    // session's messages (StoreLimits::messagesPerSession of them) fill at most a
    // quarter of StoreLimits::messageBytes, so they cannot crowd out everyone else's.
    std::size_t maxMessages = 16;
    std::size_t maxMessageBytes = 64u << 10;
    // --release DIR: the release offered for self-updates; the version word is then
    // "ok" for a client whose tag is the release's and "notok" otherwise.
    // --release-manifest FILE and --patch-archive FILE stand in for what the folder
    // gives (test cases).
    ReleaseOptions release;
};

// The options of the command line (without the program name); the error text when
// they do not parse.
std::variant<ServiceOptions, std::string> ParseServiceOptions(const std::vector<std::string>& arguments);
std::string ServiceUsage();

struct ServiceReply
{
    int status = 200;
    std::string reason = "OK";
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    // In place of `body`: a result page as the service keeps it, sent to every viewer as
    // it is kept rather than copied into each reply.
    std::shared_ptr<const std::string> kept;
    std::string setSession; // a new JSESSIONID to set
    long long retryAfterSeconds = 0; // above 0: a Retry-After line

    const std::string& Body() const { return kept ? *kept : body; }
};

// Uploads refused for one reason, for a line on the standard error at most once a
// minute.
struct RefusalReport
{
    std::mutex mutex;
    long long refused = 0;     // since the last line
    long long reportedMs = -1; // when the last line was written
};

class WebService
{
public:
    explicit WebService(ServiceOptions options);
    ~WebService();
    WebService(const WebService&) = delete;
    WebService& operator=(const WebService&) = delete;

    void Start();
    // Stops serving; connections still open are closed when the service goes.
    void Stop();
    unsigned short Port() const;
    const std::filesystem::path& DataFolder() const { return m_options.dataFolder; }
    const ServiceCertificates& Certificates() const;
    RunStore& Store() { return *m_store; }
    // What the connections hold now (tests and diagnostics).
    Connections::Figures ConnectionFigures() const;
    // How many result pages were made, and the bytes of those kept (tests and
    // diagnostics).
    long long PagesMade() const { return m_pagesMade; }
    std::size_t PageCacheBytes() const;

    // Sees every whole request as received (head and body), before it is handled;
    // set before Start. For tests and diagnostics.
    std::function<void(const std::string&)> requestTap;

    // One request, already read and parsed; thread-safe. Its reply's text is in `body`.
    ServiceReply Handle(const RequestHead& head, const std::string& body);
    // The reply's bytes as they go out: its head (status and header lines), then its body.
    std::string Serialise(const ServiceReply& reply) const;
    std::string SerialiseHead(const ServiceReply& reply) const;

private:
    // Handle, with a kept page's text left in `kept`: what the connections send.
    ServiceReply Answer(const RequestHead& head, const std::string& body);
    // `sessionStored`: false where the store refused the request's new session.
    ServiceReply VersionCheck(const std::map<std::string, std::string>& form, const std::string& session,
                              const std::string& tag, bool sessionStored);
    // With `newSession` the session is stored with the run (a refused upload stores
    // neither; its error reply carries no session). The run counts against the budget
    // of `address` (empty: none, for a request made in-process).
    ServiceReply Upload(bool full, const std::map<std::string, std::string>& form, const std::string& session,
                        bool newSession, const std::string& address);
    // `sessionStored`: as for VersionCheck.
    ServiceReply Credentials(const std::map<std::string, std::string>& form, bool sessionStored);
    ServiceReply Messages(const std::map<std::string, std::string>& form, const std::string& session,
                          bool sessionStored);
    ServiceReply ResultPage(const std::string& target);
    // A view of a kept page, answered from it; nothing when its page is to be made (or
    // it is no page view).
    std::optional<ServiceReply> KeptAnswer(const RequestHead& head);
    // The page of run `id` as made now, with the stamp of the standings it shows;
    // nothing when no such run is stored.
    std::shared_ptr<const std::string> MakePage(long long id, RunStore::StandingsStamp& stamp);
    ServiceReply SignInPage();
    ServiceReply Patch(const std::map<std::string, std::string>& form);
    std::string PageAddress(long long id) const;

    ServiceOptions m_options;
    std::unique_ptr<RunStore> m_store;
    ServiceCertificates m_certificates;
    std::unique_ptr<Connections> m_connections;
    std::atomic<long long> m_guestCount{0};
    // Writes refused for the store's bound, by what holds it back: the runs, a reader,
    // the disk with a reader holding the log, the disk alone.
    std::array<RefusalReport, 4> m_storeRefusals;
    RefusalReport m_overBudget;

    // Result pages as made (KeptPages.h).
    std::unique_ptr<KeptPages> m_pages;
    std::atomic<long long> m_pagesMade{0};
};
