/*
 * Counts close signals in a handler and lets a separate thread enforce the time limit. The two
 * sides share only atomics and a semaphore: OnCloseSignal counts and posts, Watch wakes, waits out
 * StopTimeAllowed and calls the function held in End. QuitBegun and FramesBegun can lengthen that
 * wait while it is running.
 */
#include "Platform/StopRequests.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <semaphore.h>
#include <thread>
#include <unistd.h>

namespace
{
std::atomic<int> Requests{0};     // every request of the process
std::atomic<int> RequestsBase{0}; // Requests at the last InstallCloseSignals
std::atomic<int> FirstSignal{0};
std::atomic<ForcedEnd> End{nullptr};
std::atomic<bool> Quitting{false};
std::atomic<bool> Frames{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<ForcedEnd>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

// Posted by the signal handler (sem_post is async-signal-safe) at the first request.
sem_t& Wake()
{
    static sem_t semaphore;
    static const bool ready = sem_init(&semaphore, 0, 0) == 0;
    (void)ready;
    return semaphore;
}

extern "C" void OnCloseSignal(int signal)
{
    int none = 0;
    // Succeeds only while the value is still 0, so later signals leave the first one in place.
    FirstSignal.compare_exchange_strong(none, signal);
    // fetch_add returns the old total, hence the + 1: with a base of 5 and an old total of 7, this
    // is request 3.
    const int count = Requests.fetch_add(1) + 1 - RequestsBase.load();
    // A third request means the program is stuck: let the signal end it.
    if (count >= 3)
    {
        std::signal(signal, SIG_DFL);
        // The signal is blocked while its own handler runs, so the default action takes effect
        // when the handler returns.
        std::raise(signal);
    }
    if (count == 1) sem_post(&Wake());
}

// Sleeps until the first request, then holds the main thread to StopGrace and StopLimit.
void Watch()
{
    // sem_wait also returns non-zero when a signal handler interrupts it, so it is tried again.
    while (sem_wait(&Wake()) != 0)
    {
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;)
    {
        // The limit is asked for afresh every 20 ms because it can grow: if frames begin 400 ms
        // after the request, the wait runs to 8000 ms, not 1000.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= StopTimeAllowed()) break;
    }
    if (const ForcedEnd end = End.load()) end(FirstSignal.load());
}
} // namespace

void InstallCloseSignals()
{
    RequestsBase.store(Requests.load());
    FirstSignal.store(0);
    // Creates the semaphore before the handler is installed, so that its first-time initialisation
    // doesn't happen inside a signal handler.
    Wake();
    struct sigaction action
    {
    };
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

int CloseRequestCount()
{
    return Requests.load();
}

int FirstCloseSignal()
{
    return FirstSignal.load();
}

bool CloseRequested()
{
    return Requests.load() != RequestsBase.load();
}

void SetForcedEnd(ForcedEnd end)
{
    End.store(end);
    if (end == nullptr) return;
    static std::once_flag started;
    // One watcher serves the whole process; later calls only swap End. A request that came before
    // it started has left the semaphore posted, so it still wakes.
    std::call_once(started, [] { std::thread(Watch).detach(); });
}

void QuitBegun()
{
    Quitting.store(true);
}

void FramesBegun()
{
    Frames.store(true, std::memory_order_relaxed);
}

std::chrono::milliseconds StopTimeAllowed()
{
    return Quitting.load() || Frames.load() ? StopLimit : StopGrace;
}

void EndForLostDisplay()
{
    if (const ForcedEnd end = End.load()) end(0);
    static constexpr char text[] = "The display connection was lost; ending.\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, sizeof text - 1);
    ::_exit(1);
}
