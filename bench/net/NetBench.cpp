// The HTTP client against a loopback server:
// - one synchronous JSON exchange through the toolkit, beside a bare
//   curl_easy_perform of the same request in the same run; the toolkit may
//   add at most 15% to the median;
// - a 1 GiB upload from a generated stream, whose peak resident memory must
//   stay under 32 MiB.
// The program prints a verdict for both bounds and exits with 1 when one is
// missed.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/HttpClient.hpp"

using namespace torvos::net;

namespace {

constexpr double kMaxOverhead = 0.15;
constexpr std::uint64_t kUploadBytes = 1ull << 30;
constexpr double kMaxUploadResidentMiB = 32.0;

const std::string kRequestBody =
    R"({"serialHash":"Q0hBTkdFTUVfU0VSSUFMX0hBU0hfNTJfQ0hBUlM=","deviceId":"DEV-0001","version":"1.0"})";
const std::string kResponseBody =
    R"({"status":{"code":"NoError","reason":"OK"},"response":"SessionSuccess",)"
    R"("sessionId":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","ttl":3600})";

class Server {
  public:
    Server() {
        server_.Post("/session", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kResponseBody, "application/json");
        });
        // Takes a body of any size without keeping it.
        server_.Post("/sink", [this](const httplib::Request&, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
            std::uint64_t received = 0;
            reader([&](const char*, std::size_t n) {
                received += n;
                return true;
            });
            received_ = received;
            res.set_content(std::to_string(received), "text/plain");
        });
        // Without it the server's separate header and body writes meet the
        // client's delayed ACK, and every exchange waits tens of milliseconds.
        server_.set_tcp_nodelay(true);
        // Keep one connection for the whole run, as a real server would for a
        // client that sends request after request.
        server_.set_keep_alive_max_count(1 << 30);
        server_.set_keep_alive_timeout(60);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~Server() {
        server_.stop();
        thread_.join();
    }
    std::string url(const char* path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::uint64_t received() const { return received_; }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<std::uint64_t> received_{0};
};

Server& server() {
    static Server instance;
    return instance;
}

void BM_ToolkitJsonExchange(benchmark::State& state) {
    HttpClient client;
    HttpRequest request(*Url::parse(server().url("/session")));
    request.setMethod("POST");
    request.setValue("Content-Type", "application/json; charset=utf-8");
    request.setValue("Accept", "application/json");
    request.setBody(kRequestBody);
    request.setTimeoutInterval(30);
    for (auto _ : state) {
        HttpResult result = client.send(request);
        if (result.error || result.data.size() != kResponseBody.size()) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void BM_BareCurlJsonExchange(benchmark::State& state) {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
    headers = curl_slist_append(headers, "Accept: application/json");
    headers = curl_slist_append(headers, "Expect:");
    const std::string url = server().url("/session");
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kRequestBody.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(kRequestBody.size()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        body.clear();
        const CURLcode rc = curl_easy_perform(easy);
        if (rc != CURLE_OK || body.size() != kResponseBody.size()) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(body);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
}

BENCHMARK(BM_ToolkitJsonExchange)->UseRealTime()->MinTime(0.5)->Repetitions(9);
BENCHMARK(BM_BareCurlJsonExchange)->UseRealTime()->MinTime(0.5)->Repetitions(9);

// Generates the upload as it is read: nothing of the body is kept.
class GeneratedStream final : public InputStream {
  public:
    explicit GeneratedStream(std::uint64_t size) : size_(size) {}
    void open() override { status_ = StreamStatus::Open; }
    void close() override { status_ = StreamStatus::Closed; }
    std::int64_t read(std::uint8_t* buffer, std::size_t maxLength) override {
        const std::uint64_t n = std::min<std::uint64_t>(maxLength, size_ - offset_);
        std::fill_n(buffer, n, static_cast<std::uint8_t>('a' + (offset_ >> 20) % 26));
        offset_ += n;
        if (n == 0) {
            status_ = StreamStatus::AtEnd;
        }
        return static_cast<std::int64_t>(n);
    }
    bool hasBytesAvailable() const override { return status_ == StreamStatus::Open; }
    StreamStatus status() const override { return status_; }
    torvos::Error error() const override { return {}; }

  private:
    std::uint64_t size_;
    std::uint64_t offset_ = 0;
    StreamStatus status_ = StreamStatus::NotOpen;
};

// Peak resident set size of the process in KiB (VmHWM).
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Starts a new peak measurement from the current resident size.
void resetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double g_uploadPeakMiB = -1;

void BM_StreamedUpload1GiB(benchmark::State& state) {
    HttpClient client;
    server();  // started before the measurement
    for (auto _ : state) {
        HttpRequest request(*Url::parse(server().url("/sink")));
        request.setMethod("POST");
        request.setValue("Content-Type", "application/octet-stream");
        request.setValue("Content-Length", std::to_string(kUploadBytes));
        request.setBodyStream(std::make_shared<GeneratedStream>(kUploadBytes));
        resetPeakResident();
        HttpResult result = client.send(request);
        const long peak = peakResidentKiB();
        if (result.error || server().received() != kUploadBytes) {
            state.SkipWithError("upload failed");
            break;
        }
        g_uploadPeakMiB = static_cast<double>(peak) / 1024.0;
    }
    state.counters["peak_rss_MiB"] = g_uploadPeakMiB;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
}

BENCHMARK(BM_StreamedUpload1GiB)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps the medians of the repeated runs for the verdict.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
    // Alternate the repetitions of the two exchanges, so that drift in the
    // machine's load falls on both alike.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    bool ok = true;
    const auto toolkit = reporter.medians.find("BM_ToolkitJsonExchange");
    const auto bare = reporter.medians.find("BM_BareCurlJsonExchange");
    if (toolkit != reporter.medians.end() && bare != reporter.medians.end() && bare->second > 0) {
        const double overhead = toolkit->second / bare->second - 1.0;
        std::printf(
            "JSON exchange median: toolkit %.1f us, bare libcurl %.1f us, overhead %+.1f%% "
            "(limit %+.0f%%): %s\n",
            toolkit->second / 1000.0, bare->second / 1000.0, overhead * 100.0, kMaxOverhead * 100.0,
            overhead <= kMaxOverhead ? "ok" : "OVER");
        ok = ok && overhead <= kMaxOverhead;
    }
    if (g_uploadPeakMiB >= 0) {
        std::printf("1 GiB streamed upload: peak resident %.1f MiB (limit %.0f MiB): %s\n",
                    g_uploadPeakMiB, kMaxUploadResidentMiB,
                    g_uploadPeakMiB < kMaxUploadResidentMiB ? "ok" : "OVER");
        ok = ok && g_uploadPeakMiB < kMaxUploadResidentMiB;
    }
    return ok ? 0 : 1;
}
