// bench-libs: database
// Single-row look-ups by primary key through TConnection, for comparison with pgbench in
// prepared mode on the same database (bench/db_lookup_pgbench.sh prepares the table and runs
// both). Needs LM_DB_HOST, LM_DB_PORT, LM_DB_USER, LM_DB_PASSWORD and LM_BENCH_DB, the
// database that holds the table lookup (id 1 ... LM_BENCH_ROWS, default 10000).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

#include "database/connection_manager.h"

namespace {

std::string Env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

std::unique_ptr<lm::TConnection> Connect(lm::TConnectionManager& connections) {
    connections.AddDefinition(
        "PServer", lm::TConnectParams{Env("LM_DB_HOST", "127.0.0.1"),
                                      std::atoi(Env("LM_DB_PORT", "5432").c_str()),
                                      Env("LM_BENCH_DB", "lmbench_lookup"),
                                      Env("LM_DB_USER", "postgres"), Env("LM_DB_PASSWORD", "")});
    return connections.GetConnection();
}

// The way handlers look rows up: the builder, Select, then reading the columns by name.
void BM_LookupThroughBuilder(benchmark::State& state) {
    lm::TConnectionManager connections;
    auto c = Connect(connections);
    if (!c) {
        state.SkipWithError("no database connection");
        return;
    }
    const int rows = std::atoi(Env("LM_BENCH_ROWS", "10000").c_str());
    std::mt19937 random(42);
    std::uniform_int_distribution<std::int64_t> ids(1, rows);
    std::size_t found = 0;
    for (auto _ : state) {
        c->Builder.AddField("id");
        c->Builder.AddField("name");
        c->Builder.AddField("hash");
        c->Builder.AddTable("lookup");
        c->Builder.AddWhereInt("id", ids(random));
        lm::TResultSet& r = c->Select();
        if (!r.Eof()) {
            found += r.AsString("name").size() + r.AsString("hash").size();
            benchmark::DoNotOptimize(r.AsInt64("id"));
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupThroughBuilder)
    ->Iterations(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same statement written by hand with one bound value.
void BM_LookupThroughOpen(benchmark::State& state) {
    lm::TConnectionManager connections;
    auto c = Connect(connections);
    if (!c) {
        state.SkipWithError("no database connection");
        return;
    }
    const int rows = std::atoi(Env("LM_BENCH_ROWS", "10000").c_str());
    std::mt19937 random(42);
    std::uniform_int_distribution<std::int64_t> ids(1, rows);
    const std::string sql = "SELECT id,name,hash FROM lookup WHERE id=$1";
    for (auto _ : state) {
        lm::TResultSet& r = c->Open(sql, {std::to_string(ids(random))});
        benchmark::DoNotOptimize(r.AsString(1));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupThroughOpen)->Iterations(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
