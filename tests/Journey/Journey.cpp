/*
 * Runs a desktop program from its first screen to its exit on a virtual screen, as a person would:
 * it finds words in screen captures, clicks on them and takes the program's log lines as proof of
 * the effect. Start sets up the program's copy, a web service, the screen and a watcher thread,
 * which copies new log lines, engine lines and CPU times into lists shared under m_mutex. The
 * steps then follow the program's own order, most of them searching the log from m_mark, the index
 * an earlier step left. A wait that runs out ends in Fail, which throws with the last log lines
 * and the screen's text. The destructor ends whatever still runs.
 */
#include "tests/Journey/Journey.h"

#include "tests/Journey/Processes.h"
#include "tests/TempFolder.h"

#include <algorithm>
#include <csignal>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
// A file that is missing or cannot be opened reads as an empty string, with no error. The polling
// callers count on this: they ask again until the text they need is there.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteText(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                           fs::perms::owner_write)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is written and closed at the end of this statement.
    // The scripts made here are run later, and Linux refuses to execute a file that is still open
    // for writing.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

// Whole lines appended to a file since `offset`; a trailing piece without its line end
// waits for the next call. A file that shrank was made anew: read from its start.
std::vector<std::string> NewLines(const fs::path& path, std::uintmax_t& offset, std::string& partial)
{
    std::vector<std::string> lines;
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    // No file yet means no lines, and the offset stays as it is, so watching may begin before the
    // writer has made the file.
    if (error) return lines;
    if (size < offset)
    {
        offset = 0;
        partial.clear();
    }
    if (size == offset) return lines;
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string chunk(static_cast<std::size_t>(size - offset), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The file may have been cut since its size was taken. Only the bytes really read move the
    // offset, so it stays in step with what was added to `partial`.
    chunk.resize(static_cast<std::size_t>(in.gcount()));
    offset += chunk.size();
    partial += chunk;
    std::size_t from = 0;
    // With "ab" left over and "c\nde" newly read, `partial` is "abc\nde": the line "abc" comes
    // out, `from` becomes 4, and "de" stays for the next call.
    for (std::size_t end; (end = partial.find('\n', from)) != std::string::npos; from = end + 1)
    {
        std::string line = partial.substr(from, end - from);
        // One carriage return is dropped, so that files with either kind of line end give the same
        // text.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    partial.erase(0, from);
    return lines;
}

// utime + stime of a process (every thread), in seconds; negative when unreadable.
double ProcessCpuSeconds(pid_t pid)
{
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    // The program's name stands in brackets and may itself hold spaces or brackets, so the fields
    // are counted from the last closing bracket. No bracket at all means the process is gone or
    // its file unreadable.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1.0;
    // Skipping the bracket and the space after it makes the state the first field read, which is
    // why the count below starts at 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number)
    {
        if (number == 14) utime = std::stoull(field);
        if (number == 15) stime = std::stoull(field);
    }
    // The kernel counts in clock ticks. At 100 ticks a second, a utime of 250 and an stime of 50
    // give 3.0 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// How long a person waits for the program to react to a click or to show a screen,
// and for a phase of the run; frames on the software renderer can take long.
constexpr double ReactionLimit = 300.0;
constexpr double PhaseLimit = 900.0;

} // namespace

// Lists what a component's details window has to show: each column's name and, for a number, its
// value. Numbers go through float, so 123.456789 is expected as "123.45679", the shortest text
// that reads back as the same float. A value that is no number adds its name only, and a component
// without columns gives an empty list.
std::vector<std::string> DetailsTexts(const nlohmann::json& component)
{
    std::vector<std::string> texts;
    for (const auto& column : component.value("ucbenchcols", nlohmann::json::array()))
        for (const auto& [name, value] : column.items())
        {
            texts.push_back(name);
            if (value.is_number()) texts.push_back(fmt::format("{}", value.get<float>()));
        }
    return texts;
}

// One reading has to hold the whole text, but it may be a different reading for each text: what
// OCR misses in one capture it may catch in another. With no readings the answer is false.
bool AnyShowsLoosely(const std::vector<ScreenWords>& readings, const std::string& text)
{
    return std::any_of(readings.begin(), readings.end(),
                       [&](const ScreenWords& words) { return words.ShowsLoosely(text); });
}

namespace
{
// Makes a file name of a step's name: "run engine: engine CPU" becomes "run-engine--engine-cpu",
// with one dash for each character that is no letter or digit.
std::string Slug(const std::string& name)
{
    std::string out;
    for (const char c : name)
        out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-');
    return out;
}
} // namespace

Journey::Journey(JourneyOptions options) : m_options(std::move(options)), m_origin(std::chrono::steady_clock::now())
{
    // Processes the program leaves behind (its engine, when it ends first) come back
    // to us rather than to init, so that the journey can end them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (m_options.programs.empty()) throw std::invalid_argument("the journey needs the programs' folder");
    if (m_options.work.empty())
    {
        // The journey owns this folder through m_temporary, so it has to outlive the processes
        // that the destructor's body stops; members are destroyed only after that body.
        m_temporary = std::make_unique<TempFolder>("qrx-journey-");
        m_work = m_temporary->Path();
    }
    else
    {
        // Made absolute because paths below it are written into scripts and settings that other
        // processes use, whatever folder they run in.
        m_work = fs::absolute(m_options.work);
        fs::create_directories(m_work);
    }
    m_programFolder = m_work / "program";
    m_serviceData = m_work / "service";
    m_engineProgress = m_work / "engine-progress.txt";
    m_browserLog = m_work / "browser-addresses.txt";
    m_home = m_work / "home";
}

// The order matters. The watcher goes first, as it uses this object's members; the program goes
// before the screen it draws on; leftovers are killed last, once the program that started them has
// ended and they have become children of this process.
Journey::~Journey()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    if (m_watcher.joinable()) m_watcher.join();
    // An exit code of -2 means that no end has been seen yet. With any other value the program is
    // known to be over, and its pid must not be used for a stop any more.
    if (m_program > 0 && m_programExit == -2) StopProcess(m_program, 20s);
    if (m_service > 0) StopProcess(m_service, 10s);
    m_screen.reset();
    // Whatever the program left running (an engine, a benchmark) came back to us.
    for (const pid_t left : Descendants(::getpid()))
        ::kill(left, SIGKILL);
    // Zero means that children are left but none has ended yet, so the loop sleeps. 250 rounds of
    // 20 ms bound the wait to about five seconds. Asking for any child also collects children that
    // the calling process started outside the journey.
    for (int i = 0; i < 250; ++i)
    {
        const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
        if (reaped < 0) break; // none left
        if (reaped == 0) std::this_thread::sleep_for(20ms);
    }
}

// Seconds since the journey was constructed, on a clock that does not jump. Log lines, engine
// lines, CPU samples and time limits share this scale, so they can be compared with each other.
double Journey::Now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_origin).count();
}

