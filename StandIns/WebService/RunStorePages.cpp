#include "StandIns/WebService/RunStore.h"

#include "StandIns/WebService/StoreStatement.h"

#include <sqlite3.h>

namespace
{
// A label as a page shows it: a test's name, a space and a result's name.
constexpr std::size_t LabelBytes = 2 * MaxNameBytes + 1;
} // namespace

std::optional<RunStore::StoredRun> RunStore::Run(long long id)
{
    const Reader reader = Read();
    StoreStatement select(reader, "SELECT kind, received, document FROM runs WHERE id = ?");
    select.Bind(1, id);
    if (!select.Step()) return std::nullopt;
    StoredRun run;
    run.id = id;
    run.kind = select.Text(0);
    run.receivedMs = select.Int(1);
    run.document = nlohmann::json::parse(select.Text(2), nullptr, false);
    run.components = ExtractScores(run.document);
    return run;
}

std::optional<ResultPageView> RunStore::Page(long long id)
{
    // A run's rows never change once it is marked as paged.
    const auto paged = [&]() -> std::optional<bool>
    {
        const Reader reader = Read();
        StoreStatement select(reader, "SELECT paged FROM runs WHERE id = ?");
        select.Bind(1, id);
        if (!select.Step()) return std::nullopt;
        return select.Int(0) != 0;
    };
    const std::optional<bool> stored = paged();
    if (!stored) return std::nullopt;
    if (!*stored) StorePageOf(id);

    const Reader reader = Read();
    StoreStatement select(reader, "SELECT kind, received FROM runs WHERE id = ?");
    select.Bind(1, id);
    if (!select.Step()) return std::nullopt;
    ResultPageView page;
    page.id = id;
    page.kind = select.Text(0);
    page.receivedMs = select.Int(1);
    // Runs stored before the bounds may hold more rows and longer texts than a run
    // document may now: the page reads no more than the bounds (a text is cut in the
    // query, as bytes: a NUL of an earlier version's text does not end it) and counts
    // the rest.
    const auto count = [&](const char* sql, long long part = -1)
    {
        StoreStatement rows(reader, sql);
        rows.Bind(1, id);
        if (part >= 0) rows.Bind(2, part);
        rows.Step();
        return rows.Int(0);
    };
    const auto text = [](StoreStatement& row, int column, std::size_t bytes) { return Shortened(row.Text(column), bytes); };
    const auto bound = [](std::size_t value) { return static_cast<long long>(value); };

    StoreStatement components(reader, "SELECT part, substr(CAST(family AS BLOB), 1, ?), "
                                 "substr(CAST(model AS BLOB), 1, ?) FROM components "
                                 "WHERE run_id = ? ORDER BY part LIMIT ?");
    components.Bind(1, bound(MaxNameBytes + 1)).Bind(2, bound(MaxTextBytes + 1)).Bind(3, id);
    components.Bind(4, bound(MaxRunComponents));
    std::vector<long long> parts;
    while (components.Step())
    {
        parts.push_back(components.Int(0));
        page.components.push_back({text(components, 1, MaxNameBytes), text(components, 2, MaxTextBytes), {}});
    }
    page.moreComponents = count("SELECT COUNT(*) FROM components WHERE run_id = ?") - bound(parts.size());

    StoreStatement scores(reader, "SELECT substr(CAST(label AS BLOB), 1, ?), value FROM scores "
                             "WHERE run_id = ? AND part = ? "
                             "ORDER BY rowid LIMIT ?");
    std::size_t left = MaxRunScores;
    for (std::size_t c = 0; c < parts.size(); ++c)
    {
        const std::size_t wanted = std::min(MaxComponentScores, left);
        auto& shown = page.components[c].scores;
        scores.Bind(1, bound(LabelBytes + 1)).Bind(2, id).Bind(3, parts[c]).Bind(4, bound(wanted));
        while (scores.Step())
            shown.emplace_back(text(scores, 0, LabelBytes), scores.Real(1));
        scores.Reset();
        left -= shown.size();
        page.moreScores.push_back(
            shown.size() < wanted ? 0
                                  : count("SELECT COUNT(*) FROM scores WHERE run_id = ? AND part = ?", parts[c]) -
                                        bound(shown.size()));
    }

    StoreStatement system(reader, "SELECT substr(CAST(name AS BLOB), 1, ?), substr(CAST(text AS BLOB), 1, ?) "
                             "FROM system_info WHERE run_id = ? "
                             "ORDER BY position LIMIT ?");
    system.Bind(1, bound(MaxNameBytes + 1)).Bind(2, bound(MaxTextBytes + 1)).Bind(3, id);
    system.Bind(4, bound(MaxSystemRows));
    while (system.Step())
        page.system.emplace_back(text(system, 0, MaxNameBytes), text(system, 1, MaxTextBytes));
    page.moreSystemRows = count("SELECT COUNT(*) FROM system_info WHERE run_id = ?") - bound(page.system.size());
    return page;
}

