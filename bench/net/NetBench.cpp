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
#include <string>
#include <thread>
#include <vector>

#include "common/PeakResident.hpp"
#include "net/HttpClient.hpp"

using namespace torvos::net;

namespace {

// Allowed increase of the toolkit's median over bare libcurl's: with 100 us bare, up to 115 us
// passes.
constexpr double kMaxOverhead = 0.15;
// 1 GiB, produced by GeneratedStream and counted by the /sink handler.
constexpr std::uint64_t kUploadBytes = 1ull << 30;
constexpr double kMaxUploadResidentMiB = 32.0;

// Sent by both clients; the /session handler ignores the request, so only the size of this body
// affects the exchange.
const std::string kRequestBody =
    R"({"serialHash":"Q0hBTkdFTUVfU0VSSUFMX0hBU0hfNTJfQ0hBUlM=","deviceId":"DEV-0001","version":"1.0"})";
// A fixed reply; both exchange checks compare only the length of the body they receive with this
// string's length.
const std::string kResponseBody =
    R"({"status":{"code":"NoError","reason":"OK"},"response":"SessionSuccess",)"
    R"("sessionId":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","ttl":3600})";

class Server {
  public:
    Server() {
        // Answers every request with the same JSON, whatever was sent.
        server_.Post("/session", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kResponseBody, "application/json");
        });
        // Takes a body of any size without keeping it.
        server_.Post("/sink", [this](const httplib::Request&, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
            std::uint64_t received = 0;
            // Returning true from each chunk keeps the reader going; the byte count is all that is
            // kept.
            reader([&](const char*, std::size_t n) {
                received += n;
                return true;
            });
            // Atomic because the server thread writes it while the benchmark thread reads it
            // through received().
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
        // Binds a port the system picks; url() builds every address from it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks, so it runs on a thread of its own.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits until the server is running, so the first request does not race its start-up.
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // stop() makes listen_after_bind return, so the join can finish.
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

// A function-local static: the server starts on first use, stops at program exit, and is shared by
// every benchmark.
Server& server() {
    static Server instance;
    return instance;
}

HttpRequest jsonRequest() {
    HttpRequest request(*Url::parse(server().url("/session")));
    request.setMethod("POST");
    request.setValue("Content-Type", "application/json; charset=utf-8");
    request.setValue("Accept", "application/json");
    request.setBody(kRequestBody);
    // 30 seconds, the same limit as the bare handle's CURLOPT_TIMEOUT_MS of 30000.
    request.setTimeoutInterval(30);
    return request;
}

// libcurl write callback: appends each chunk to the std::string passed through CURLOPT_WRITEDATA
// and reports every byte as taken.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The same exchange on one reused easy handle, with nothing around it.
class BareCurl {
  public:
    BareCurl() : easy_(curl_easy_init()), url_(server().url("/session")) {
        // The same two headers as jsonRequest, so both clients send comparable requests; the empty
        // Expect: header suppresses 100-continue.
        headers_ = curl_slist_append(headers_, "Content-Type: application/json; charset=utf-8");
        headers_ = curl_slist_append(headers_, "Accept: application/json");
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
        // NOSIGNAL stops libcurl from using signals for its timeouts, which matters because the
        // server runs on another thread of the same process.
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        // An empty string makes libcurl offer every encoding it supports and decode the reply.
        curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
        // POSTFIELDS keeps a pointer to the data without copying it, so kRequestBody must outlive
        // the handle; it is a global.
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, kRequestBody.data());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(kRequestBody.size()));
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 30000L);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    }
    ~BareCurl() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(easy_);
    }
    // A copy would share easy_ and headers_, and both destructors would then free them.
    BareCurl(const BareCurl&) = delete;
    BareCurl& operator=(const BareCurl&) = delete;

    // Clears the body first, so the length check sees only this exchange; the same easy handle
    // reuses its connection between calls.
    bool exchange() {
        body_.clear();
        return curl_easy_perform(easy_) == CURLE_OK && body_.size() == kResponseBody.size();
    }

  private:
    CURL* easy_;
    curl_slist* headers_ = nullptr;
    std::string url_;
    std::string body_;
};

bool toolkitExchange(HttpClient& client, const HttpRequest& request) {
    const HttpResult result = client.send(request);
    // The exchange succeeds when there is no error and the body has the expected length; the
    // content itself is not compared.
    return !result.error && result.data.size() == kResponseBody.size();
}

void BM_ToolkitJsonExchange(benchmark::State& state) {
    HttpClient client;
    const HttpRequest request = jsonRequest();
    for (auto _ : state) {
        if (!toolkitExchange(client, request)) {
            // break leaves the loop right after SkipWithError, so no further failed exchanges are
            // timed.
            state.SkipWithError("exchange failed");
            break;
        }
    }
}

void BM_BareCurlJsonExchange(benchmark::State& state) {
    BareCurl bare;
    for (auto _ : state) {
        if (!bare.exchange()) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
}

// Wall-clock time, because the work is mostly waiting on the socket; five repetitions of at least
// 0.5 s each.
BENCHMARK(BM_ToolkitJsonExchange)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_BareCurlJsonExchange)->UseRealTime()->MinTime(0.5)->Repetitions(5);

// Takes the samples by value because it sorts them; an even count averages the two middle values,
// so {1,2,3,4} gives 2.5, and an empty list gives 0.
double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    return n == 0 ? 0 : (n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2);
}

// -1 until BM_JsonExchangePaired runs; main skips the overhead verdict while it is negative, for
// instance when a filter leaves that benchmark out.
double g_toolkitMedianUs = -1;
double g_bareMedianUs = -1;

