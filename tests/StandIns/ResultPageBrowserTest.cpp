// The result page as a person sees it: headless Chromium loads the page of a real
// run's upload over HTTPS, trusting the service's CA through an NSS database of its own (never by
// switching checks off). The screenshot lands in build/<preset>/screenshots/.
#include "Core/PayloadCodec.h"
#include "StandIns/WebService/WebService.h"
#include "tests/StandIns/WebServiceFixture.h"
#include "tests/TempFolder.h"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace
{
// Runs a program with an argument vector and the given environment; its standard
// output, and its exit code.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment)
{
    int pipes[2];
    if (::pipe(pipes) != 0) return {-1, ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipes[0]);
    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipes[1]);
    std::string out;
    std::array<char, 4096> chunk{};
    ssize_t n = 0;
    while (started == 0 && (n = ::read(pipes[0], chunk.data(), chunk.size())) > 0)
        out.append(chunk.data(), static_cast<std::size_t>(n));
    ::close(pipes[0]);
    if (started != 0) return {-1, ""};
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}
} // namespace

TEST(ResultPageBrowserTest, ChromiumShowsEveryComponentsScoresAndMarkupAsText)
{
    if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/certutil"))
        GTEST_SKIP() << "chromium or certutil not installed";
    TempFolder folder("qrx-browser-");
    const auto data = folder.Path() / "service";
    auto parsed = ParseServiceOptions({"--port", "0", "--data", data.string()});
    WebService service(std::get<ServiceOptions>(parsed));
    service.Start();

    // A real run's upload, after an earlier one whose GPU scored higher, so the bars
    // have something to stand against; and one whose names hold markup.
    const auto upload = [&](const std::function<void(nlohmann::json&)>& change)
    {
        RequestHead head;
        head.method = "POST";
        head.target = "/apilog/fullbench/GCPostFullBenchmarks/blank";
        const std::string reply = service.Handle(head, RealUploadBody(change)).body;
        return reply.substr(0, reply.find('\n'));
    };
    upload([](nlohmann::json& document) { document["components"][2]["benchmarks"]["dx09Plane"] = "240"; });
    const std::string address = upload({});
    ASSERT_EQ(address.rfind("https://localhost:", 0), 0u) << address;
    const std::string evil = upload(
        [](nlohmann::json& document)
        {
            document["components"][2]["componentInfo"]["phyModel"] = "<b>Evil</b> GPU";
            document["systemInfo"]["osName"] = "<script>alert(1)</script>";
        });

    // The CA goes into an NSS database in a home folder of the test's own.
    const auto home = folder.Path() / "home";
    const auto nss = home / ".pki" / "nssdb";
    std::filesystem::create_directories(nss);
    const std::string database = "sql:" + nss.string();
    ASSERT_EQ(RunProgram({"/usr/bin/certutil", "-N", "-d", database, "--empty-password"}, {}).first, 0);
    ASSERT_EQ(RunProgram({"/usr/bin/certutil", "-A", "-d", database, "-n", "QRX web service", "-t", "C,,", "-i",
                          service.Certificates().caCertificate.string()},
                         {})
                  .first,
              0);

    std::vector<std::string> environment{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    const std::vector<std::string> common{"/usr/bin/chromium", "--headless=new", "--no-sandbox",
                                          "--user-data-dir=" + (folder.Path() / "profile").string(),
                                          "--window-size=1280,900"};
    const auto dom = [&](const std::string& page)
    {
        std::vector<std::string> dump = common;
        dump.insert(dump.end(), {"--dump-dom", page});
        return RunProgram(dump, environment);
    };
    const auto [code, text] = dom(address);
    ASSERT_EQ(code, 0);
    // Every component by its name (the memory, without one, by its family), each with
    // its scores.
    for (const char* name : {"Intel(R) Xeon(R) Processor", "Memory Kit", "llvmpipe (LLVM 15.0.6, 256 bits)",
                             "Virtio 1.0 block device"})
        EXPECT_NE(text.find("<h2>" + std::string(name) + "</h2>"), std::string::npos)
            << name << text.substr(0, 3000);
    for (const RealScore& score : RealScores)
        EXPECT_NE(text.find(std::string("<td>") + score.label + "</td>"), std::string::npos) << score.label;
    EXPECT_EQ(text.find("No scores."), std::string::npos);
    EXPECT_NE(text.find("Debian GNU/Linux 12"), std::string::npos);
    // The bar of the 117.2 fps run against the best of 240.
    EXPECT_NE(text.find("width:48.8%"), std::string::npos);

    const auto [evilCode, evilText] = dom(evil);
    ASSERT_EQ(evilCode, 0);
    EXPECT_NE(evilText.find("&lt;b&gt;Evil&lt;/b&gt; GPU"), std::string::npos) << evilText.substr(0, 2000);
    EXPECT_EQ(evilText.find("<b>Evil"), std::string::npos);
    EXPECT_NE(evilText.find("&lt;script&gt;"), std::string::npos);

    const auto shots = std::filesystem::path(QRX_TEST_BIN_DIR).parent_path() / "screenshots";
    std::filesystem::create_directories(shots);
    const auto png = shots / "web-result-page.png";
    std::filesystem::remove(png);
    // Tall enough for the whole page: the system and all four components.
    std::vector<std::string> shot = common;
    shot.back() = "--window-size=1280,1800";
    shot.insert(shot.end(), {"--screenshot=" + png.string(), address});
    EXPECT_EQ(RunProgram(shot, environment).first, 0);
    ASSERT_TRUE(std::filesystem::exists(png));
    EXPECT_GT(std::filesystem::file_size(png), 10000u);
    service.Stop();
}
