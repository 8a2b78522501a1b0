#include "StandIns/WebService/RunStore.h"

#include "StandIns/WebService/StoreStatement.h"

#include <algorithm>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdexcept>

namespace
{
// What a run's rows take in the file beside their texts, as charged to its address:
// the run's row (its digest, session and address, their index entries), a component's,
// a score's (with its index entry), a system row's and a label's step in the
// standings, with room for the pages' slack.
constexpr long long RunRowBytes = 256;
constexpr long long ComponentRowBytes = 32;
constexpr long long ScoreRowBytes = 48;
constexpr long long SystemRowBytes = 32;
constexpr long long StandingRowBytes = 64;

constexpr long long HourMs = 3'600'000;

// What an address's runs within the hour (from the time bound 2) were charged, and the
// runs themselves, oldest first.
constexpr const char* AddressSumSql = "SELECT COALESCE(SUM(charge), 0) FROM runs WHERE address = ? AND received > ?";
constexpr const char* AddressRunsSql =
    "SELECT received, charge FROM runs WHERE address = ? AND received > ? ORDER BY received";

// Within a transaction: 0 when a run of `charge` bytes from `address` at `nowMs` fits
// the address's budget, else the seconds until it does. `sum` and `runs` are
// AddressSumSql and AddressRunsSql, prepared once for a commit's runs.
long long BudgetWait(StoreStatement& sum, StoreStatement& runs, const std::string& address, long long nowMs, long long charge,
                     long long budget)
{
    if (address.empty()) return 0;
    const long long since = nowMs - HourMs;
    sum.Bind(1, address).Bind(2, since).Step();
    long long used = sum.Int(0);
    sum.Reset();
    // Nothing stored in the hour: one run of any size.
    if (used == 0 || used + charge <= budget) return 0;
    // The time the oldest runs leave the hour and leave room for this one.
    runs.Bind(1, address).Bind(2, since);
    long long free = nowMs + HourMs;
    while (runs.Step())
    {
        used -= runs.Int(1);
        if (used <= 0 || used + charge <= budget)
        {
            free = runs.Int(0) + HourMs;
            break;
        }
    }
    runs.Reset();
    return std::clamp((free - nowMs + 999) / 1000, 1LL, HourMs / 1000);
}

// The SHA-256 of the kind and the document's text: the same run uploaded again.
std::string RunDigest(const std::string& kind, const std::string& text)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const bool made = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(context, kind.data(), kind.size()) == 1 &&
                      EVP_DigestUpdate(context, "\n", 1) == 1 &&
                      EVP_DigestUpdate(context, text.data(), text.size()) == 1 &&
                      EVP_DigestFinal_ex(context, digest, &size) == 1;
    EVP_MD_CTX_free(context);
    if (!made) throw std::runtime_error("no SHA-256 digest");
    return std::string(reinterpret_cast<const char*>(digest), size);
}

// What a run takes of the file, about: its document, the rows of its page and scores,
// a new step in the standings for each label it counts in.
long long RunCharge(const std::string& text, const std::vector<ComponentScores>& parts,
                    const std::vector<std::pair<std::string, std::string>>& system,
                    const std::map<std::pair<std::string, std::string>, double>& best)
{
    const auto size = [](const std::string& s) { return static_cast<long long>(s.size()); };
    long long bytes = RunRowBytes + size(text);
    for (const ComponentScores& part : parts)
    {
        bytes += ComponentRowBytes + size(part.family) + size(part.model);
        for (const auto& [label, value] : part.scores)
            bytes += ScoreRowBytes + size(part.family) + size(part.model) + size(label);
    }
    for (const auto& [name, row] : system)
        bytes += SystemRowBytes + size(name) + size(row);
    for (const auto& [key, value] : best)
        bytes += StandingRowBytes + size(key.first) + size(key.second);
    return std::max(bytes, MinRunCharge);
}

} // namespace

struct RunStore::PendingRun
{
    const std::string& kind;
    const std::string& session;
    std::string text;
    std::string digest;
    std::vector<ComponentScores> parts;
    std::vector<std::pair<std::string, std::string>> system;
    BestScores best;
    bool newSession;
    long long receivedMs;
    const std::string& address;
    long long charge; // to the address's budget
    RunReceipt receipt; // once committed
    std::exception_ptr error;
    bool done = false; // under m_queueMutex
};