// Hands out a copy made under the lock, because the watcher may append, and so move the vector's
// storage, while the caller is still reading. The two getters below do the same.
std::vector<SeenLine> Journey::LogLines() const
{
    std::lock_guard lock(m_mutex);
    return m_log;
}

std::vector<SeenLine> Journey::EngineLines() const
{
    std::lock_guard lock(m_mutex);
    return m_engine;
}

// Each sample holds the CPU time used since the program began, not a load. Load comes from two
// samples: 4.0 s at time 10.0 and 5.0 s at time 10.5 mean 1.0 / 0.5, or two cores busy.
std::vector<CpuSample> Journey::CpuSamples() const
{
    std::lock_guard lock(m_mutex);
    return m_cpu;
}

// The index the next line will get. Taken before an input, it keeps FindLog from accepting older
// lines. A line that the program wrote earlier but the watcher has not read yet still lands after
// the mark.
std::size_t Journey::LogMark() const
{
    std::lock_guard lock(m_mutex);
    return m_log.size();
}

void Journey::Begin(const std::string& step)
{
    // Kept for Fail, which names the step in its message and in its screenshot's file name.
    m_step = step;
    if (m_options.progress) m_options.progress(fmt::format("{:7.1f} s  {}", Now(), step));
}

void Journey::Done()
{
    if (m_options.progress) m_options.progress(fmt::format("{:7.1f} s  {}: done", Now(), m_step));
}

// Does not return: it ends in a throw, and callers go on as if the failed case were excluded. It
// takes m_mutex through LogLines, so it has to be called with that lock released.
void Journey::Fail(const std::string& message)
{
    std::string text = message;
    const auto lines = LogLines();
    text += "\n--- the last lines of User/Tarvoset.log:";
    // The size is compared before subtracting because it is unsigned: 40 lines start at index 15,
    // while 10 lines start at 0 instead of wrapping round.
    for (std::size_t i = lines.size() > 25 ? lines.size() - 25 : 0; i < lines.size(); ++i)
        text += "\n" + lines[i].text;
    // A failure may come before there is a screen, for example when the service does not start;
    // then the message carries the log lines alone.
    if (m_screen && m_screen->Ready())
    {
        const ScreenImage image = Capture();
        ShotOf(image, "failed-" + Slug(m_step));
        text += "\n--- the screen reads: " + Read(image).Text();
    }
    throw JourneyFailure(m_step, "journey step \"" + m_step + "\": " + text);
}

// The waiting loops call this on each round, so that a program that ended is reported at once with
// its exit code instead of after the whole limit. It does nothing before the program is started or
// after its end was noted.
void Journey::CheckProgramRuns()
{
    if (m_program <= 0 || m_programExit != -2) return;
    int code = 0;
    if (HasEnded(m_program, &code))
    {
        // Stored before Fail throws, so that the destructor does not try to stop a program that is
        // already over.
        m_programExit = code;
        Fail(fmt::format("Tarvoset ended (exit code {}); its output is in {}", code,
                         (m_work / "tarvoset.out").string()));
    }
}

// ---------------------------------------------------------------------------------
// Setting up

void Journey::MakeProgramFolder()
{
    const fs::path& from = m_options.programs;
    if (!fs::exists(from / "Tarvoset")) Fail("no Tarvoset in " + from.string() + " (build it first)");
    // An earlier copy goes together with its User folder; otherwise a work folder used twice would
    // offer the watcher the log lines of the run before.
    fs::remove_all(m_programFolder);
    fs::create_directories(m_programFolder / "User");
    // Copies, not links: the program and the engine find their folders through their
    // own file's path, and the engine writes its result file there.
    fs::copy_file(from / "Tarvoset", m_programFolder / "Tarvoset");
    fs::copy(from / "App", m_programFolder / "App", fs::copy_options::recursive);
    // Without the result file a run of the user's own may have left: the folder as built.
    fs::remove(m_programFolder / "App" / "RunEngine" / "rawresults.dat");
    // Media is linked by its absolute path, since a relative target would be looked up from the
    // link's own folder.
    fs::create_directory_symlink(fs::absolute(from / "Media"), m_programFolder / "Media");

    const fs::path engine = m_programFolder / "App" / "RunEngine";
    // The real engine moves aside so that the script below can take its name: the program starts
    // the script without knowing it.
    fs::rename(engine / "TarvosetRunEngine", engine / "TarvosetRunEngine.real");
    // The script passes its first word on to the real engine. In fast mode "start1234" becomes
    // "rfd1234", and other words stay as they are. Through tee the output still reaches the
    // program, while a copy is appended to the file that the watcher reads. With pipefail a
    // failing engine's exit code is passed on; otherwise tee's success would hide it.
    WriteText(engine / "TarvosetRunEngine",
              std::string("#!/bin/bash\n"
                          "# The journey's run engine: the real one beside it") +
                  (m_options.fastEngine ? ", in its fast mode (\"rfd\" and the\n"
                                          "# four digits that followed \"start\")"
                                        : "") +
                  ", its progress lines also copied to a file.\n"
                  "set -o pipefail\n"
                  "word=$1\n" +
                  (m_options.fastEngine ? "[[ $word == start???? ]] && word=rfd${word#start}\n" : "") +
                  "\"$(dirname \"$0\")/TarvosetRunEngine.real\" \"$word\" | tee -a '" + m_engineProgress.string() +
                  "'\n",
              fs::perms::owner_all);
}

