// Multipart forms with one 1 GiB file part (a temporary file in /tmp, removed
// afterwards):
// - written to a file by the file writer, and sent to the development server
//   (an endpoint that reads the body and keeps nothing): each must reach at
//   least half the throughput of `cp` of the same file, timed in the same run,
//   with a peak resident memory under 32 MiB;
// - the MIME lookups and the sniffer, in ns per call (Google Benchmark).
// Prints the figures and ratios; exits with 1 when a bound is missed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DevServer.hpp"
#include "dispatch/Dispatch.hpp"
#include "http/NUCMimeTypes.hpp"
#include "http/multipart/NUCURLRequestMultipartGenerator.hpp"
#include "net/HttpClient.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tamsor::NUCMimeTypes;
using tamsor::NUCMultipartFormData;
using tamsor::NUCURLRequestMultipartGenerator;

constexpr std::uint64_t kFileBytes = 1ull << 30;
constexpr double kMinRatio = 0.5;
constexpr double kMaxResidentMiB = 32.0;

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

void resetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

bool makeFile(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::uint64_t written = 0; written < kFileBytes && out; written += block.size()) {
        std::fill(block.begin(), block.end(), static_cast<char>('a' + (written >> 20) % 26));
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return static_cast<bool>(out);
}

std::optional<torvos::net::HttpRequest> formRequest(NUCURLRequestMultipartGenerator& generator,
                                                    const std::string& url,
                                                    const std::filesystem::path& file) {
    return generator.multipartFormRequestWithMethod(
        "POST", url, torvos::Value(), [&](NUCMultipartFormData& form) {
            form.appendPartWithFormData(std::vector<std::uint8_t>{'1'}, "id", {}, {});
            form.appendPartWithFileURL(torvos::net::Url::fileUrl(file), "file", {});
        });
}

struct Figure {
    double seconds = -1;
    double peakMiB = -1;
};

Figure timeCp(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::string command = "cp '" + from.string() + "' '" + to.string() + "'";
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    Figure figure{seconds(Clock::now() - start)};
    std::filesystem::remove(to);
    if (status != 0) {
        figure.seconds = -1;
    }
    return figure;
}

Figure timeFileWriter(const std::filesystem::path& file, const std::filesystem::path& to) {
    NUCURLRequestMultipartGenerator generator;
    auto request = formRequest(generator, "http://127.0.0.1/", file);
    if (!request || !request->bodyStream()) {
        return {};
    }
    bool done = false;
    torvos::Error outcome;
    resetPeakResident();
    const auto start = Clock::now();
    generator.requestWithMultipartFormRequest(*request, torvos::net::Url::fileUrl(to),
                                              [&](const torvos::Error& error) {
                                                  outcome = error;
                                                  done = true;
                                              });
    torvos::dispatch::mainQueue().runUntil([&] { return done; }, std::chrono::minutes(10));
    Figure figure{seconds(Clock::now() - start), peakResidentKiB() / 1024.0};
    std::error_code ec;
    const auto size = std::filesystem::file_size(to, ec);
    std::filesystem::remove(to, ec);
    if (!done || outcome || size <= kFileBytes) {
        std::fprintf(stderr, "file writer failed: %s\n", outcome.localizedDescription().c_str());
        figure.seconds = -1;
    }
    return figure;
}

Figure timeSend(const std::filesystem::path& file) {
    tamsor::devserver::Options options;
    options.maxUploadBody = 2 * kFileBytes;
    options.threads = 4;
    tamsor::devserver::DevServer server(options);
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "devserver: %s\n", error.c_str());
        return {};
    }
    NUCURLRequestMultipartGenerator generator;
    auto request = formRequest(
        generator, "http://127.0.0.1:" + std::to_string(server.port()) + "/_control/discard", file);
    if (!request) {
        return {};
    }
    request->setTimeoutInterval(600);
    torvos::net::HttpClient client;
    resetPeakResident();
    const auto start = Clock::now();
    const torvos::net::HttpResult result = client.send(*request);
    Figure figure{seconds(Clock::now() - start), peakResidentKiB() / 1024.0};
    if (result.error || !result.response || result.response->statusCode() != 200) {
        std::fprintf(stderr, "send failed: %s\n", result.error.localizedDescription().c_str());
        figure.seconds = -1;
    }
    return figure;
}

void BM_MimeTypeForFileExtension(benchmark::State& state) {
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

bool verdict(const char* what, const Figure& figure, double cpSeconds) {
    if (figure.seconds <= 0 || cpSeconds <= 0) {
        std::printf("%s: FAILED to run\n", what);
        return false;
    }
    const double mibPerSecond = kFileBytes / 1048576.0 / figure.seconds;
    const double ratio = cpSeconds / figure.seconds;
    const bool ok = ratio >= kMinRatio && figure.peakMiB < kMaxResidentMiB;
    std::printf(
        "%s: %.2f s, %.0f MiB/s, %.2fx cp (limit %.1fx), peak resident %.1f MiB (limit %.0f "
        "MiB): %s\n",
        what, figure.seconds, mibPerSecond, ratio, kMinRatio, figure.peakMiB, kMaxResidentMiB,
        ok ? "ok" : "MISSED");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto dir =
        std::filesystem::temp_directory_path() / ("bench-multipart-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "large.bin";
    bool ok = makeFile(file);
    if (!ok) {
        std::printf("cannot make the 1 GiB file in %s\n", dir.c_str());
    } else {
        const Figure cp = timeCp(file, dir / "copy.bin");
        std::printf("cp of 1 GiB: %.2f s, %.0f MiB/s\n", cp.seconds,
                    kFileBytes / 1048576.0 / cp.seconds);
        ok = verdict("form with a 1 GiB file part written to a file",
                     timeFileWriter(file, dir / "form.bin"), cp.seconds);
        ok = verdict("form with a 1 GiB file part sent to the development server", timeSend(file),
                     cp.seconds) &&
             ok;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ok ? 0 : 1;
}
