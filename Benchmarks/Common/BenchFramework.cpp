/*
 * Carries a console benchmark from its command words to its exit code. RunBenchMain takes one JSON
 * request line, or builds it itself under jsondebug, lets the program's callbacks fill a single
 * reply object and prints that object after the exit line. Console lines and the in-memory log
 * share LogMutex, which is not recursive, so code holding it must not call Line or the log
 * functions.
 */
#include "Benchmarks/Common/BenchFramework.h"

#include "Core/BenchProtocol.h"
#include "Core/Clock.h"
#include "Core/JsonV1.h"

#include <cmath>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>

const double BenchStartTime = TimeGetTime();
std::mutex LogMutex;

namespace
{
std::ostringstream& WorkerLog()
{
    static std::ostringstream log;
    return log;
}
} // namespace

double RoundTo(int decimals, double x)
{
    // The floor makes negative halves go up as well: RoundTo(0, -2.5) gives -2.
    const double p = std::pow(10.0, decimals);
    return std::floor(x * p + 0.5) / p;
}

std::string StreamNumber(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

void WriteWorkerLogLine(std::string_view channel, int callSite, std::string_view message)
{
    // The time is taken before the lock, so lines from competing threads may stand slightly out of
    // time order.
    const double seconds = RoundTo(2, (TimeGetTime() - BenchStartTime) / 1000);
    std::lock_guard lock(LogMutex);
    auto& log = WorkerLog();
    log.setf(std::ios::left, std::ios::adjustfield);
    log << channel << ' ';
    // A stream width lasts for one output only, so it is set again before each number.
    log.width(5);
    log << callSite << ' ';
    log.width(4);
    log << seconds << ' ' << message << '\n';
}

std::string WorkerLogText()
{
    std::lock_guard lock(LogMutex);
    return WorkerLog().str();
}

void BenchConsole::Line(std::string_view text)
{
    std::lock_guard lock(LogMutex);
    m_out << text << BenchProtocol::LineEnd;
    m_out.flush();
}

BenchConsole& StandardConsole()
{
    static BenchConsole console(std::cout);
    return console;
}

void AppendReplyEntry(nlohmann::json& reply, const char* member, const std::string& name,
                      nlohmann::json value)
{
    nlohmann::json entry = nlohmann::json::object();
    entry[name] = std::move(value);
    // push_back turns a member that is still null into an array. A name added twice gives two
    // entries, in call order.
    reply[member].push_back(std::move(entry));
}

std::vector<std::string> BenchArguments(int argc, char** argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    return arguments;
}

int RunBenchMain(const BenchProgram& program, const std::vector<std::string>& arguments, std::istream& in,
                 BenchConsole& console)
{
    // Stays the result for an invalid request or an exception before measure returns.
    int exitCode = program.failureCode;
    bool debug = false;
    bool fastWord = false;
    try
    {
        for (const auto& word : arguments)
        {
            if (word == "jsondebug")
            {
                debug = true;
                console.Line(program.jsondebugLine);
            }
            else if (word == "runfast")
            {
                fastWord = true;
                console.Line("S: WARN: Running in fast mode");
            }
        }

        std::string requestText;
        // With jsondebug nothing is read from `in` here; the word runfast decides the value,
        // wherever it stands among the arguments.
        if (debug)
            requestText = "{\"" + program.requestKey + "\":" + (fastWord ? "true" : "false") + "}";
        else
            std::getline(in, requestText);

        const nlohmann::json request = nlohmann::json::parse(requestText);
        if (!request.is_object() || !request.contains(program.requestKey))
        {
            console.Line(program.invalidRequestLine);
        }
        else
        {
            nlohmann::json reply;
            console.Line(program.launchLine);
            if (program.afterLaunch) program.afterLaunch(reply, console);

            // The request is const, so operator[] must not meet a missing key; the contains check
            // above ensures that.
            const auto& value = request[program.requestKey];
            // The text the reply's JSON library gave for this mistake.
            if (!value.is_boolean())
                throw std::domain_error(std::string("type must be boolean, but is ") + value.type_name());
            const bool fast = value.get<bool>();
            // The word runfast has already announced fast mode.
            if (fast && !fastWord) console.Line(program.fastModeLine);

            bool withErrors = false;
            exitCode = program.measure(reply, console, fast, debug, withErrors);
            console.Line(program.exitLine + (withErrors ? " with errors" : ""));
            console.Line(std::string(BenchProtocol::ReplyPrefix) + DumpJsonV1(reply));
        }
    }
    catch (const std::bad_alloc& e)
    {
        // std::bad_alloc derives from std::exception, so its handler has to come first.
        console.Line(
            (program.memoryErrorPrefix.empty() ? program.unexpectedPrefix : program.memoryErrorPrefix) +
            e.what());
    }
    catch (const std::exception& e)
    {
        console.Line(program.unexpectedPrefix + e.what());
    }
    catch (...)
    {
        console.Line(program.unknownExceptionLine);
    }

    // Also reached after a caught exception.
    if (debug)
    {
        console.Line("COMPLETED OK - WAITING FOR INPUT");
        console.Line("Press any key to continue . . . ");
        in.get();
    }
    return exitCode;
}
