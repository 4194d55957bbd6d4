// Multipart forms with one 1 GiB file part (a temporary file in /tmp, removed
// afterwards):
// - written to a file by the file writer: at least half the throughput of
//   `cp` of the same file, timed in the same run;
// - sent to the development server (an endpoint that reads the body and keeps
//   nothing): at least half the throughput of bare libcurl sending the same
//   form to the same endpoint, and reported against `cp`;
// - both with a peak resident memory under 32 MiB;
// - the MIME lookups and the sniffer, in ns per call (Google Benchmark).
// Prints the figures and ratios; exits with 1 when a bound is missed.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DevServer.hpp"
#include "common/PeakResident.hpp"
#include "dispatch/Dispatch.hpp"
#include "http/NUCMimeTypes.hpp"
#include "http/multipart/NUCURLRequestMultipartGenerator.hpp"
#include "net/HttpClient.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tamsor::NUCMimeTypes;
using tamsor::NUCMultipartFormData;
using tamsor::NUCURLRequestMultipartGenerator;

// 1 GiB, written by makeFile as 1024 blocks of 1 MiB.
constexpr std::uint64_t kFileBytes = 1ull << 30;
// Floor on reference seconds divided by measured seconds; 0.5 lets the measured run take up to
// twice as long as the reference.
constexpr double kMinRatio = 0.5;
// Compared with VmHWM read after resetPeakResident, which is the peak since that reset.
constexpr double kMaxResidentMiB = 32.0;

using tamsor::bench::peakResidentKiB;
using tamsor::bench::resetPeakResident;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Each 1 MiB block holds one letter chosen by block index: block 0 is 'a', block 25 is 'z', and
// block 26 is 'a' again.
bool makeFile(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    // The loop stops once the stream fails, and the stream state returned at the end reports that
    // failure.
    for (std::uint64_t written = 0; written < kFileBytes && out; written += block.size()) {
        std::fill(block.begin(), block.end(), static_cast<char>('a' + (written >> 20) % 26));
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return static_cast<bool>(out);
}

std::optional<torvos::net::HttpRequest> formRequest(NUCURLRequestMultipartGenerator& generator,
                                                    const std::string& url,
                                                    const std::filesystem::path& file) {
    // The form holds a one-byte field named id containing '1', followed by the file part named
    // file.
    return generator.multipartFormRequestWithMethod(
        "POST", url, torvos::Value(), [&](NUCMultipartFormData& form) {
            // Same parts, in the same order and with the same contents, as the bare libcurl form
            // in timeBareCurl, so both send comparable bodies.
            form.appendPartWithFormData(std::vector<std::uint8_t>{'1'}, "id", {}, {});
            form.appendPartWithFileURL(torvos::net::Url::fileUrl(file), "file", {});
        });
}

// -1 in a field means it was not measured; verdict treats seconds <= 0 as a failed run.
struct Figure {
    double seconds = -1;
    double peakMiB = -1;
};

Figure timeCp(const std::filesystem::path& from, const std::filesystem::path& to) {
    // cp runs through the shell, so both paths are wrapped in single quotes.
    const std::string command = "cp '" + from.string() + "' '" + to.string() + "'";
    ::sync();  // no writeback of earlier files during the measurement
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    // Only seconds is set and peakMiB stays -1; verdict reads only the peak of the measured
    // figure, never the reference's.
    Figure figure{seconds(Clock::now() - start)};
    // The copy is removed at once so it does not hold 1 GiB of disk during the later runs.
    std::filesystem::remove(to);
    if (status != 0) {
        figure.seconds = -1;
    }
    return figure;
}

Figure timeFileWriter(const std::filesystem::path& file, const std::filesystem::path& to) {
    NUCURLRequestMultipartGenerator generator;
    auto request = formRequest(generator, "http://127.0.0.1/", file);
    // The file writer works from the streamed body, so a request without a body stream is returned
    // as a failed run with seconds -1.
    if (!request || !request->bodyStream()) {
        return {};
    }
    bool done = false;
    torvos::Error outcome;
    ::sync();
    // Reset right before the write, so the peak covers only the form writing.
    resetPeakResident();
    const auto start = Clock::now();
    // The writer reports through the callback, which is the only place done and outcome are set.
    generator.requestWithMultipartFormRequest(*request, torvos::net::Url::fileUrl(to),
                                              [&](const torvos::Error& error) {
                                                  outcome = error;
                                                  done = true;
                                              });
    // Runs the main queue until done is set or ten minutes pass; after a timeout done stays false
    // and the run counts as failed.
    torvos::dispatch::mainQueue().runUntil([&] { return done; }, std::chrono::minutes(10));
    // The peak is read right after the wait, before the output is removed.
    Figure figure{seconds(Clock::now() - start), peakResidentKiB() / 1024.0};
    std::error_code ec;
    // The size is read before the file is removed; the error_code overloads keep both calls from
    // throwing.
    const auto size = std::filesystem::file_size(to, ec);
    std::filesystem::remove(to, ec);
    // Boundaries and part headers surround the 1 GiB part, so the written form must be larger than
    // the file; an equal or smaller size means the part was cut short.
    if (!done || outcome || size <= kFileBytes) {
        std::fprintf(stderr, "file writer failed: %s\n", outcome.localizedDescription().c_str());
        figure.seconds = -1;
    }
    return figure;
}

// Reports all size * count bytes as handled so libcurl continues the transfer; the response body
// itself is dropped.
std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// The same form (a field, then the file) sent by bare libcurl's own
// multipart support: what the transport and the server allow.
Figure timeBareCurl(const std::string& url, const std::filesystem::path& file) {
    CURL* easy = curl_easy_init();
    curl_mime* mime = curl_mime_init(easy);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "id");
    curl_mime_data(part, "1", 1);
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    // curl_mime_filedata makes libcurl read the file during the transfer, so the 1 GiB part is
    // streamed rather than loaded into memory.
    curl_mime_filedata(part, file.c_str());
    // An empty Expect: header stops libcurl from sending Expect: 100-continue and waiting for the
    // server before it sends the body.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discardBody);
    // Reset just before perform, so the peak includes libcurl's own buffers for this upload.
    resetPeakResident();
    const auto start = Clock::now();
    const CURLcode code = curl_easy_perform(easy);
    Figure figure{seconds(Clock::now() - start), peakResidentKiB() / 1024.0};
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // A transport error and a non-200 status both mark the run failed; status stays 0 when no
    // response arrived.
    if (code != CURLE_OK || status != 200) {
        std::fprintf(stderr, "bare libcurl send failed: %s (HTTP %ld)\n", curl_easy_strerror(code),
                     status);
        figure.seconds = -1;
    }
    // Cleanup comes after the figure is taken, so freeing the handles is outside the timing.
    curl_slist_free_all(headers);
    curl_mime_free(mime);
    curl_easy_cleanup(easy);
    return figure;
}

