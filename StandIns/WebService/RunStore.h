// The web service's storage: uploaded runs with their scores, messages and the
// session ids it has handed out, in one SQLite file.
//
//     RunStore store(dataFolder / "runs.db");
//     long long id = store.AddRun("full", session, document);  // committed on return
//
// Every upload is one transaction (the run and all its scores), committed with full
// synchronisation before AddRun returns, so a run that was answered as accepted is on
// disk, and a failed upload leaves nothing behind. Values always go in as bound
// parameters. Thread-safe: one connection behind a mutex.
#pragma once

#include "StandIns/WebService/ResultPage.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

class RunStore
{
public:
    explicit RunStore(const std::filesystem::path& file);
    ~RunStore();
    RunStore(const RunStore&) = delete;
    RunStore& operator=(const RunStore&) = delete;

    struct StoredRun
    {
        long long id = 0;
        std::string kind;
        long long receivedMs = 0;
        nlohmann::json document;
        std::vector<ComponentScores> components;
    };

    // Stores the run and its scores; returns its id. Throws std::runtime_error when
    // the transaction does not commit (then nothing of it is stored).
    long long AddRun(const std::string& kind, const std::string& session, const nlohmann::json& document,
                     long long receivedMs);
    std::optional<StoredRun> Run(long long id);
    long long RunCount();

    // The highest value and the median of one score over every stored run. Each call
    // is one query over the score's rows: a page asks once per label.
    ScoreStats Stats(const std::string& family, const std::string& label);
    // How many Stats queries were made (for diagnostics and tests).
    long long StatsQueries() const { return m_statsQueries; }

    void AddMessage(const std::string& session, const std::string& kind, const std::string& text,
                    long long receivedMs);
    long long MessageCount();

    bool KnownSession(const std::string& id);
    void AddSession(const std::string& id, long long createdMs);

private:
    void Execute(const char* sql);

    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    std::atomic<long long> m_statsQueries{0};
};
