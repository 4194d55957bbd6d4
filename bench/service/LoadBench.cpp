// Load test of the availability service: 64 clients, each on its own
// connection, run 50 checks against tamsord, which asks tamsor-devserver. In
// the same run the same clients post the session request straight to the
// devserver. Prints the medians and tamsord's peak resident memory; exits 1
// when a check fails, the median check costs more than twice the bare POST,
// or tamsord peaks above 32 MiB.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TamsorHarness.hpp"
#include "device/DAUtilities.hpp"
#include "foundation/Json.hpp"
#include "ipc/Client.hpp"
#include "service/TamsorInterface.hpp"

namespace {

constexpr int kClients = 64;
constexpr int kChecksPerClient = 50;
constexpr double kMaxRatio = 2.0;
constexpr double kMaxPeakMiB = 32.0;

using Clock = std::chrono::steady_clock;

double medianMicros(std::vector<double> samples) {
    if (samples.empty()) {
        return 0;
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

// Runs `work(client, iteration)` on kClients threads, kChecksPerClient times
// each; returns every round trip in microseconds. `failures` counts false returns.
template <typename Setup, typename Work>
std::vector<double> runClients(Setup setup, Work work, std::atomic<int>& failures) {
    std::vector<std::vector<double>> perClient(kClients);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            auto state = setup();
            ready.fetch_add(1);
            while (ready.load() < kClients) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kChecksPerClient; ++i) {
                const auto start = Clock::now();
                if (!work(state, i)) {
                    failures.fetch_add(1);
                }
                perClient[static_cast<std::size_t>(c)].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::vector<double> all;
    for (const auto& samples : perClient) {
        all.insert(all.end(), samples.begin(), samples.end());
    }
    return all;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) {
    return size * n;
}

double peakResidentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;  // kB
        }
    }
    return -1;
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    tamsor::testing::TamsorHarness harness("load");
    harness.startService();

    // Bare POSTs of a session request to the devserver, one handle per client
    // so that connections are reused as the service's client reuses its own.
    const std::string sessionURL = harness.baseURL() + "session";
    std::atomic<int> postFailures{0};
    const auto posts = runClients(
        [&] {
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, sessionURL.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
            return std::unique_ptr<CURL, void (*)(CURL*)>(curl, curl_easy_cleanup);
        },
        [&](auto& curl, int) {
            const std::string body = *torvos::json::write(torvos::Value::dictionary({
                {"identifier",
                 torvos::Value(*tamsor::DAUtilities::sharedInstance().uuidHashFromString(
                     torvos::Value("C02XK1ZQJGH5")))},
                {"platform", torvos::Value("Torvos")},
                {"appVersion", torvos::Value("1.0.0")},
            }));
            curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
            curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
            const CURLcode rc = curl_easy_perform(curl.get());
            long status = 0;
            curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
            curl_slist_free_all(headers);
            return rc == CURLE_OK && status == 200;
        },
        postFailures);

    std::atomic<int> checkFailures{0};
    const auto checks =
        runClients([&] { return torvos::ipc::Client::connect(harness.socketPath()); },
                   [&](auto& client, int) {
                       if (!client) {
                           return false;
                       }
                       const auto answer = client->call(tamsor::kCheckAvailabilityMethod);
                       return answer && !answer->isError() &&
                              answer->parameters.asDictionary()->get("sessionId").isString();
                   },
                   checkFailures);

    const double postMedian = medianMicros(posts);
    const double checkMedian = medianMicros(checks);
    const double ratio = checkMedian / postMedian;
    const double peak = peakResidentMiB(harness.servicePid());
    std::printf("clients %d x checks %d\n", kClients, kChecksPerClient);
    std::printf("bare POST to session:  median %8.0f us  (%d failed)\n", postMedian,
                postFailures.load());
    std::printf("availability check:    median %8.0f us  (%d failed)\n", checkMedian,
                checkFailures.load());
    std::printf("check / POST:          %.2f (limit %.1f)\n", ratio, kMaxRatio);
    std::printf("tamsord peak resident: %.1f MiB (limit %.0f)\n", peak, kMaxPeakMiB);

    const bool ok = checkFailures == 0 && postFailures == 0 && ratio <= kMaxRatio && peak > 0 &&
                    peak <= kMaxPeakMiB;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    curl_global_cleanup();
    return ok ? 0 : 1;
}
