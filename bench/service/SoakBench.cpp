// The availability service over a long run: 16 clients, each on its own
// connection, run checks through tamsord for a given time while the
// devserver fails 1 % of the session requests (HTTP 500, a dropped
// connection, an answer slower than tamsord's request timeout, a body that is
// not JSON). Reports checks per second and tamsord's resident (VmRSS) and
// private (Private_Dirty) memory at minute 1 and at the end.
// Exits 1 when either grew by more than 1 MiB, or when a check failed in a way
// the injected faults do not explain: a varlink error, a lost connection, or
// more null replies (and error lines) than faults injected.
//
//     bench_soak [SECONDS]    (default 600)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProcMemory.hpp"
#include "TamsorHarness.hpp"
#include "ipc/Client.hpp"
#include "service/TamsorInterface.hpp"

namespace {

constexpr int kClients = 16;
constexpr int kChecksPerFault = 100;
constexpr double kMaxGrowthMiB = 1.0;
constexpr double kDefaultSeconds = 600;
// tamsord's bound on one exchange; the slow fault answers after it.
constexpr int kRequestTimeoutMs = 1000;
// Memory is taken as the highest of the samples in a window before each point.
constexpr std::chrono::seconds kFirstPoint{60};
constexpr std::chrono::seconds kWindow{10};
constexpr std::chrono::milliseconds kSampleEvery{100};

using Clock = std::chrono::steady_clock;

using tamsor::bench::procMiB;

struct Memory {
    double resident = -1;
    double privateDirty = -1;
};

// The faults injected in turn, each for one session request.
torvos::Value faultNumber(std::uint64_t n) {
    using torvos::Value;
    switch (n % 4) {
        case 0:
            return Value::dictionary({{"status", Value(500)}, {"times", Value(1)}});
        case 1:
            return Value::dictionary({{"drop", Value(true)}, {"times", Value(1)}});
        case 2:
            return Value::dictionary(
                {{"delayMs", Value(kRequestTimeoutMs + 250)}, {"times", Value(1)}});
        default:
            return Value::dictionary({{"body", Value("<html>busy</html>")}, {"times", Value(1)}});
    }
}

struct Tally {
    std::atomic<std::uint64_t> started{0};
    std::atomic<std::uint64_t> sessions{0};
    std::atomic<std::uint64_t> nulls{0};
    std::atomic<std::uint64_t> injected{0};
    std::atomic<std::uint64_t> failures{0};
    std::mutex mutex;
    std::string firstFailure;

    void fail(const std::string& why) {
        if (failures.fetch_add(1) == 0) {
            std::lock_guard lock(mutex);
            firstFailure = why;
        }
    }
};

void runClient(tamsor::testing::TamsorHarness& harness, Clock::time_point end, Tally& tally) {
    std::unique_ptr<torvos::ipc::Client> client;
    while (Clock::now() < end) {
        if (!client) {
            torvos::Error error;
            client = torvos::ipc::Client::connect(harness.socketPath(), &error);
            if (!client) {
                tally.fail("connect: " + error.localizedDescription());
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
        }
        const std::uint64_t n = tally.started.fetch_add(1);
        if (n % kChecksPerFault == kChecksPerFault / 2) {
            try {
                harness.fault("session", faultNumber(n / kChecksPerFault));
                tally.injected.fetch_add(1);
            } catch (const std::exception& e) {
                tally.fail(std::string("fault: ") + e.what());
            }
        }
        torvos::Error error;
        const auto answer = client->call(tamsor::kCheckAvailabilityMethod, torvos::Value(), &error);
        if (!answer) {
            tally.fail("check: " + error.localizedDescription());
            client.reset();
            continue;
        }
        if (answer->isError()) {
            tally.fail("check: varlink error " + answer->error);
            continue;
        }
        const torvos::Value id = answer->parameters.asDictionary()->get("sessionId");
        if (id.isString()) {
            tally.sessions.fetch_add(1);
        } else if (id.isNull()) {
            tally.nulls.fetch_add(1);
        } else {
            tally.fail("check: a reply without a session identifier or null");
        }
    }
}

// The failed checks' error lines by error ("Error Domain=D Code=C", or the
// unknown reason), and how many there are in all.
std::map<std::string, std::size_t> errorsByKind(const std::vector<std::string>& lines,
                                                std::size_t& total) {
    std::map<std::string, std::size_t> kinds;
    total = 0;
    for (const std::string& line : lines) {
        const auto at = line.find("Could not start session");
        if (at == std::string::npos) {
            continue;
        }
        ++total;
        const auto domain = line.find("Error Domain=", at);
        if (domain == std::string::npos) {
            ++kinds["unknown reason"];
            continue;
        }
        const auto code = line.find("Code=", domain);
        ++kinds[line.substr(domain + 13, line.find(' ', code) - domain - 13)];
    }
    return kinds;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = kDefaultSeconds;
    if (argc > 2 || (argc == 2 &&
                     ((seconds = std::strtod(argv[1], nullptr)) < 10 || seconds > 7 * 24 * 3600))) {
        std::fprintf(stderr, "usage: bench_soak [SECONDS]   (10 to 604800; default %.0f)\n",
                     kDefaultSeconds);
        return 2;
    }
    tamsor::testing::TamsorHarness harness("soak");
    // The log file at warnings, as deployed: the error lines are still written.
    harness.setPreference("DALogLevel", torvos::Value(4));
    harness.startService({"--request-timeout", std::to_string(kRequestTimeoutMs / 1000.0)});
    const pid_t service = harness.servicePid();

    const auto duration =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // The first point is minute 1, or half-way through a shorter run.
    const auto firstPoint = std::min<Clock::duration>(kFirstPoint, duration / 2);
    const auto window = std::min<Clock::duration>(kWindow, firstPoint / 2);

    // One check first: the service reads its device answers, preferences and
    // libraries once, which takes a while with 16 checks waiting behind it.
    try {
        if (!harness.check().isString()) {
            std::fprintf(stderr, "bench_soak: the first check got no session\n");
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_soak: %s\n", e.what());
        return 1;
    }

    Tally tally;
    const auto start = Clock::now();
    const auto end = start + duration;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] { runClient(harness, end, tally); });
    }