RunStore::RunReceipt RunStore::AddRun(const std::string& kind, const std::string& session,
                                      const nlohmann::json& document, long long receivedMs, bool newSession,
                                      const std::string& address)
{
    std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string digest = RunDigest(kind, text);
    std::vector<ComponentScores> parts = ExtractScores(document);
    std::vector<std::pair<std::string, std::string>> system = SystemRows(document);
    BestScores best = BestValues(parts);
    const long long charge = RunCharge(text, parts, system, best);
    PendingRun mine{kind,
                    session,
                    std::move(text),
                    std::move(digest),
                    std::move(parts),
                    std::move(system),
                    std::move(best),
                    newSession,
                    receivedMs,
                    address,
                    charge,
                    {},
                    nullptr,
                    false};
    // Group commit: whoever finds no commit under way commits every run waiting by
    // then in one transaction, one wait for the disk for all of them; the others wait
    // for theirs to be done.
    std::unique_lock queue(m_queueMutex);
    m_queue.push_back(&mine);
    while (!mine.done)
    {
        if (m_committing)
        {
            m_queueDone.wait(queue);
            continue;
        }
        m_committing = true;
        std::vector<PendingRun*> batch;
        batch.swap(m_queue);
        queue.unlock();
        CommitRuns(batch);
        queue.lock();
        for (PendingRun* run : batch)
            run->done = true;
        m_committing = false;
        m_queueDone.notify_all();
    }
    if (mine.error) std::rethrow_exception(mine.error);
    return mine.receipt;
}

long long RunStore::RunBytes()
{
    std::lock_guard lock(m_mutex);
    return (InUsePages() - m_light.pages) * m_pageBytes;
}

long long RunStore::AddressBytes(const std::string& address, long long nowMs)
{
    const Reader reader = Read();
    StoreStatement sum(reader, AddressSumSql);
    sum.Bind(1, address).Bind(2, nowMs - HourMs).Step();
    return sum.Int(0);
}

void RunStore::CommitRuns(const std::vector<PendingRun*>& batch)
{
    std::lock_guard lock(m_mutex);
    // A write refused for the log or the disk cuts the log back once for the batch
    // (Write): its runs tried alone below do not try again.
    bool cutBack = true;
    const auto commit = [&](const std::vector<PendingRun*>& runs)
    {
        try
        {
            Write(
                [&]
                {
                    const long long changes = sqlite3_total_changes64(m_db);
                    StoreStatement stored(m_db, "SELECT id, received FROM runs WHERE digest = ?");
                    StoreStatement insert(m_db, "INSERT INTO runs(kind, received, session, document, paged, digest, "
                                                "address, charge) VALUES(?, ?, ?, ?, 1, ?, ?, ?)");
                    StoreStatement budgetSum(m_db, AddressSumSql);
                    StoreStatement budgetRuns(m_db, AddressRunsSql);
                    for (PendingRun* run : runs)
                    {
                        run->error = nullptr;
                        run->receipt = {};
                        // Sent again (or twice at once): the run as first stored.
                        stored.BindBlob(1, run->digest);
                        const bool repeated = stored.Step();
                        if (repeated)
                            run->receipt = {stored.Int(0), stored.Int(1), true};
                        stored.Reset();
                        if (!repeated)
                        {
                            if (const long long wait = BudgetWait(budgetSum, budgetRuns, run->address, run->receivedMs,
                                                                 run->charge, m_limits.addressBytesPerHour);
                                wait > 0)
                            {
                                // Refused alone: the others of the batch go on.
                                run->error = std::make_exception_ptr(OverBudget(wait));
                                continue;
                            }
                            insert.Bind(1, run->kind)
                                .Bind(2, run->receivedMs)
                                .Bind(3, run->session)
                                .Bind(4, run->text)
                                .BindBlob(5, run->digest)
                                .Bind(7, run->charge);
                            if (!run->address.empty()) insert.Bind(6, run->address);
                            insert.Step();
                            insert.Reset();
                            run->receipt = {sqlite3_last_insert_rowid(m_db), run->receivedMs, false};
                            InsertPage(run->receipt.id, run->parts, run->system, &run->best);
                        }
                        if (run->newSession) InsertSession(run->session, run->receivedMs);
                        if (!run->receipt.repeated)
                            CheckRuns();
                        else if (run->newSession)
                            // Sent again, it stores its new session alone, as AddSession would.
                            CheckLight();
                    }
                    // A run sent again stores nothing but its new session, if any.
                    if (sqlite3_total_changes64(m_db) != changes) m_bound.CheckDisk(DatabaseBytes());
                },
                cutBack);
        }
        catch (...)
        {
            // Nothing of them is stored: a next try starts afresh.
            for (PendingRun* run : runs)
                run->receipt = {};
            throw;
        }
        // Before any of them is answered: a page viewed after an upload is made again.
        std::vector<const BestScores*> counted;
        for (const PendingRun* run : runs)
            if (!run->error && !run->receipt.repeated) counted.push_back(&run->best);
        StandingsChanged(counted);
    };
    try
    {
        commit(batch);
        return;
    }
    catch (...)
    {
        if (batch.size() == 1)
        {
            batch.front()->error = std::current_exception();
            return;
        }
    }
    // Whatever failed costs only its own upload: each run alone.
    for (PendingRun* run : batch)
    {
        try
        {
            commit({run});
        }
        catch (...)
        {
            run->error = std::current_exception();
        }
    }
}