// Port 0 lets the system choose a free port, so journeys can run side by side. The chosen port and
// the CA file are known only from the service's own output, which is read again every 50 ms until
// both are there.
void Journey::StartService()
{
    const fs::path log = m_work / "service.log";
    SpawnOptions options;
    options.arguments = {(m_options.programs / "WebService" / "QRXWebService").string(), "--port", "0", "--data",
                         m_serviceData.string()};
    options.output = log;
    m_service = Spawn(options);
    if (m_service <= 0) Fail("the web service could not be started: " + options.arguments[0]);
    const std::regex listening(R"(listening on https://[^:]+:(\d+)/)");
    const std::regex ca(R"(CA file (\S+))");
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(Limit(60));
    while (std::chrono::steady_clock::now() < end)
    {
        // The matches below point into this string, so it has to stay alive and unchanged until
        // the port and the file name are taken from them.
        const std::string text = ReadText(log);
        std::smatch port, file;
        // Both are needed before the program can be set up. With only one of them written so far,
        // the loop reads the log again.
        if (std::regex_search(text, port, listening) && std::regex_search(text, file, ca))
        {
            m_port = static_cast<unsigned short>(std::stoi(port[1]));
            m_caFile = file[1].str();
            return;
        }
        int code = 0;
        if (HasEnded(m_service, &code))
        {
            // Forgets the pid, so that the destructor does not stop a service that has already
            // ended.
            m_service = -1;
            Fail(fmt::format("the web service ended at once (code {}): {}", code, text));
        }
        std::this_thread::sleep_for(50ms);
    }
    Fail("the web service did not say where it listens: " + ReadText(log));
}

void Journey::StartProgram()
{
    // Needs the port and the CA file from StartService and has to be on disk before the program is
    // spawned.
    WriteText(m_programFolder / "User" / "settings.ini",
              fmt::format("[web]\r\nhost=localhost\r\nport={}\r\ncafile={}\r\n", m_port, m_caFile.string()));

    // The user's desktop: its default browser for https addresses is ours.
    const fs::path browser = m_work / "browser";
    // Appends the address it is given to a file, one line for each call. ResultPage takes a file
    // that is no longer empty as the sign that its click worked.
    WriteText(browser, "#!/bin/sh\n# The journey's browser: keeps the address it is asked to open.\nprintf '%s\\n' \"$1\" >> '" +
                           m_browserLog.string() + "'\n",
              fs::perms::owner_all);
    // The desktop fills in %u with the address to open, which reaches the script as its first
    // argument.
    WriteText(m_home / ".local/share/applications/qrx-journey-browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Journey browser\nExec=" + browser.string() +
                  " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n");
    // Found through the XDG_CONFIG_HOME set below; the two have to name the same folder, or the
    // user's real browser could be chosen.
    WriteText(m_home / ".config/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/https=qrx-journey-browser.desktop\n"
              "x-scheme-handler/http=qrx-journey-browser.desktop\ntext/html=qrx-journey-browser.desktop\n");
    const fs::path runtime = m_work / "run";
    fs::create_directories(runtime);
    // The runtime folder has to belong to its user alone; libraries that use it may complain about
    // or refuse wider rights.
    fs::permissions(runtime, fs::perms::owner_all);

    SpawnOptions options;
    options.arguments = {(m_programFolder / "Tarvoset").string()};
    options.folder = m_programFolder;
    options.output = m_work / "tarvoset.out";
    // The caller's desktop variables are taken out first, and those the program needs are added
    // again with the journey's values. WAYLAND_DISPLAY stays out, so that the window goes to the
    // virtual screen and not to the desktop of whoever runs the test.
    options.environment =
        EnvironmentWithout({"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                            "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "BROWSER",
                            "SDL_VIDEODRIVER", "LIBGL_ALWAYS_SOFTWARE", "GALLIUM_DRIVER", "LD_PRELOAD"});
    options.environment.push_back("DISPLAY=" + m_screen->Display());
    options.environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    options.environment.push_back("HOME=" + m_home.string());
    options.environment.push_back("XDG_CONFIG_HOME=" + (m_home / ".config").string());
    options.environment.push_back("XDG_DATA_HOME=" + (m_home / ".local/share").string());
    // Mesa's software renderer, whatever the machine has.
    options.environment.push_back("LIBGL_ALWAYS_SOFTWARE=1");
    options.environment.push_back("GALLIUM_DRIVER=llvmpipe");
    for (const std::string& entry : m_options.environment)
        options.environment.push_back(entry);
    m_program = Spawn(options);
    if (m_program <= 0) Fail("Tarvoset could not be started from " + options.arguments[0]);
    // From here on the program counts as running, and CheckProgramRuns and the destructor act on
    // its pid.
    m_programExit = -2;
}

