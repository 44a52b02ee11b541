// bench-libs: messaging foundation
// Many concurrent clients against a running lmProjectServer on loopback, driven from one thread
// with epoll: each client connects, reads the server information, logs in, then sends one
// request after another (a closed loop: the next request leaves when the reply has arrived) for
// the measured time. bench/load_vs_pgbench.sh starts a server, fills its catalogue and runs
// this beside pgbench with the statements the request runs.
//   load_bench <port> <clients> <seconds> <login> <password> [request type, default getshows]
//              [server pid, to read its memory and threads at the end of the measured time]
// Prints one line:
//   clients <n> ready <n> requests <n> rps <r> p50_ms <x> p99_ms <y> unanswered <n> errors <n>
//   [rss_mb <m> hwm_mb <h> threads <t>]
// "ready": clients that logged in within the set-up time (60 s); "unanswered": requests still
// without a reply at the end that had waited over 10 s, plus clients that never got ready;
// "errors": connections closed by the server or replies of the wrong type.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The clients are shared with the reliability tests.
#include "../tests/support/load_clients.h"

namespace {

using lm::load::ProcessFigures;
using lm::load::TLoadRun;

double Percentile(std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: load_bench <port> <clients> <seconds> <login> <password> "
                     "[request] [server pid]\n");
        return 2;
    }
    // Each client is a descriptor: raise the soft limit as far as the hard one allows.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const auto clients = static_cast<std::size_t>(std::atol(argv[2]));
    const int seconds = std::atoi(argv[3]);
    const std::string request = argc > 6 ? argv[6] : "getshows";
    const int pid = argc > 7 ? std::atoi(argv[7]) : 0;

    TLoadRun run(port, argv[4], argv[5], request);
    const std::size_t ready = run.SetUp(clients);
    run.Measure(seconds);
    const std::string figures = pid > 0 ? ProcessFigures(pid) : std::string();
    std::vector<double>& latencies = run.Latencies();
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "clients %zu ready %zu requests %zu rps %.0f p50_ms %.2f p99_ms %.2f unanswered %zu "
        "errors %zu%s\n",
        clients, ready, latencies.size(), static_cast<double>(latencies.size()) / run.Elapsed(),
        Percentile(latencies, 0.50), Percentile(latencies, 0.99),
        run.LongWaiting() + (clients - ready), run.Errors(), figures.c_str());
    return 0;
}