    // The highest figures in the window before each point, under load.
    Memory first;
    Memory last;
    std::uint64_t checksAtFirst = 0;
    while (Clock::now() < end) {
        const auto now = Clock::now();
        const Memory sample{procMiB(service, "status", "VmRSS:"),
                            procMiB(service, "smaps_rollup", "Private_Dirty:")};
        Memory* into = nullptr;
        if (now >= start + firstPoint - window && now < start + firstPoint) {
            into = &first;
            checksAtFirst = tally.started.load();
        } else if (now >= end - window) {
            into = &last;
        }
        if (into != nullptr) {
            into->resident = std::max(into->resident, sample.resident);
            into->privateDirty = std::max(into->privateDirty, sample.privateDirty);
        }
        std::this_thread::sleep_for(kSampleEvery);
    }
    for (auto& t : clients) {
        t.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto lines = harness.logLines();
    std::size_t errorLines = 0;
    const auto kinds = errorsByKind(lines, errorLines);

    const std::uint64_t checks = tally.sessions + tally.nulls;
    const double residentGrowth = last.resident - first.resident;
    const double privateGrowth = last.privateDirty - first.privateDirty;
    const double firstAt = std::chrono::duration<double>(firstPoint).count();
    std::printf("%d clients for %.0f s, tamsord request timeout %d ms\n", kClients, elapsed,
                kRequestTimeoutMs);
    std::printf("  checks:                   %llu (%.0f per second)\n",
                static_cast<unsigned long long>(checks), checks / elapsed);
    std::printf("  sessions:                 %llu\n",
                static_cast<unsigned long long>(tally.sessions.load()));
    std::printf(
        "  faults injected:          %llu (1 in %d checks; HTTP 500, drop, slow, not JSON "
        "in turn)\n",
        static_cast<unsigned long long>(tally.injected.load()), kChecksPerFault);
    std::printf("  null replies:             %llu, error lines %zu\n",
                static_cast<unsigned long long>(tally.nulls.load()), errorLines);
    for (const auto& [kind, count] : kinds) {
        std::printf("    %-40s %zu\n", kind.c_str(), count);
    }
    std::printf("  other failures:           %llu%s%s\n",
                static_cast<unsigned long long>(tally.failures.load()),
                tally.firstFailure.empty() ? "" : ", first: ", tally.firstFailure.c_str());
    std::printf("tamsord memory (highest in the %.0f s before each point)\n",
                std::chrono::duration<double>(window).count());
    std::printf("  at %3.0f s (%llu checks):    resident %6.2f MiB, private dirty %6.2f MiB\n",
                firstAt, static_cast<unsigned long long>(checksAtFirst), first.resident,
                first.privateDirty);
    std::printf("  at the end:               resident %6.2f MiB, private dirty %6.2f MiB\n",
                last.resident, last.privateDirty);
    std::printf(
        "  growth:                   resident %+6.2f MiB, private dirty %+6.2f MiB "
        "(limit %.0f)\n",
        residentGrowth, privateGrowth, kMaxGrowthMiB);

    const bool ok = tally.failures == 0 && tally.sessions > 0 && tally.nulls <= tally.injected &&
                    errorLines == tally.nulls && first.resident > 0 && last.resident > 0 &&
                    first.privateDirty > 0 && last.privateDirty > 0 &&
                    residentGrowth <= kMaxGrowthMiB && privateGrowth <= kMaxGrowthMiB;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
