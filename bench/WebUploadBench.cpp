// Upload throughput and latency against the web service on loopback: N clients, each
// its own process as each Tarvoset is, each making a bounded number of full-run uploads,
// every upload one TLS 1.2 connection as Tarvoset makes it (a new TLS context with the
// CA file, connect, handshake with verification, request, whole reply), uploading a
// real run's document. The service runs in this process, so its processor time is told
// apart from the clients'. Prints p50/p99 latency, uploads per second, the processor
// time per upload of each side, and checks that the stored runs equal the accepted
// uploads.
//
// Every upload is a run of its own, as each of Tarvoset's is: the same document with
// another run time, so that each is stored (a document sent again is stored once, as
// the retry of an upload whose reply was lost). Each client first asks for a session
// with a version check, as Tarvoset does when it starts, and sends its cookie with
// every upload; with --new-sessions the uploads carry none and each gets a new session.
//
//     web_upload_bench <data folder> <clients> <uploads per client> [--new-sessions]
//     web_upload_bench --client <port> <CA file> <document file> <uploads> <session|none> <first run>
//         one client (spawned by the first form): makes its uploads' requests, each
//         with a run time of its own (<first run> onwards, in seconds after the
//         document's), then writes "ready", waits for a byte on
//         its standard input, uploads, then writes to its standard output its start
//         and end (monotonic nanoseconds), the processor seconds its uploads took, and
//         a line per upload: milliseconds in all, to the end of the handshake and from
//         the request to the reply's end; 1 or 0 for accepted.
#include "Core/PayloadCodec.h"
#include "Core/ResultFile.h"
#include "StandIns/WebService/WebService.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;

long long NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double CpuSeconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

boost::asio::ssl::context MakeClientContext(const std::string& caFile)
{
    namespace ssl = boost::asio::ssl;
    ssl::context tls(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.load_verify_file(caFile);
    return tls;
}

// When an exchange reached the end of its handshake and its request was written.
struct Stamps
{
    Clock::time_point handshaken, requested;
};

// One exchange on a new connection; the whole reply ("" when there was none).
std::string Exchange(unsigned short port, const std::string& caFile, const std::string& request,
                     Stamps* stamps = nullptr)
{
    namespace ssl = boost::asio::ssl;
    boost::asio::io_context io;
    ssl::context tls = MakeClientContext(caFile);
    ssl::stream<boost::asio::ip::tcp::socket> stream(io, tls);
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification("localhost"));
    // Tarvoset sets it on every connection.
    stream.lowest_layer().open(boost::asio::ip::tcp::v4());
    stream.lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true));
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    boost::system::error_code error;
    stream.lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    if (error) return {};
    stream.handshake(ssl::stream_base::client, error);
    if (error) return {};
    if (stamps) stamps->handshaken = Clock::now();
    boost::asio::write(stream, boost::asio::buffer(request), error);
    if (error) return {};
    if (stamps) stamps->requested = Clock::now();
    std::string reply;
    char chunk[8192];
    for (;;)
    {
        const std::size_t n = stream.read_some(boost::asio::buffer(chunk), error);
        reply.append(chunk, n);
        if (error) break;
    }
    return reply;
}

bool Accepted(const std::string& reply)
{
    return reply.rfind("HTTP/1.0 200 ", 0) == 0 && reply.find("/UserRun/") != std::string::npos;
}

// The session a version check hands out, as Tarvoset asks for it when it starts.
std::string NewSession(unsigned short port, const std::string& caFile)
{
    const std::string reply = Exchange(port, caFile,
                                       "POST /api/GCPostCheckVersion/5.33 HTTP/1.0\r\nHost: localhost\r\n"
                                       "Content-Length: 0\r\n\r\n");
    const std::string key = "Set-Cookie: JSESSIONID=";
    const std::size_t at = reply.find(key);
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size();
    return reply.substr(from, reply.find(';', from) - from);
}

// The request of an upload as Tarvoset sends it; `session` empty: none.
std::string UploadRequest(const nlohmann::json& document, const std::string& session)
{
    const std::string body = "payload=" + EncodePayload(document.dump(4));
    return "POST /apilog/fullbench/GCPostFullBenchmarks/blank HTTP/1.0\r\nHost: localhost\r\n" +
           (session.empty() ? std::string() : "Cookie: JSESSIONID=" + session + "\r\n") +
           "User-Agent: Tarvoset-GC-v3.05-localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body;
}