// Runs on its own thread until m_stop is set. Files are read outside the lock and the lists
// extended inside it, so the steps do not wait for the disk. A line carries the time it was
// noticed, which can be one round of 20 ms or more after it was written.
void Journey::Watch()
{
    const fs::path log = m_programFolder / "User" / "Tarvoset.log";
    std::uintmax_t logOffset = 0, engineOffset = 0;
    std::string logPartial, enginePartial;
    double nextSample = 0.0;
    for (;;)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stop) return;
        }
        const auto logLines = NewLines(log, logOffset, logPartial);
        const auto engineLines = NewLines(m_engineProgress, engineOffset, enginePartial);
        const double now = Now();
        // Stays negative when no sample is due or the process cannot be read any more; such a
        // round adds nothing to m_cpu.
        double cpu = -1.0;
        if (now >= nextSample && m_program > 0)
        {
            cpu = ProcessCpuSeconds(m_program);
            // At most one sample every 0.1 s, though lines are looked for in each round.
            nextSample = now + 0.1;
        }
        {
            std::lock_guard lock(m_mutex);
            for (const auto& line : logLines)
                m_log.push_back({now, line});
            for (const auto& line : engineLines)
                m_engine.push_back({now, line});
            if (cpu >= 0.0) m_cpu.push_back({now, cpu});
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Each part needs the one before: the program's settings need the service's port and CA file, and
// its environment needs the screen's display name.
void Journey::Start()
{
    Begin("start");
    fs::create_directories(m_work);
    MakeProgramFolder();
    StartService();
    m_screen = std::make_unique<VirtualScreen>(m_options.width, m_options.height, m_work / "xvfb.log");
    if (!m_screen->Ready()) Fail(m_screen->Failure());
    ParkPointer();
    StartProgram();
    // Started only after StartProgram, because the watcher reads m_program without the lock.
    // WaitForLog sees nothing without this thread, so it has to run before the wait below.
    m_watcher = std::thread([this] { Watch(); });
    WaitForLog("D: OnDeviceRestored", 0, Limit(ReactionLimit));
    Done();
}

// ---------------------------------------------------------------------------------
// Waiting and looking

std::optional<Journey::Found> Journey::FindLog(const std::string& text, std::size_t from) const
{
    std::lock_guard lock(m_mutex);
    // The search includes `from` itself and returns the index of the match, which can serve as the
    // next mark. A `from` beyond the last line finds nothing yet.
    for (std::size_t i = from; i < m_log.size(); ++i)
        if (m_log[i].text.find(text) != std::string::npos) return Found{i, m_log[i]};
    return std::nullopt;
}

Journey::Found Journey::WaitForLog(const std::string& text, std::size_t from, double limit)
{
    const double end = Now() + limit;
    for (;;)
    {
        // Looks for the line before asking whether the program still runs, so a line already
        // collected counts even if the program has ended since.
        if (auto found = FindLog(text, from)) return *found;
        CheckProgramRuns();
        if (Now() > end) Fail(fmt::format("waited {:.0f} s for the log line \"{}\"", limit, text));
        std::this_thread::sleep_for(50ms);
    }
}

Journey::Found Journey::WaitForEngine(const std::string& text, double limit)
{
    const double end = Now() + limit;
    for (;;)
    {
        {
            // The lock is held for this inner block only: CheckProgramRuns and Fail below may need
            // it themselves.
            std::lock_guard lock(m_mutex);
            // Searches from the first engine line each time, with no mark. A phase that began and
            // ended while another step was busy is therefore still found.
            for (std::size_t i = 0; i < m_engine.size(); ++i)
                if (m_engine[i].text.find(text) != std::string::npos) return Found{i, m_engine[i]};
        }
        CheckProgramRuns();
        if (Now() > end)
            Fail(fmt::format("waited {:.0f} s for the run engine's line \"{}\" (its lines: {})", limit, text,
                             ReadText(m_engineProgress)));
        std::this_thread::sleep_for(50ms);
    }
}

ScreenImage Journey::Capture() const
{
    return m_screen->Capture();
}

// The attempt number picks the way the text is set off from its background: 0, 1 and 2 give Local,
// Brightness and Whiteness, and 3 starts over. Callers that count their attempts up try each way
// in turn.
ScreenWords Journey::Read(const ScreenImage& image, const ScreenRect& area, int attempt) const
{
    constexpr TextContrast Ways[] = {TextContrast::Local, TextContrast::Brightness, TextContrast::Whiteness};
    return ReadScreenText(image, area, m_work, Ways[attempt % 3]);
}

// Adds readings until `enough` accepts them or there are nine in all. Counting starts at the
// number already there, so one earlier reading means going on with attempt 1. Running out is no
// failure here: the caller gets what was read and judges it.
void Journey::ReadAgainUntil(std::vector<ScreenWords>& readings, const ScreenRect& area,
                             const std::function<bool(const std::vector<ScreenWords>&)>& enough) const
{
    // A window drawn translucent over the moving scene reads a little differently in each
    // capture and each way.
    for (int attempt = static_cast<int>(readings.size()); attempt < 9 && !enough(readings); ++attempt)
        readings.push_back(Read(Capture(), area, attempt));
}

void Journey::ParkPointer()
{
    // Out of the way of every window: the bottom right corner.
    m_screen->MoveTo(m_screen->Width() - 2, m_screen->Height() - 2);
}

// Each round takes a new capture and the next way of reading, so a phrase missed once may be found
// a moment later. Of several matches the one with the least height is returned, which need not be
// the first on the screen.
ScreenRect Journey::WaitForText(const std::string& phrase, double limit, const ScreenRect& area)
{
    const double end = Now() + limit;
    ScreenWords words;
    for (int attempt = 0;; ++attempt)
    {
        CheckProgramRuns();
        words = Read(Capture(), area, attempt);
        const auto all = words.FindAll(phrase);
        if (!all.empty())
            return *std::min_element(all.begin(), all.end(),
                                     [](const ScreenRect& a, const ScreenRect& b) { return a.height < b.height; });
        // A failure of the reading itself is reported at once, instead of waiting for a text that
        // could not be read anyway.
        if (!words.failure.empty()) Fail("the screen could not be read: " + words.failure);
        if (Now() > end) Fail(fmt::format("waited {:.0f} s for \"{}\" on the screen", limit, phrase));
        std::this_thread::sleep_for(200ms);
    }
}

// True means that the effect came, false that the input counts as lost and may be repeated;
// running past `end` fails the step. `done` is asked many times, so it must be a question without
// side effects that matter when repeated.
bool Journey::WaitForEffect(const std::function<bool()>& done, double end, double retry, const std::string& action)
{
    // An input takes a few frames to act, and a frame may take long: it counts as lost
    // only when the screen has been drawn again many times since.
    const double acted = Now();
    ScreenImage last = Capture();
    int drawn = 0;
    for (;;)
    {
        if (done()) return true;
        CheckProgramRuns();
        if (Now() > end) Fail(action + ", and nothing came of it");
        std::this_thread::sleep_for(250ms);
        ScreenImage now = Capture();
        // Any difference from the last distinct capture counts as a new frame. On a screen that
        // does not change the count stands still, and only `end` stops the waiting.
        if (ChangedShare(last, now, {0, 0, now.width, now.height}, 0) > 0.0)
        {
            ++drawn;
            last = std::move(now);
        }
        // Both conditions have to hold: on a fast screen the retry time decides, on a slow one the
        // ten new frames. Captures are 250 ms apart, so ten frames take at least 2.5 s. The last
        // question catches an effect that came during the capture.
        if (drawn >= 10 && Now() - acted >= Limit(retry)) return done();
    }
}

// Clicks the phrase until `done` holds. It should ask for something that lasts, such as a log line
// after a mark, since a short-lived sign could pass between two looks.
void Journey::ClickText(const std::string& phrase, const std::function<bool()>& done, double limit,
                        const ScreenRect& area, double retry)
{
    // One end for finding the text and for all the clicks together, so repeated clicks do not
    // lengthen the limit.
    const double end = Now() + limit;
    ParkPointer();
    ScreenRect box = WaitForText(phrase, std::max(end - Now(), 1.0), area);
    for (;;)
    {
        m_screen->Click(box.CentreX(), box.CentreY());
        if (WaitForEffect(done, end, retry, "clicked \"" + phrase + "\"")) return;
        // Still there: the click was lost; a person clicks again.
        ParkPointer();
        const ScreenWords words = Read(Capture(), area);
        // Reading the screen takes time in which the effect may have come; without this question
        // the phrase could be clicked once more after it had worked.
        if (done()) return;
        const auto still = words.FindAll(phrase);
        if (still.empty()) continue; // it went; the change is on its way
        box = *std::min_element(still.begin(), still.end(),
                                [](const ScreenRect& a, const ScreenRect& b) { return a.height < b.height; });
        if (m_options.progress) m_options.progress(fmt::format("{:7.1f} s  clicking \"{}\" again", Now(), phrase));
    }
}

// Works by colour alone, from a point just above and left of the menu label. For a label at (50,
// 40) it starts at (48, 38). If the menu's colour ends at row 30, row 29 is the title bar's
// bottom; if the bar reaches up to row 10, its height of 19 passes and the cross is sought at its
// right end. Whatever does not fit gives no result, and the caller tries another label or capture.
std::optional<ScreenRect> Journey::CloseButtonAbove(const ScreenImage& image, const ScreenRect& menuLabel) const
{
    // The window's title bar is the band of one colour right above its menu bar; its
    // close button is the light cross at the bar's right end.
    const auto same = [](const std::uint8_t* a, const std::uint8_t* b, int tolerance)
    { return std::abs(a[0] - b[0]) <= tolerance && std::abs(a[1] - b[1]) <= tolerance && std::abs(a[2] - b[2]) <= tolerance; };
    const int x = std::max(menuLabel.x - 2, 0);
    int y = menuLabel.y - 2;
    const std::uint8_t* menu = image.At(x, y);
    while (y > 0 && same(image.At(x, y), menu, 6))
        --y;
    const int titleBottom = y;
    const std::uint8_t* title = image.At(x, titleBottom);
    // Compared with the colour of the bottom row, not with the row before, so that a slow change
    // of colour cannot carry the walk beyond the bar.
    while (y > 0 && same(image.At(x, y - 1), title, 6))
        --y;
    const int titleTop = y;
    if (titleBottom - titleTop < 8) return std::nullopt;
    // Along the bar's top row (above the cross) to where the bar ends.
    int right = x;
    while (right + 1 < image.width && same(image.At(right + 1, titleTop + 1), title, 10))
        ++right;
    // Starts as an empty box turned inside out, so that the first light pixel sets all four sides.
    ScreenRect cross{right, titleBottom, 0, 0};
    int x1 = -1, y1 = -1, count = 0;
    for (int yy = titleTop; yy <= titleBottom; ++yy)
        for (int xx = std::max(right - 30, x); xx <= right; ++xx)
        {
            const std::uint8_t* p = image.At(xx, yy);
            // All three channels have to be at least 128: a pixel of (200, 200, 200) counts, a
            // blue one of (60, 120, 220) does not.
            if (std::min({p[0], p[1], p[2]}) < 128) continue;
            ++count;
            cross.x = std::min(cross.x, xx);
            cross.y = std::min(cross.y, yy);
            x1 = std::max(x1, xx);
            y1 = std::max(y1, yy);
        }
    if (count < 5) return std::nullopt;
    cross.width = x1 - cross.x + 1;
    cross.height = y1 - cross.y + 1;
    // A box outside 4 to 20 pixels either way is taken for something other than the cross, such as
    // a light border or a piece of text.
    if (cross.width < 4 || cross.width > 20 || cross.height < 4 || cross.height > 20) return std::nullopt;
    return cross;
}

void Journey::ShotOf(const ScreenImage& image, const std::string& name)
{
    if (m_options.screenshots.empty()) return;
    // The number keeps the pictures in the order of the run: the third shot, named "cubes game",
    // becomes "03-cubes-game.png". ResultPage draws on the same counter.
    const fs::path path = m_options.screenshots / fmt::format("{:02d}-{}.png", ++m_shotNumber, Slug(name));
    if (WritePng(image, path)) m_shots.push_back(path);
}

void Journey::Shot(const std::string& name)
{
    ShotOf(Capture(), name);
}

// ---------------------------------------------------------------------------------
// The steps

void Journey::Welcome()
{
    Begin("welcome");
    WaitForLog("SessionState CheckVersion -> Welcome", 0, Limit(ReactionLimit));
    ParkPointer();
    WaitForText("Launch PreBench", Limit(ReactionLimit));
    Shot("welcome");
    // Taken right before the click, so that only a state change after it can count. The next step
    // searches from this same mark.
    m_mark = LogMark();
    ClickText("Launch PreBench", [&] { return FindLog("SessionState Welcome -> RunningPrebench", m_mark).has_value(); },
              Limit(ReactionLimit));
    Done();
}

void Journey::PreBench()
{
    Begin("PreBench");
    WaitForLog("SessionState RunningPrebench -> ShowPrebenchRes", m_mark, Limit(ReactionLimit));
    ParkPointer();
    WaitForText("Retry", Limit(ReactionLimit));
    WaitForText("Benchmarks", Limit(ReactionLimit));
    Shot("prebench");
    m_mark = LogMark();
    ClickText("Benchmarks", [&] { return FindLog("SessionState ShowPrebenchRes -> SelectBenchmarks", m_mark).has_value(); },
              Limit(ReactionLimit));
    Done();
}

void Journey::Selection()
{
    Begin("benchmark selection");
    // PreBench's click has already seen this line and left m_mark in place, so it is normally
    // found at once; the wait states what this step depends on.
    WaitForLog("SessionState ShowPrebenchRes -> SelectBenchmarks", m_mark, Limit(ReactionLimit));
    ParkPointer();
    WaitForText("Launch benchmarks", Limit(ReactionLimit));
    Shot("selection");
    m_mark = LogMark();
    ClickText("Launch benchmarks", [&] { return FindLog("SessionState SelectBenchmarks -> Launch", m_mark).has_value(); },
              Limit(ReactionLimit));
    Done();
}

// Follows the engine through the lines its script copies to a file, then waits in the program's
// log for the switch to the cubes. Both are needed, as the engine and the program report
// separately.
void Journey::Engine()
{
    Begin("run engine");
    WaitForLog("I: Started ", m_mark, Limit(ReactionLimit));
    const std::pair<const char*, const char*> phases[] = {{"Starting CPU tests", "engine CPU"},
                                                          {"Starting RAM tests", "engine RAM"},
                                                          {"Starting drive tests", "engine drives"},
                                                          {"Starting GPU Benchmarks", "engine GPU"}};
    for (const auto& [line, name] : phases)
    {
        // Set directly and not through Begin, so that a failure names the phase without a progress
        // message for each. The plain name is put back after the loop for Done.
        m_step = std::string("run engine: ") + name;
        WaitForEngine(line, Limit(PhaseLimit));
        Shot(name);
    }
    m_step = "run engine";
    WaitForEngine("Waiting for secondary benchmarks", Limit(PhaseLimit));
    WaitForLog("D: Queue SwitchToCubes", m_mark, Limit(PhaseLimit));
    Done();
}

void Journey::CubesGame()
{
    Begin("cubes game");
    const Found playing = WaitForLog("CubesState StartPlayingIn3 -> Playing", m_mark, Limit(PhaseLimit));
    // The mark moves to the very line that began the game, so `over` cannot be answered by
    // anything before it. StressTest and Upload go on searching from here.
    m_mark = playing.index;
    const auto over = [&] { return FindLog("CubesState Playing -> Despawning", m_mark).has_value(); };
    bool shot = false;
    if (m_options.playCubes)
    {
        // The menu's close button hands the mouse to the game.
        std::optional<Found> captured;
        const double end = Now() + Limit(ReactionLimit);
        // Each round takes a fresh capture and the next way of reading, until the mouse is
        // captured, the game is over or the limit has passed.
        for (int attempt = 0; !captured && !over(); ++attempt)
        {
            if (Now() > end) Fail("the menu's close button did not hand the mouse to the game");
            ParkPointer();
            const ScreenImage image = Capture();
            std::optional<ScreenRect> cross;
            // The label can turn up in several places; the first one with a title bar and a cross
            // above it is taken.
            for (const ScreenRect& pro : Read(image, {}, attempt).FindAll("Pro"))
                if ((cross = CloseButtonAbove(image, pro))) break;
            if (!cross) continue;
            const std::size_t before = LogMark();
            m_screen->Click(cross->CentreX(), cross->CentreY());
            // Gives one click up to Limit(60) to act before the button is looked for again; the
            // end of the game also ends this wait.
            for (const double wait = Now() + Limit(60); !captured && !over() && Now() < wait;
                 std::this_thread::sleep_for(50ms))
            {
                CheckProgramRuns();
                captured = FindLog("D: ToggleCaptureMouse true", before);
            }
        }
        // Aim around the cage and shoot until the game is over (a game whose frames
        // stalled may be over before the mouse was captured: the test sees no shots).
        std::mt19937 random(7);
        std::uniform_int_distribution<int> turn(-60, 60);
        // Has no time limit of its own: it goes on until the game is over, and CheckProgramRuns
        // breaks it off if the program ends first.
        for (int shots = 0; captured && !over();)
        {
            CheckProgramRuns();
            for (int i = 0; i < 5; ++i)
            {
                m_screen->MoveBy(turn(random), turn(random) / 2);
                std::this_thread::sleep_for(40ms);
            }
            // Held over a few frames, so that a slow frame cannot miss it.
            m_screen->Button(true);
            std::this_thread::sleep_for(450ms);
            m_screen->Button(false);
            std::this_thread::sleep_for(250ms);
            // Holds for one round only, so there is one picture. Five moves of 40 ms, the press of
            // 450 ms and the pause of 250 ms make 0.9 s a round, which puts it about 5.4 s into
            // the shooting.
            if (++shots == 6)
            {
                Shot("cubes game");
                shot = true;
            }
        }
    }
    // Covers a game that is not played and one that was over before the sixth shot, so that the
    // step has its picture in either case.
    if (!shot) Shot("cubes game");
    WaitForLog("CubesState Playing -> Despawning", m_mark, Limit(PhaseLimit));
    Done();
}

void Journey::StressTest()
{
    Begin("stress test");
    WaitForLog("CubesState Despawned -> ExplodingCubes", m_mark, Limit(ReactionLimit));
    std::this_thread::sleep_for(1s);
    Shot("stress test");
    WaitForLog("D: Finished Aimtrix stress test", m_mark, Limit(PhaseLimit));
    Done();
}

// Still searches from the start of the game, so upload lines written while an earlier step was
// waiting are found as well.
void Journey::Upload()
{
    Begin("upload");
    WaitForLog("I: Post benchmarks ok", m_mark, Limit(PhaseLimit));
    WaitForLog("I: Results:", m_mark, Limit(ReactionLimit));
    ParkPointer();
    WaitForText("Open Benchmark Results", Limit(ReactionLimit));
    Shot("upload");
    Done();
}

// Takes the address the program handed to the browser script and loads it twice in headless
// Chromium: once for the page's DOM after its scripts ran, and once more for a picture when
// pictures are wanted.
BrowserPage Journey::ResultPage()
{
    Begin("result page");
    m_mark = LogMark();
    BrowserPage page;
    ClickText("Open Benchmark Results", [&] { return !ReadText(m_browserLog).empty(); }, Limit(ReactionLimit));
    // A click that was repeated may have left several addresses; the first one is used.
    std::istringstream addresses(ReadText(m_browserLog));
    std::getline(addresses, page.address);

    // The browser trusts the service's CA through an NSS database of its own, as a
    // user would import it; no check is switched off.
    const fs::path nss = m_home / ".pki" / "nssdb";
    fs::create_directories(nss);
    const std::string database = "sql:" + nss.string();
    SpawnOptions certutil;
    certutil.arguments = {"certutil", "-N", "-d", database, "--empty-password"};
    // A database is made only where there is none, so a work folder used before keeps the one it
    // has.
    if (!fs::exists(nss / "cert9.db") && RunAndRead(certutil, 60s).first != 0)
        Fail("certutil could not make an NSS database (is libnss3-tools installed?)");
    // The trust flags "C,," accept this CA for server certificates only, not for mail or code
    // signing.
    certutil.arguments = {"certutil", "-A", "-d", database, "-n", "QRX journey service", "-t", "C,,", "-i",
                          m_caFile.string()};
    if (RunAndRead(certutil, 60s).first != 0) Fail("certutil could not add the service's CA");

    const fs::path profile = m_work / "browser-profile";
    fs::remove_all(profile);
    fs::create_directories(profile);
    SpawnOptions browser;
    browser.environment = EnvironmentWithout({"HOME", "DISPLAY", "WAYLAND_DISPLAY"});
    // Chromium looks for the NSS database below HOME, so this has to be the folder into which the
    // CA was just imported.
    browser.environment.push_back("HOME=" + m_home.string());
    const std::vector<std::string> common{"chromium",          "--headless=new",
                                          "--no-sandbox",      "--disable-gpu",
                                          "--no-first-run",    "--disable-background-networking",
                                          "--disable-component-update", "--disable-sync",
                                          "--user-data-dir=" + profile.string(), "--window-size=1280,1600"};
    browser.arguments = common;
    browser.arguments.insert(browser.arguments.end(), {"--dump-dom", page.address});
    const auto [code, dom] = RunAndRead(browser, std::chrono::seconds(static_cast<long>(Limit(ReactionLimit))));
    if (code != 0) Fail(fmt::format("headless chromium could not load {} (exit code {})", page.address, code));
    page.dom = dom;
    if (!m_options.screenshots.empty())
    {
        const fs::path png = m_options.screenshots / fmt::format("{:02d}-result-page.png", ++m_shotNumber);
        // The second run's exit code is not looked at: the picture's existence alone tells whether
        // it worked, so one from an earlier run must not be left here.
        fs::remove(png);
        browser.arguments = common;
        browser.arguments.insert(browser.arguments.end(), {"--screenshot=" + png.string(), page.address});
        RunAndRead(browser, std::chrono::seconds(static_cast<long>(Limit(ReactionLimit))));
        if (fs::exists(png)) m_shots.push_back(png);
    }
    Done();
    return page;
}

// Gathers three views of the same run: readings of the list, the record the program stored, and
// readings of each part's details window. Missing windows, rows or records fail here, while texts
// that stay unread are left for the test to judge from the readings.
HistoryView Journey::History()
{
    Begin("run history");
    HistoryView view;
    // Opening the results also opens the history window.
    ParkPointer();
    const ScreenRect title = WaitForText("Bench history", Limit(ReactionLimit));
    // The window's area is reckoned from where its title was read: a title at (100, 50) gives a
    // corner at (88, 42). Reading only this area keeps words elsewhere on the screen out of the
    // result.
    const ScreenRect window{std::max(title.x - 12, 0), std::max(title.y - 8, 0), 1210, 450};
    // The window reads its folder in the frame it opens.
    const double end = Now() + Limit(ReactionLimit);
    for (int attempt = 0;; ++attempt)
    {
        ScreenWords words = Read(Capture(), window, attempt);
        // Both words have to be in the same reading: together they show that the list has a run
        // and its parts, not just an empty frame.
        if (words.Shows("ago") && words.Shows("Part"))
        {
            view.list.push_back(std::move(words));
            break;
        }
        if (Now() > end) Fail("the history window lists no run: " + words.Text());
    }
    Shot("history");

    const fs::path folder = m_programFolder / "User" / "RunHistory";
    std::error_code error;
    // With the error code a missing folder gives an empty loop instead of an exception, and the
    // check for run number 0 below reports it.
    for (const auto& entry : fs::directory_iterator(folder, error))
    {
        const std::string name = entry.path().filename().string();
        // Run files are named by number alone; the highest one is taken as this journey's run, and
        // anything else in the folder is passed over.
        if (entry.is_regular_file() && !name.empty() && std::all_of(name.begin(), name.end(), ::isdigit))
            view.runNumber = std::max(view.runNumber, std::stoi(name));
    }
    if (view.runNumber == 0) Fail("User/RunHistory holds no run");
    // Parsing without exceptions turns broken JSON into a value that is no object, so the check
    // below can fail with the file's text.
    view.record = nlohmann::json::parse(ReadText(folder / std::to_string(view.runNumber)), nullptr, false);
    if (!view.record.is_object() || !view.record.contains("userComponents"))
        Fail("the run's record is not what the service sent: " + ReadText(folder / std::to_string(view.runNumber)));

    // The run type is a link in blue, which OCR misreads now and then, as it does the
    // parts' descriptions: the test checks them all.
    std::vector<std::string> descriptions;
    for (const auto& component : view.record["userComponents"])
        if (std::string description = component.value("ucdesc", std::string()); !description.empty())
            descriptions.push_back(std::move(description));
    ReadAgainUntil(view.list, window,
                   [&](const std::vector<ScreenWords>& readings)
                   {
                       return std::any_of(readings.begin(), readings.end(),
                                          [](const ScreenWords& words) { return words.Shows("Full Suite"); }) &&
                              std::all_of(descriptions.begin(), descriptions.end(), [&](const std::string& text)
                                          { return AnyShowsLoosely(readings, text); });
                   });

    // Each component's details, from the bottom row up: a details window opens at the
    // pointer and covers the rows below it.
    struct Part
    {
        std::string label; // CPU, SSD.2, ...
        std::string type;
        std::size_t ordinal; // among the parts of its type
        const nlohmann::json* component;
    };
    std::vector<Part> parts;
    // Counts the parts of each type as they come: CPU, SSD, SSD get the ordinals 1, 1, 2 and the
    // labels "CPU", "SSD" and "SSD.2".
    std::map<std::string, std::size_t> counts;
    for (const auto& component : view.record["userComponents"])
    {
        const std::string type = component.value("uctype", std::string());
        const std::size_t ordinal = ++counts[type];
        // Keeps a pointer into view.record, which therefore must not be changed or moved while
        // `parts` is in use.
        parts.push_back({ordinal > 1 ? fmt::format("{}.{}", type, ordinal) : type, type, ordinal, &component});
    }
    // The right three fifths of the window, where the parts are listed: of 1210 pixels the first
    // 484 are left out and 726 remain.
    const ScreenRect pane{window.x + window.width * 2 / 5, window.y, window.width * 3 / 5, window.height};
    for (auto part = parts.rbegin(); part != parts.rend(); ++part)
    {
        ParkPointer();
        std::vector<ScreenRect> rows;
        for (int attempt = 0; attempt < 6 && rows.size() < part->ordinal; ++attempt)
        {
            // The row shows at least the type, so all rows of that type are found and put in order
            // from the top; the part's ordinal then picks its own. Too few rows means that OCR
            // missed one, and the next attempt reads in another way.
            rows = Read(Capture(), pane, attempt).FindAll(part->type);
            std::sort(rows.begin(), rows.end(), [](const ScreenRect& a, const ScreenRect& b) { return a.y < b.y; });
        }
        if (rows.size() < part->ordinal) Fail("the history window shows no row for " + part->label);
        const ScreenRect row = rows[part->ordinal - 1];
        m_screen->Click(row.CentreX(), row.CentreY());
        // The window opens where the pointer is, in the next frame: the pointer stays
        // until its title shows.
        const ScreenRect details{row.CentreX() - 4, row.CentreY() - 4, 400, 300};
        const std::string windowTitle = fmt::format("Run: {} {}", view.runNumber, part->label);
        const double until = Now() + Limit(ReactionLimit);
        for (int attempt = 0; !Read(Capture(), details, attempt).ShowsLoosely(windowTitle); ++attempt)
        {
            CheckProgramRuns();
            if (Now() > until)
                Fail("clicking the history row " + part->label + " opened no window \"" + windowTitle + "\"");
        }
        ParkPointer();
        std::this_thread::sleep_for(300ms);
        // One capture serves both the picture and the first reading, so the picture shows what
        // that reading was made from.
        const ScreenImage shown = Capture();
        ShotOf(shown, "history " + part->label);
        // The figures are small, which OCR misreads now and then too.
        std::vector<ScreenWords>& readings = view.details[part->label];
        readings.push_back(Read(shown, details));
        // A part without columns gives an empty list, which counts as complete, and no further
        // captures are made for it.
        const std::vector<std::string> columns = DetailsTexts(*part->component);
        ReadAgainUntil(readings, details,
                       [&](const std::vector<ScreenWords>& sofar)
                       {
                           return std::all_of(columns.begin(), columns.end(),
                                              [&](const std::string& text) { return AnyShowsLoosely(sofar, text); });
                       });
    }
    Done();
    return view;
}

int Journey::Exit()
{
    Begin("exit");
    m_mark = LogMark();
    // Notes the exit code itself. WaitForEffect asks this before it calls CheckProgramRuns, which
    // returns at once when a code is set, so the end wanted here is not reported as a failure.
    const auto ended = [&]
    {
        int code = 0;
        if (m_programExit == -2 && HasEnded(m_program, &code)) m_programExit = code;
        return m_programExit != -2;
    };
    // Escape opens the system menu; the key goes to the window under the pointer.
    const double end = Now() + Limit(ReactionLimit);
    const auto menuShown = [&] { return Read(Capture()).Shows("Exit to desktop"); };
    // Escape is pressed again only when WaitForEffect counts the last press as lost. All presses
    // share one end, beyond which the step fails.
    do
    {
        m_screen->MoveTo(m_screen->Width() / 2, m_screen->Height() / 2);
        m_screen->Key("Escape");
    } while (!WaitForEffect(menuShown, end, 30.0, "pressed Escape for the system menu"));
    ClickText("Exit to desktop", [&] { return FindLog("D: Confirm exit", m_mark).has_value(); }, Limit(ReactionLimit));
    ClickText("Yes", ended, Limit(ReactionLimit));
    Done();
    // The code is already stored in m_programExit, so the destructor will not try to stop the
    // program again.
    return m_programExit;
}