void RunStore::StorePageOf(long long id)
{
    {
        std::unique_lock lock(m_pagingMutex);
        if (m_paging.contains(id))
        {
            m_paged.wait(lock, [&] { return !m_paging.contains(id); });
            return;
        }
        m_paging.insert(id);
    }
    // Whatever happens below, the waiters for this run go on.
    struct Done
    {
        RunStore& store;
        long long id;
        ~Done()
        {
            {
                std::lock_guard lock(store.m_pagingMutex);
                store.m_paging.erase(id);
            }
            store.m_paged.notify_all();
        }
    } done{*this, id};

    std::string text;
    {
        const Reader reader = Read();
        StoreStatement select(reader, "SELECT document FROM runs WHERE id = ? AND paged = 0");
        select.Bind(1, id);
        if (!select.Step()) return;
        text = select.Text(0);
    }
    // Beyond the bounds of a stored document: the page shows the scores stored with
    // the run, and no system table.
    nlohmann::json document = ReadStoredDocument(text).value_or(nlohmann::json());
    text = {};
    std::vector<ComponentScores> parts = ExtractScores(document);
    std::vector<std::pair<std::string, std::string>> system = SystemRows(document);
    document = nullptr;
    // Within the bounds the page shows (the texts of earlier versions were not).
    for (ComponentScores& part : parts)
    {
        part.family = Shortened(std::move(part.family), MaxNameBytes);
        part.model = Shortened(std::move(part.model), MaxTextBytes);
        for (auto& score : part.scores)
            score.first = Shortened(std::move(score.first), LabelBytes);
    }
    for (auto& [name, row] : system)
    {
        name = Shortened(std::move(name), MaxNameBytes);
        row = Shortened(std::move(row), MaxTextBytes);
    }
    // The run's best values, where it counts with them only now.
    BestScores best;
    std::lock_guard lock(m_mutex);
    const LightCommit light(*this);
    Transaction(
        [&]
        {
            // Scores stored with the run are what the standings count (since the store
            // was opened): they stay, and the page shows them. A run stored without
            // any counts with the scores its document gives.
            StoreStatement scores(m_db, "SELECT COUNT(*) FROM scores WHERE run_id = ?");
            scores.Bind(1, id).Step();
            const bool scored = scores.Int(0) > 0;
            if (!scored) best = BestValues(parts);
            InsertPage(id, parts, system, scored ? nullptr : &best);
            if (scored)
            {
                // A component for every part that has scores and that the document
                // does not give.
                StoreStatement missing(m_db, "INSERT OR IGNORE INTO components(run_id, part, family, model) "
                                        "SELECT run_id, part, MIN(family), MIN(model) FROM scores "
                                        "WHERE run_id = ? GROUP BY part");
                missing.Bind(1, id).Step();
            }
            StoreStatement paged(m_db, "UPDATE runs SET paged = 1 WHERE id = ?");
            paged.Bind(1, id).Step();
        });
    if (!best.empty()) StandingsChanged({&best});
}