// A run time as the engine writes it, "YYYY-MM-DD HH:MM:SS" (UTC), and back.
std::time_t ParseRunTime(const std::string& text)
{
    std::tm time{};
    std::istringstream in(text);
    in >> std::get_time(&time, "%Y-%m-%d %H:%M:%S");
    if (in.fail()) throw std::runtime_error("the document's run time is not a date: " + text);
    return timegm(&time);
}
std::string RunTimeText(std::time_t when)
{
    std::tm time{};
    gmtime_r(&when, &time);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &time);
    return text;
}

int RunClient(char** argv)
{
    const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
    const std::string caFile = argv[3];
    std::ifstream file(argv[4], std::ios::binary);
    nlohmann::json document = nlohmann::json::parse(file);
    const int uploads = std::atoi(argv[5]);
    const long long firstRun = std::atoll(argv[7]);
    std::string session;
    if (std::string(argv[6]) == "session")
    {
        session = NewSession(port, caFile);
        if (session.empty()) return 2;
    }
    else
        // OpenSSL's first use in a process loads its providers: a program's start, not
        // an upload's cost.
        (void)MakeClientContext(caFile);
    // Encoded before the start: Tarvoset has its document ready when it connects.
    const std::time_t runTime = ParseRunTime(document["systemInfo"]["userRunTime"].get<std::string>());
    std::vector<std::string> requests;
    for (int i = 0; i < uploads; ++i)
    {
        document["systemInfo"]["userRunTime"] = RunTimeText(runTime + static_cast<std::time_t>(firstRun + i));
        requests.push_back(UploadRequest(document, session));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char go = 0;
    if (read(STDIN_FILENO, &go, 1) != 1) return 2;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::string results;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const long long start = NowNs();
    for (int i = 0; i < uploads; ++i)
    {
        const auto t0 = Clock::now();
        Stamps stamps;
        const bool ok = Accepted(Exchange(port, caFile, requests[static_cast<std::size_t>(i)], &stamps));
        const auto t1 = Clock::now();
        results += ok ? fmt::format("{:.4f} {:.4f} {:.4f} 1\n", ms(t1 - t0), ms(stamps.handshaken - t0),
                                    ms(t1 - stamps.requested))
                      : fmt::format("{:.4f} 0 0 0\n", ms(t1 - t0));
    }
    const long long end = NowNs();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf("%lld %lld %.6f\n%s", start, end, CpuSeconds(after) - CpuSeconds(before), results.c_str());
    return 0;
}

struct Client
{
    pid_t pid = 0;
    int input = -1;  // its standard input: the start signal
    int output = -1; // its standard output: the figures
};

Client Spawn(const std::vector<std::string>& arguments)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    Client client;
    const int error = posix_spawn(&client.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (error != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(error));
    client.input = in[1];
    client.output = out[0];
    return client;
}

std::string ReadAll(int fd)
{
    std::string text;
    char chunk[4096];
    for (;;)
    {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0)
            text.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fd);
    return text;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc >= 8 && std::string(argv[1]) == "--client") return RunClient(argv);
    if (argc < 4)
    {
        std::fprintf(stderr, "usage: web_upload_bench <data folder> <clients> <uploads per client> "
                             "[--new-sessions]\n");
        return 2;
    }
    const std::filesystem::path dataFolder = argv[1];
    const int clients = std::atoi(argv[2]);
    const int perClient = std::atoi(argv[3]);
    bool newSessions = false;
    for (int i = 4; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--new-sessions")
            newSessions = true;
        else
        {
            std::fprintf(stderr, "web_upload_bench: unknown option %s\n", word.c_str());
            return 2;
        }
    }
    // Every client uploads from 127.0.0.1: the budget of an address is raised far
    // beyond what the bench stores (some 12 KB a run).
    auto parsed =
        ParseServiceOptions({"--port", "0", "--data", dataFolder.string(), "--address-mb-per-hour", "65536"});
    WebService service(std::get<ServiceOptions>(parsed));
    service.Start();
    const long long before = service.Store().RunCount();

    // The document of a real fast run of the run engine (the web service's test
    // fixture), completed as Tarvoset completes a selective upload: the version added,
    // dumped with an indent of 4; each client gives each of its uploads a run time of
    // its own.
    std::ifstream file(std::string(QRX_TEST_SOURCE_DIR) + "/tests/StandIns/fixtures/rawresults-rfd1111.dat",
                       std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto text = DecodeResultFile(content);
    if (!text)
    {
        std::fprintf(stderr, "web_upload_bench: no run document in the fixture\n");
        return 2;
    }
    nlohmann::json document = nlohmann::json::parse(*text);
    document["systemInfo"]["qrxVersion"] = "5.33";
    const std::string documentFile = (dataFolder / "upload-document.json").string();
    std::ofstream(documentFile, std::ios::binary) << document.dump();

    std::vector<Client> spawned;
    for (int c = 0; c < clients; ++c)
    {
        std::vector<std::string> arguments = {"web_upload_bench",
                                              "--client",
                                              std::to_string(service.Port()),
                                              service.Certificates().caCertificate.string(),
                                              documentFile,
                                              std::to_string(perClient),
                                              newSessions ? "none" : "session",
                                              std::to_string(1 + static_cast<long long>(c) * perClient)};
        spawned.push_back(Spawn(arguments));
    }
    for (Client& client : spawned)
    {
        char c = 0;
        while (read(client.output, &c, 1) == 1 && c != '\n')
        {
        }
    }
    rusage serviceBefore{};
    getrusage(RUSAGE_SELF, &serviceBefore);
    // Every client has started: all begin at once.
    for (Client& client : spawned)
    {
        const char go = 1;
        if (write(client.input, &go, 1) != 1) std::fprintf(stderr, "web_upload_bench: a client did not start\n");
        close(client.input);
    }
    std::vector<double> latencies, handshakes, answers;
    long long accepted = 0, failed = 0, start = 0, end = 0;
    double clientSeconds = 0; // the clients' processor time while they uploaded
    for (Client& client : spawned)
    {
        std::istringstream lines(ReadAll(client.output));
        long long first = 0, last = 0;
        double cpu = 0;
        if (!(lines >> first >> last >> cpu))
        {
            std::fprintf(stderr, "web_upload_bench: a client gave no figures\n");
            return 1;
        }
        start = start == 0 ? first : std::min(start, first);
        end = std::max(end, last);
        clientSeconds += cpu;
        double ms = 0, handshake = 0, answer = 0;
        int ok = 0;
        while (lines >> ms >> handshake >> answer >> ok)
        {
            latencies.push_back(ms);
            if (ok)
            {
                handshakes.push_back(handshake);
                answers.push_back(answer);
            }
            (ok ? accepted : failed)++;
        }
        int status = 0;
        waitpid(client.pid, &status, 0);
    }
    rusage serviceAfter{};
    getrusage(RUSAGE_SELF, &serviceAfter);
    service.Stop();
    const double seconds = static_cast<double>(end - start) / 1e9;
    const auto at = [](std::vector<double>& values, double q)
    {
        if (values.empty()) return 0.0;
        std::sort(values.begin(), values.end());
        return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
    };
    const long long stored = service.Store().RunCount() - before;
    const double uploads = static_cast<double>(std::max(1ll, accepted + failed));
    std::printf("clients %3d  uploads %5lld ok %5lld failed  p50 %7.2f ms  p99 %7.2f ms  %7.1f uploads/s  "
                "stored %lld (%s)  CPU per upload: service %.2f ms, clients %.2f ms  (%s sessions)\n",
                clients, accepted, failed, at(latencies, 0.5), at(latencies, 0.99),
                static_cast<double>(accepted) / seconds, stored,
                stored == accepted ? "= accepted" : "MISMATCH",
                (CpuSeconds(serviceAfter) - CpuSeconds(serviceBefore)) * 1e3 / uploads,
                clientSeconds * 1e3 / uploads, newSessions ? "new" : "kept");
    // Where an upload's time goes: the connection and its handshake, which both sides'
    // processors make, and the service's answer once the request is written.
    std::printf("             connect and handshake  p50 %7.2f ms  p99 %7.2f ms;  request to reply  p50 %7.2f ms  "
                "p99 %7.2f ms\n",
                at(handshakes, 0.5), at(handshakes, 0.99), at(answers, 0.5), at(answers, 0.99));
    return stored == accepted ? 0 : 1;
}