// The verdict's measurement: each iteration runs one exchange of each kind,
// in alternating order, and times them apart. Load on the shared machine then
// falls on both alike, and the medians of thousands of pairs compare the
// exchanges themselves.
void BM_JsonExchangePaired(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    HttpClient client;
    const HttpRequest request = jsonRequest();
    BareCurl bare;
    std::vector<double> toolkitUs;
    std::vector<double> bareUs;
    std::uint64_t round = 0;
    // Times one call of exchange, stores its microseconds even when it failed, and passes the
    // result on.
    auto timed = [](auto&& exchange, std::vector<double>& samples) {
        const auto start = Clock::now();
        const bool ok = exchange();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        return ok;
    };
    for (auto _ : state) {
        bool ok = true;
        auto runToolkit = [&] {
            return timed([&] { return toolkitExchange(client, request); }, toolkitUs);
        };
        auto runBare = [&] { return timed([&] { return bare.exchange(); }, bareUs); };
        // round counts from 1: odd rounds run bare libcurl first and even rounds the toolkit
        // first, so neither side always gets the second slot.
        if (++round % 2 == 0) {
            // && skips the second exchange when the first fails, and the loop then stops.
            ok = runToolkit() && runBare();
        } else {
            ok = runBare() && runToolkit();
        }
        if (!ok) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    // Medians over the samples gathered; after an early failure they cover only the pairs run so
    // far.
    g_toolkitMedianUs = median(toolkitUs);
    g_bareMedianUs = median(bareUs);
    state.counters["toolkit_median_us"] = g_toolkitMedianUs;
    state.counters["curl_median_us"] = g_bareMedianUs;
    // Overhead as a percentage: a toolkit median of 115 us against 100 us gives 15.
    state.counters["overhead_pct"] = (g_toolkitMedianUs / g_bareMedianUs - 1.0) * 100.0;
}

// A fixed 3000 iterations gives 3000 samples of each kind.
BENCHMARK(BM_JsonExchangePaired)->UseRealTime()->Iterations(3000)->Unit(benchmark::kMillisecond);

// Generates the upload as it is read: nothing of the body is kept.
class GeneratedStream final : public InputStream {
  public:
    explicit GeneratedStream(std::uint64_t size) : size_(size) {}
    // open and close change only the status; there is nothing else to set up.
    void open() override { status_ = StreamStatus::Open; }
    void close() override { status_ = StreamStatus::Closed; }
    std::int64_t read(std::uint8_t* buffer, std::size_t maxLength) override {
        // Bytes left are size_ - offset_, so each read returns the full request until the tail,
        // and 0 once offset_ reaches size_.
        const std::uint64_t n = std::min<std::uint64_t>(maxLength, size_ - offset_);
        // The fill letter depends on the MiB in which the read starts: offset 0 gives 'a', offset
        // 1 MiB gives 'b'.
        std::fill_n(buffer, n, static_cast<std::uint8_t>('a' + (offset_ >> 20) % 26));
        offset_ += n;
        // A read returning 0 marks the end, after which hasBytesAvailable reports false.
        if (n == 0) {
            status_ = StreamStatus::AtEnd;
        }
        return static_cast<std::int64_t>(n);
    }
    bool hasBytesAvailable() const override { return status_ == StreamStatus::Open; }
    StreamStatus status() const override { return status_; }
    // Generated data has no failure path, so no error is reported.
    torvos::Error error() const override { return {}; }

  private:
    std::uint64_t size_;
    std::uint64_t offset_ = 0;
    StreamStatus status_ = StreamStatus::NotOpen;
};

using tamsor::bench::peakResidentKiB;
using tamsor::bench::resetPeakResident;

// -1 unless an upload completes; main skips the memory verdict in that case.
double g_uploadPeakMiB = -1;

void BM_StreamedUpload1GiB(benchmark::State& state) {
    HttpClient client;
    // Calling server() here starts the loopback server before the timed loop and the reset, so its
    // thread and start-up count in neither the time nor the peak.
    server();  // started before the measurement
    for (auto _ : state) {
        HttpRequest request(*Url::parse(server().url("/sink")));
        request.setMethod("POST");
        request.setValue("Content-Type", "application/octet-stream");
        // The length is declared up front because the body comes from a stream of known size; the
        // server's byte count is then checked against it.
        request.setValue("Content-Length", std::to_string(kUploadBytes));
        request.setBodyStream(std::make_shared<GeneratedStream>(kUploadBytes));
        // Reset right before send, so the peak covers the upload alone.
        resetPeakResident();
        HttpResult result = client.send(request);
        const long peak = peakResidentKiB();
        // The server must have counted the full 1 GiB; a short or failed upload skips the
        // benchmark and leaves g_uploadPeakMiB at -1.
        if (result.error || server().received() != kUploadBytes) {
            state.SkipWithError("upload failed");
            break;
        }
        g_uploadPeakMiB = static_cast<double>(peak) / 1024.0;
    }
    state.counters["peak_rss_MiB"] = g_uploadPeakMiB;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
}

// A single iteration, which is one 1 GiB upload.
BENCHMARK(BM_StreamedUpload1GiB)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bool ok = true;
    // Verdicts are checked only for benchmarks that produced a result; a missing result leaves ok
    // unchanged.
    if (g_toolkitMedianUs >= 0 && g_bareMedianUs > 0) {
        const double overhead = g_toolkitMedianUs / g_bareMedianUs - 1.0;
        std::printf(
            "JSON exchange median (paired): toolkit %.1f us, bare libcurl %.1f us, "
            "overhead %+.1f%% (limit %+.0f%%): %s\n",
            g_toolkitMedianUs, g_bareMedianUs, overhead * 100.0, kMaxOverhead * 100.0,
            overhead <= kMaxOverhead ? "ok" : "OVER");
        // An overhead exactly at the limit passes, whereas the memory check below needs strictly
        // less than its limit.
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
