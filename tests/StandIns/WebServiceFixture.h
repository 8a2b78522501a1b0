// What the web service's tests share: the requests they make of a service and how they
// read its answers, and what they upload: the run document of a real fast run of the run
// engine (`TarvosetRunEngine rfd1111` on a machine without SMBIOS or GPU: a CPU, the
// memory without "componentInfo", the software renderer, one drive), kept as the
// result file the engine wrote, and completed as Tarvoset completes it before an
// upload (Flow/ResultSubmission.h).
#pragma once

#include "Core/PayloadCodec.h"
#include "Core/ResultFile.h"
#include "Flow/ResultSubmission.h"
#include "StandIns/WebService/ResultPage.h"
#include "StandIns/WebService/WebService.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <vector>

// The options of a service on any free port with its data in `data`.
inline ServiceOptions OptionsFor(const std::filesystem::path& data)
{
    return std::get<ServiceOptions>(ParseServiceOptions({"--port", "0", "--data", data.string()}));
}

inline RequestHead Post(const std::string& target)
{
    RequestHead head;
    head.method = "POST";
    head.target = target;
    return head;
}

// The status Handle answers a request with, refusals included.
inline int StatusOf(WebService& service, const RequestHead& head, const std::string& body)
{
    try
    {
        return service.Handle(head, body).status;
    }
    catch (const HttpError& refused)
    {
        return refused.status;
    }
}

// Whether the service has ended the connection on this socket within `wait`: its end
// reads (the end of the stream, or a reset). For connections the service closes
// without sending anything.
inline bool SocketEnded(int fd, std::chrono::milliseconds wait)
{
    pollfd watched{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A whole request as Tarvoset sends it.
inline std::string PostRequest(const std::string& target, const std::string& body)
{
    return "POST " + target + " HTTP/1.0\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body;
}

// A message post; with `padding`, its body is that many bytes longer than its payload needs.
inline std::string MessagePost(std::size_t padding = 0)
{
    return PostRequest("/api/GCPostMsg/blank", "payload=" + EncodePayload(R"([{"MT":"GCLog","LM":"x"}])") +
                                                   (padding ? "&pad=" + std::string(padding, 'p') : ""));
}

// The decoded run document of fixtures/rawresults-rfd1111.dat.
inline std::string RealRunDocument()
{
    const auto path =
        std::filesystem::path(QRX_TEST_SOURCE_DIR) / "tests/StandIns/fixtures/rawresults-rfd1111.dat";
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto document = DecodeResultFile(text.str());
    if (!document) throw std::runtime_error("no run document in " + path.string());
    return *document;
}

// The body of a selective upload of that document ("payload=" + the encoded text):
// Tarvoset adds the program version; `change` may change the document further.
inline std::string RealUploadBody(const std::function<void(nlohmann::json&)>& change = {})
{
    const std::string text = RealRunDocument();
    const auto body = UploadBodyOf(std::vector<std::uint8_t>(text.begin(), text.end()),
                                   [&](nlohmann::json& document)
                                   {
                                       document["systemInfo"]["qrxVersion"] = "5.33";
                                       if (change) change(document);
                                   });
    if (!body) throw std::runtime_error("the run document does not parse");
    return *body;
}

// The real run with every bound of a run document reached (ResultPage.h), each text
// of characters the page writes as five (&amp;): the largest page a run that the
// service takes makes. Its payload is within the payload bound.
inline nlohmann::json LargestPageDocument()
{
    nlohmann::json document = nlohmann::json::parse(RealRunDocument());
    const auto text = [](std::size_t number, std::size_t bytes)
    {
        const std::string start = std::to_string(number);
        return start + std::string(bytes - start.size(), '&');
    };
    nlohmann::json system = nlohmann::json::object();
    for (std::size_t row = 0; row < MaxSystemRows; ++row)
        system[text(row, MaxNameBytes)] = text(row, MaxTextBytes);
    document["systemInfo"] = system;
    nlohmann::json components = nlohmann::json::array();
    for (std::size_t part = 0; part < MaxRunComponents; ++part)
    {
        nlohmann::json scores = nlohmann::json::object();
        for (std::size_t score = 0; score < MaxRunScores / MaxRunComponents; ++score)
            scores[text(score, MaxNameBytes)] = "123456.7";
        components.push_back({{"componentInfo",
                               {{"familyGroup", text(part, MaxNameBytes)}, {"phyModel", text(part, MaxTextBytes)}}},
                              {"benchmarks", scores}});
    }
    document["components"] = components;
    return document;
}

// The scores of the real run, one of each component, as the page and the run record
// must show them.
struct RealScore
{
    const char* type;   // the run record's component type
    const char* family; // the family the scores are kept under
    const char* label;
    double value;
};
inline constexpr RealScore RealScores[] = {
    {"CPU", "Processor", "1CoreIntCPUBench", 43.4},
    {"RAM", "Memory Kit", "1CoreReadRAMBench", 8.9},
    {"GPU", "Graphics Card", "dx09Plane", 117.2},
    {"SSD", "Drive", "sequentialWrite", 764.8},
};