Figure timeSend(const std::string& url, const std::filesystem::path& file) {
    NUCURLRequestMultipartGenerator generator;
    auto request = formRequest(generator, url, file);
    if (!request) {
        return {};
    }
    // 600 seconds, the same ten minutes the file writer is given.
    request->setTimeoutInterval(600);
    torvos::net::HttpClient client;
    resetPeakResident();
    const auto start = Clock::now();
    // send is synchronous, so start and end bracket the whole upload and the response.
    const torvos::net::HttpResult result = client.send(*request);
    Figure figure{seconds(Clock::now() - start), peakResidentKiB() / 1024.0};
    // An error, a missing response or any status other than 200 fails the run, and the response
    // body is printed with the message.
    if (result.error || !result.response || result.response->statusCode() != 200) {
        std::fprintf(stderr, "send failed: %s (HTTP %lld) %s\n",
                     result.error.localizedDescription().c_str(),
                     result.response ? static_cast<long long>(result.response->statusCode()) : 0LL,
                     std::string(result.data.begin(), result.data.end()).c_str());
        figure.seconds = -1;
    }
    return figure;
}

void BM_MimeTypeForFileExtension(benchmark::State& state) {
    // Inputs are cycled by i % 4, so consecutive calls see different extensions, one of them in
    // upper case.
    const char* extensions[] = {"jpg", "PDF", "zip", "unknownext"};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NUCMimeTypes::mimeTypeForFileExtension(extensions[i++ % 4]));
    }
}
BENCHMARK(BM_MimeTypeForFileExtension);

void BM_FileExtensionForMimeType(benchmark::State& state) {
    const char* types[] = {"image/png", "application/pdf", "text/plain", "audio/aiff"};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NUCMimeTypes::fileExtensionForMimeType(types[i++ % 4]));
    }
}
BENCHMARK(BM_FileExtensionForMimeType);

