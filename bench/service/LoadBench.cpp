// What a user of the availability service feels, beside the floor of the same
// work without it, measured in one run against tamsor-devserver:
//  - latency: one client alternates an availability check through tamsord with
//    a bare POST of a session request on its own kept-alive connection to the
//    devserver, and with a bare round trip to tamsord (org.varlink.service.
//    GetInfo) on the check's connection; paired medians. A check can take no
//    less than a POST plus a round trip, its floor;
//  - throughput: 64 clients, each on its own connection, run checks through
//    tamsord, then the same clients post bare session requests;
//  - memory: tamsord's peak resident memory, and its private memory
//    (Private_Dirty) at idle and at its highest under load.
// Exits 1 when a request fails or a bound is missed. The latency bound is on
// the check against its floor: what the service adds beyond the one round trip
// any service on a socket costs. The ratio to the bare POST is shown beside it.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProcMemory.hpp"
#include "TamsorHarness.hpp"
#include "device/DAUtilities.hpp"
#include "foundation/Json.hpp"
#include "ipc/Client.hpp"
#include "service/TamsorInterface.hpp"

namespace {

constexpr int kLatencySamples = 2000;
constexpr int kClients = 64;
constexpr int kRequestsPerClient = 50;
constexpr double kMaxLatencyRatio = 1.3;
constexpr double kMaxPeakMiB = 32.0;
constexpr double kMaxPrivateUnderLoadMiB = 8.0;

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> samples) {
    if (samples.empty()) {
        return 0;
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

using tamsor::bench::procMiB;

double privateDirtyMiB(pid_t pid) {
    return procMiB(pid, "smaps_rollup", "Private_Dirty:");
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) {
    return size * n;
}

// A session request posted with bare libcurl on one kept-alive connection.
class BarePost {
  public:
    explicit BarePost(const std::string& url)
        : curl_(curl_easy_init(), curl_easy_cleanup),
          headers_(curl_slist_append(nullptr, "Content-Type: application/json"),
                   curl_slist_free_all),
          body_(*torvos::json::write(torvos::Value::dictionary({
              {"identifier",
               torvos::Value(*tamsor::DAUtilities::sharedInstance().uuidHashFromString(
                   torvos::Value("C02XK1ZQJGH5")))},
              {"platform", torvos::Value("Torvos")},
              {"appVersion", torvos::Value("1.0.0")},
          }))) {
        curl_easy_setopt(curl_.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, headers_.get());
        curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDS, body_.c_str());
    }

    bool operator()() {
        const CURLcode rc = curl_easy_perform(curl_.get());
        long status = 0;
        curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &status);
        return rc == CURLE_OK && status == 200;
    }

  private:
    std::unique_ptr<CURL, void (*)(CURL*)> curl_;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers_;
    std::string body_;
};

// An availability check on one varlink connection to tamsord.
class Check {
  public:
    explicit Check(const std::filesystem::path& socket)
        : client_(torvos::ipc::Client::connect(socket)) {}

    bool operator()() {
        if (!client_) {
            return false;
        }
        const auto answer = client_->call(tamsor::kCheckAvailabilityMethod);
        return answer && !answer->isError() &&
               answer->parameters.asDictionary()->get("sessionId").isString();
    }

    // A call that does no work in the service: the round trip alone.
    bool roundTrip() {
        if (!client_) {
            return false;
        }
        const auto answer = client_->call("org.varlink.service.GetInfo");
        return answer && !answer->isError();
    }

  private:
    std::unique_ptr<torvos::ipc::Client> client_;
};

