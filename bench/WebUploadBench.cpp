// Upload throughput and latency against the web service on loopback: N clients, each
// its own thread, each making a bounded number of full-run uploads, every upload one
// TLS 1.2 connection as Tarvoset makes it (connect, handshake with verification,
// request, whole reply), uploading a real run's document. Prints p50/p99 latency,
// uploads per second, and checks that the stored runs equal the accepted uploads.
//
//     web_upload_bench <data folder> <clients> <uploads per client>
#include "Core/PayloadCodec.h"
#include "Core/ResultFile.h"
#include "StandIns/WebService/WebService.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <openssl/ssl.h>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

bool UploadOnce(unsigned short port, const std::string& caFile, const std::string& request)
{
    namespace ssl = boost::asio::ssl;
    boost::asio::io_context io;
    ssl::context tls(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.load_verify_file(caFile);
    ssl::stream<boost::asio::ip::tcp::socket> stream(io, tls);
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification("localhost"));
    // Tarvoset sets it on every connection.
    stream.lowest_layer().open(boost::asio::ip::tcp::v4());
    stream.lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true));
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    boost::system::error_code error;
    stream.lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    if (error) return false;
    stream.handshake(ssl::stream_base::client, error);
    if (error) return false;
    boost::asio::write(stream, boost::asio::buffer(request), error);
    if (error) return false;
    std::string reply;
    char chunk[8192];
    for (;;)
    {
        const std::size_t n = stream.read_some(boost::asio::buffer(chunk), error);
        reply.append(chunk, n);
        if (error) break;
    }
    return reply.rfind("HTTP/1.0 200 ", 0) == 0 && reply.find("/UserRun/") != std::string::npos;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: web_upload_bench <data folder> <clients> <uploads per client>\n");
        return 2;
    }
    const int clients = std::atoi(argv[2]);
    const int perClient = std::atoi(argv[3]);
    auto parsed = ParseServiceOptions({"--port", "0", "--data", argv[1]});
    WebService service(std::get<ServiceOptions>(parsed));
    service.Start();
    const long long before = service.Store().RunCount();

    // The document of a real fast run of the run engine (the web service's test
    // fixture), completed as Tarvoset completes a selective upload: the version added,
    // dumped with an indent of 4.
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
    const std::string body = "payload=" + EncodePayload(document.dump(4));
    const std::string request = "POST /apilog/fullbench/GCPostFullBenchmarks/blank HTTP/1.0\r\nHost: localhost\r\n"
                                "User-Agent: Tarvoset-GC-v3.05-localhost\r\nContent-Length: " +
                                std::to_string(body.size()) +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body;
    const std::string caFile = service.Certificates().caCertificate.string();

    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<long long> accepted{0}, failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back(
            [&]
            {
                std::vector<double> mine;
                for (int i = 0; i < perClient; ++i)
                {
                    const auto t0 = Clock::now();
                    const bool ok = UploadOnce(service.Port(), caFile, request);
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    (ok ? accepted : failed)++;
                }
                std::lock_guard lock(mutex);
                latencies.insert(latencies.end(), mine.begin(), mine.end());
            });
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    service.Stop();
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
    const long long stored = service.Store().RunCount() - before;
    std::printf("clients %3d  uploads %5lld ok %5lld failed  p50 %7.2f ms  p99 %7.2f ms  %7.1f uploads/s  "
                "stored %lld (%s)  body %zu bytes\n",
                clients, accepted.load(), failed.load(), at(0.5), at(0.99), accepted / seconds, stored,
                stored == accepted ? "= accepted" : "MISMATCH", body.size());
    return stored == accepted ? 0 : 1;
}