void BM_GuessMimeTypeFromData(benchmark::State& state) {
    // Four samples of different lengths, down to two bytes, cycled so that consecutive calls see
    // different data.
    const std::vector<std::vector<std::uint8_t>> samples = {
        {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13},
        {0xFF, 0xD8, 0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0},
        {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't'},
        {'A', 'C'}};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NUCMimeTypes::guessMimeTypeFromData(samples[i++ % 4]));
    }
}
BENCHMARK(BM_GuessMimeTypeFromData);

// MiB/s from the fixed 1 GiB size: 1024 MiB in 4 s gives 256 MiB/s. A figure with seconds -1 gives
// a negative value.
double mibPerSecond(const Figure& figure) {
    return kFileBytes / 1048576.0 / figure.seconds;
}

// Prints the figure against a reference run of the same bytes; true when the
// throughput is at least kMinRatio of the reference's (when `bounded`) and the
// peak resident memory stays under the limit.
bool verdict(const char* what, const Figure& figure, const char* reference, const Figure& against,
             bool bounded) {
    // If either run failed, FAILED is printed and false returned without computing a ratio.
    if (figure.seconds <= 0 || against.seconds <= 0) {
        std::printf("%s: FAILED to run\n", what);
        return false;
    }
    // Both runs move the same bytes, so reference time over measured time equals measured
    // throughput over reference throughput; cp at 2 s and the writer at 3 s gives 0.67, above the
    // 0.5 floor.
    const double ratio = against.seconds / figure.seconds;
    // When bounded is false the ratio is only printed, but the memory limit still applies.
    const bool fast = !bounded || ratio >= kMinRatio;
    const bool small = figure.peakMiB < kMaxResidentMiB;
    std::printf("%s: %.2f s, %.0f MiB/s, %.2fx %s%s, peak resident %.1f MiB (limit %.0f MiB): %s\n",
                what, figure.seconds, mibPerSecond(figure), ratio, reference,
                bounded ? " (limit 0.5x)" : "", figure.peakMiB, kMaxResidentMiB,
                fast && small ? "ok" : "MISSED");
    return fast && small;
}

}  // namespace

// Google Benchmark runs only the registered MIME benchmarks; the 1 GiB measurements follow,
// outside it.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The process id in the folder name keeps concurrent runs out of each other's files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("bench-multipart-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "large.bin";
    bool ok = makeFile(file);
    if (!ok) {
        std::printf("cannot make the 1 GiB file in %s\n", dir.c_str());
    } else {
        // cp is timed first and is the reference for the file writer and for the reported send.
        const Figure cp = timeCp(file, dir / "copy.bin");
        std::printf("cp of the 1 GiB file: %.2f s, %.0f MiB/s\n", cp.seconds, mibPerSecond(cp));
        const Figure written = timeFileWriter(file, dir / "form.bin");
        ok = verdict("form with a 1 GiB file part written to a file", written, "cp", cp, true);

        tamsor::devserver::Options options;
        // Twice the file size leaves room for the boundaries and part headers around the 1 GiB
        // part.
        options.maxUploadBody = 2 * kFileBytes;
        options.threads = 4;
        tamsor::devserver::DevServer server(options);
        std::string error;
        if (!server.start(&error)) {
            std::printf("development server: %s\n", error.c_str());
            ok = false;
        } else {
            const std::string url =
                "http://127.0.0.1:" + std::to_string(server.port()) + "/_control/discard";
            // Bare libcurl runs before the toolkit send, against the same discard endpoint and the
            // same file.
            const Figure bare = timeBareCurl(url, file);
            const Figure sent = timeSend(url, file);
            std::printf("bare libcurl multipart upload of the same file: %.2f s, %.0f MiB/s\n",
                        bare.seconds, mibPerSecond(bare));
            // The server's HTTP library parses the form in 4 KiB reads: against
            // cp the send is reported, against the same upload by bare libcurl
            // it is bounded.
            verdict("form with a 1 GiB file part sent to the development server", sent, "cp", cp,
                    false);
            // verdict is evaluated before && ok, so its line is printed even when ok is already
            // false, and an earlier miss still holds.
            ok = verdict("form with a 1 GiB file part sent to the development server", sent,
                         "bare libcurl", bare, true) &&
                 ok;
        }
    }
    // The error_code overload means cleanup cannot throw; the folder is removed whether or not the
    // runs succeeded.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ok ? 0 : 1;
}