// Runs kClients threads, each making its own `Request` and calling it
// kRequestsPerClient times; returns requests per second.
template <typename Request, typename Arg>
double throughput(const Arg& arg, std::atomic<int>& failures) {
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&] {
            Request request(arg);
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kRequestsPerClient; ++i) {
                if (!request()) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    while (ready.load() < kClients) {
        std::this_thread::yield();
    }
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return kClients * kRequestsPerClient / seconds;
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    tamsor::testing::TamsorHarness harness("load");
    // The log file at warnings, as deployed; the tests' harness logs everything.
    harness.setPreference("DALogLevel", torvos::Value(4));
    harness.startService();
    // As deployed, the preferences were written long before the checks come:
    // let the file settle, so that checks find it unchanged.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const pid_t service = harness.servicePid();
    const std::string sessionURL = harness.baseURL() + "session";

    // Latency: alternate the two on one connection each, after a warm-up
    // that opens both connections.
    std::atomic<int> failures{0};
    std::vector<double> checkSamples;
    std::vector<double> postSamples;
    std::vector<double> floorSamples;
    {
        Check check(harness.socketPath());
        BarePost post(sessionURL);
        for (int i = 0; i < 10; ++i) {
            failures += !check() + !post() + !check.roundTrip();
        }
        for (int i = 0; i < kLatencySamples; ++i) {
            auto start = Clock::now();
            failures += !post();
            const double postTime = micros(Clock::now() - start);
            postSamples.push_back(postTime);
            start = Clock::now();
            failures += !check.roundTrip();
            floorSamples.push_back(postTime + micros(Clock::now() - start));
            start = Clock::now();
            failures += !check();
            checkSamples.push_back(micros(Clock::now() - start));
        }
    }
    const double idlePrivate = privateDirtyMiB(service);

    // Throughput, with tamsord's private memory sampled while it runs.
    std::atomic<bool> loading{true};
    double loadPrivate = 0;
    std::thread sampler([&] {
        while (loading.load()) {
            loadPrivate = std::max(loadPrivate, privateDirtyMiB(service));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const double checksPerSecond = throughput<Check>(harness.socketPath(), failures);
    loading = false;
    sampler.join();
    const double postsPerSecond = throughput<BarePost>(sessionURL, failures);

    const double checkMedian = median(checkSamples);
    const double postMedian = median(postSamples);
    const double floorMedian = median(floorSamples);
    // Each check against what was measured beside it: the machine's drift
    // during the run weighs on both sides of a pair alike.
    std::vector<double> toPost;
    std::vector<double> toFloor;
    for (std::size_t i = 0; i < checkSamples.size(); ++i) {
        toPost.push_back(checkSamples[i] / postSamples[i]);
        toFloor.push_back(checkSamples[i] / floorSamples[i]);
    }
    const double latencyRatio = median(toFloor);
    const double peak = procMiB(service, "status", "VmHWM:");

    std::printf("single client, %d paired samples\n", kLatencySamples);
    std::printf("  bare POST (kept-alive):   median %7.0f us\n", postMedian);
    std::printf("  availability check:       median %7.0f us\n", checkMedian);
    std::printf("  POST + round trip:        median %7.0f us (floor of a check)\n", floorMedian);
    std::printf("  check / POST:             %.2f (median of the pairs)\n", median(toPost));
    std::printf("  check / floor:            %.2f (median of the pairs; limit %.1f)\n",
                latencyRatio, kMaxLatencyRatio);
    std::printf("%d clients x %d requests\n", kClients, kRequestsPerClient);
    std::printf("  bare POSTs per second:    %7.0f\n", postsPerSecond);
    std::printf("  checks per second:        %7.0f (%.2f of the POSTs)\n", checksPerSecond,
                checksPerSecond / postsPerSecond);
    std::printf("tamsord memory\n");
    std::printf("  peak resident:            %5.1f MiB (limit %.0f)\n", peak, kMaxPeakMiB);
    std::printf("  private dirty, idle:      %5.1f MiB\n", idlePrivate);
    std::printf("  private dirty, under load:%5.1f MiB (limit %.0f)\n", loadPrivate,
                kMaxPrivateUnderLoadMiB);
    std::printf("failed requests: %d\n", failures.load());

    const bool ok = failures == 0 && latencyRatio <= kMaxLatencyRatio && peak > 0 &&
                    peak <= kMaxPeakMiB && loadPrivate > 0 &&
                    loadPrivate <= kMaxPrivateUnderLoadMiB;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    curl_global_cleanup();
    return ok ? 0 : 1;
}
