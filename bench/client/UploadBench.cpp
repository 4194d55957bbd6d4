// The test-file upload of a 1 GiB file through the library (tamsorctl upload)
// to tamsor-devserver on loopback, against `openssl dgst -md5 FILE` followed by
// `curl -T FILE -X POST` to the same endpoint; its peak resident memory; and
// getFileMD5 against `openssl dgst -md5` on the same file.
//
// Bounds: upload wall time at most 1.1x the pair's, peak resident memory under
// 32 MiB, getFileMD5 at least 0.95x openssl's throughput. Exit 1 when one is
// missed; exit 0 with a message when curl or openssl is missing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "DevServer.hpp"
#include "client/Managers/DAConnectionManager.hpp"

// Declared so that posix_spawnp hands each child the current environment, including the TORVOS_*
// variables that main sets before running tamsorctl.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 1 shifted left by 30 is 1073741824 bytes, which writeBigFile writes as 1024 blocks of 1 MiB.
constexpr std::uint64_t kFileSize = 1ull << 30;
// Each time kept is the smallest over these rounds, so one round slowed by other load does not
// decide the verdict.
constexpr int kRounds = 3;
constexpr double kUploadBound = 1.1;
// Compared with ru_maxrss, which wait4 reports in KiB on Linux; 32 * 1024 KiB is 32 MiB.
constexpr long kMemoryBoundKiB = 32 * 1024;
// Applied to opensslBest / digestBest, a throughput ratio, so getFileMD5 may take up to about
// 1/0.95 = 1.053 times openssl's time.
constexpr double kDigestBound = 0.95;

// Result of one child: status stays -1 and seconds stays 0 when the spawn fails, and status is -1
// when the child does not exit normally.
struct ChildRun {
    int status = -1;
    double seconds = 0;
    long maxRssKiB = 0;
    std::string out;
};

// Runs a program (found on PATH), its stdout kept when `capture` is set.
ChildRun runChild(const std::vector<std::string>& args, const fs::path& outFile) {
    // argv points into the strings held by args, so args must outlive the spawn; the trailing
    // nullptr ends the list as posix_spawnp requires.
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's descriptor 1 is opened on outFile and truncated, so after a successful spawn the
    // file holds only this child's stdout; stderr stays on the bench's own terminal.
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    ChildRun run;
    pid_t pid = -1;
    // The clock starts before the spawn, so every measured time includes process start-up, for
    // tamsorctl just as for openssl and curl.
    const auto start = Clock::now();
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // A child ended by a signal reports -1, which callers treat as failure like any nonzero
        // exit.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.maxRssKiB = usage.ru_maxrss;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(outFile);
    run.out.assign(std::istreambuf_iterator<char>(in), {});
    return run;
}

// Tries each PATH entry with the program name appended and returns true at the first executable
// match; an unset PATH gives false.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        // When no colon is left, rest becomes empty and the loop ends; "/usr/bin:/bin" tries
        // /usr/bin/curl and then /bin/curl.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return false;
}

// A temporary folder removed with everything in it, the 1 GiB file included.
struct Scratch {
    fs::path dir;
    Scratch() {
        // mkdtemp replaces the six X characters in place, so the buffer must be writable, and
        // afterwards pattern holds the path of the created folder.
        std::string pattern = (fs::temp_directory_path() / "bench-upload-XXXXXX").string();
        // When mkdtemp fails, dir stays empty, and main checks for that before using it.
        dir = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
    }
    ~Scratch() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing if removal fails; this also
        // removes the hard link and the output file.
        fs::remove_all(dir, ignored);
    }
};

bool writeBigFile(const fs::path& path) {
    // One 1 MiB block of seeded pseudo-random bytes, so the file has the same content on every
    // run.
    std::vector<char> block(1 << 20);
    std::mt19937_64 random(42);
    // i + 8 <= size keeps every 8-byte memcpy inside the block; 1 MiB is a multiple of 8, so the
    // whole block is filled.
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        const std::uint64_t v = random();
        std::memcpy(block.data() + i, &v, 8);
    }
    std::ofstream out(path, std::ios::binary);
    // written grows by 1 MiB per pass, giving 1024 writes for the 1 GiB file.
    for (std::uint64_t written = 0; written < kFileSize; written += block.size()) {
        block[0] = static_cast<char>(written >> 20);  // no two blocks alike
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // flush() returns the stream, which converts to false if any write or the flush failed, for
    // instance on a full disk.
    return static_cast<bool>(out.flush());
}

}  // namespace

int main() {
    // Checked first, so a machine without curl or openssl exits 0 before the 1 GiB file is
    // written.
    if (!onPath("curl") || !onPath("openssl")) {
        std::printf(
            "bench_client: skipped: the curl and openssl programs are needed "
            "(Debian packages curl and openssl)\n");
        return 0;
    }
    Scratch scratch;
    if (scratch.dir.empty()) {
        std::fprintf(stderr, "bench_client: cannot make a temporary folder\n");
        return 1;
    }
    const fs::path file = scratch.dir / "data.bin";
    const fs::path out = scratch.dir / "out";
    if (!writeBigFile(file)) {
        std::fprintf(stderr, "bench_client: cannot write %s\n", file.c_str());
        return 1;
    }

    // The server digests uploads as they arrive and keeps none of them.
    tamsor::devserver::Options options;
    // One byte above the file size, so a body of exactly kFileSize stays within the limit.
    options.maxUploadBody = kFileSize + 1;
    tamsor::devserver::DevServer server(options);
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "bench_client: %s\n", error.c_str());
        return 1;
    }
    { std::ofstream(scratch.dir / "answers.json") << R"({"SerialNumber":"C02XK1ZQJGH5"})"; }
    ::setenv("TORVOS_PREFERENCES_DIR", (scratch.dir / "prefs").c_str(), 1);
    ::setenv("TORVOS_DEVICE_ANSWERS", (scratch.dir / "answers.json").c_str(), 1);
    ::setenv("TORVOS_LOG_CONSOLE_LEVEL", "3", 1);
    // TAMSORCTL_PATH is supplied by the build; because it is a path, posix_spawnp runs that file
    // directly instead of searching PATH.
    const std::string tamsorctl = TAMSORCTL_PATH;
    // Stores the devserver's base URL under CustomServerURL for the tool; the exit status of these
    // two writes is not checked, so a failure shows up only at the session step.
    runChild({tamsorctl, "defaults", "write", "com.velmora.Diagnostics", "Server", "5"}, out);
    runChild({tamsorctl, "defaults", "write", "com.velmora.Diagnostics", "CustomServerURL",
              server.baseURL()},
             out);
    // The session id is the first line of the tool's stdout; empty output gives an empty id, which
    // ends the bench.
    const ChildRun session = runChild({tamsorctl, "session"}, out);
    const std::string sessionId = session.out.substr(0, session.out.find('\n'));
    if (session.status != 0 || sessionId.empty()) {
        std::fprintf(stderr, "bench_client: no session from the devserver\n");
        return 1;
    }
    // Computed once before the rounds: the same value goes into curl's QVR-file-MD5 header and is
    // the reference for the timed getFileMD5 calls.
    const auto md5 = tamsor::DAConnectionManager::getFileMD5(file);  // also warms the page cache
    if (!md5) {
        std::fprintf(stderr, "bench_client: cannot digest %s\n", file.c_str());
        return 1;
    }
    // Test id 7 and data id bench in the path match the --test-id and --data-id given to tamsorctl
    // upload, so both clients post to the same resource.
    const std::string url = server.baseURL() + "results/7/data/bench";
    const std::string size = std::to_string(kFileSize);

    // 1e9 seconds is larger than any real round, so the first round's times replace it through
    // std::min.
    double pairBest = 1e9, uploadBest = 1e9, opensslBest = 1e9, digestBest = 1e9;
    // Memory keeps the worst round through std::max, while the times keep the best.
    long uploadRss = 0;
    for (int round = 0; round < kRounds; ++round) {
        // openssl, then curl: what a script would do.
        const ChildRun digest = runChild({"openssl", "dgst", "-md5", file.string()}, out);
        // -w %{http_code} makes curl print only the status code on stdout, which runChild
        // captures; the response body goes to /dev/null.
        const ChildRun post = runChild({"curl", "-sS",
                                        "-o",   "/dev/null",
                                        "-w",   "%{http_code}",
                                        "-T",   file.string(),
                                        "-X",   "POST",
                                        "-H",   "Diagnostic-Session-ID: " + sessionId,
                                        "-H",   "Diagnostic-Device-ID: DEV-0001",
                                        "-H",   "QVR-file-sequence: 1",
                                        "-H",   "QVR-total-files: 1",
                                        "-H",   "QVR-file-MD5: " + *md5,
                                        "-H",   "QVR-file-size: " + size,
                                        "-H",   "Content-Type: application/octet-stream",
                                        url},
                                       out);
        // Without -f, curl exits 0 even on an HTTP error status, so the printed code must also be
        // exactly "200".
        if (digest.status != 0 || post.status != 0 || post.out != "200") {
            std::fprintf(stderr, "bench_client: the openssl/curl pair failed (curl: %s)\n",
                         post.out.c_str());
            return 1;
        }
        // The pair's time is the sum of both children's times, each with its own process start-up.
        pairBest = std::min(pairBest, digest.seconds + post.seconds);
        opensslBest = std::min(opensslBest, digest.seconds);

        // The library deletes what it uploaded: it gets a second name of the file.
        const fs::path link = scratch.dir / "upload.bin";
        // A hard link shares the file's data, so when the upload removes upload.bin, data.bin
        // survives for the next round without copying 1 GiB; create_hard_link throws if the name
        // still exists, so the previous round's upload must have removed it.
        fs::create_hard_link(file, link);
        const ChildRun upload = runChild(
            {tamsorctl, "upload", link.string(), "--device-id", "DEV-0001", "--test-id", "7",
             "--data-id", "bench", "--sequence", "1", "--total", "1", "--session", sessionId},
            out);
        // A link that still exists counts as failure, because the upload is expected to delete
        // what it sent.
        if (upload.status != 0 || fs::exists(link)) {
            std::fprintf(stderr, "bench_client: the library upload failed\n");
            return 1;
        }
        uploadBest = std::min(uploadBest, upload.seconds);
        uploadRss = std::max(uploadRss, upload.maxRssKiB);

        // Timed in-process with no process start-up, whereas openssl's time includes its own.
        const auto start = Clock::now();
        // Compares two optionals, so an absent result also counts as a mismatch.
        if (tamsor::DAConnectionManager::getFileMD5(file) != md5) {
            std::fprintf(stderr, "bench_client: getFileMD5 disagrees with itself\n");
            return 1;
        }
        digestBest =
            std::min(digestBest, std::chrono::duration<double>(Clock::now() - start).count());
    }

    // gib is 1.0 for this file; gib * 1024 / seconds gives MiB/s, so 2.0 s gives 512 MiB/s.
    const double gib = static_cast<double>(kFileSize) / (1 << 30);
    // Below 1 means the library beat the pair; 2.2 s against 2.0 s gives 1.1, the largest ratio
    // still accepted.
    const double uploadRatio = uploadBest / pairBest;
    // With openssl at 1.0 s and getFileMD5 at 1.05 s the ratio is 0.952, just above the bound.
    const double digestRatio = opensslBest / digestBest;  // throughput: higher is better
    std::printf("1 GiB file, best of %d rounds\n", kRounds);
    std::printf(
        "upload through the library: %.2f s (%.0f MiB/s), openssl + curl: %.2f s; "
        "ratio %.3f (bound %.2f)\n",
        uploadBest, gib * 1024 / uploadBest, pairBest, uploadRatio, kUploadBound);
    std::printf("library upload peak resident memory: %.1f MiB (bound %ld MiB)\n",
                uploadRss / 1024.0, kMemoryBoundKiB / 1024);
    std::printf(
        "getFileMD5: %.2f s (%.0f MiB/s), openssl dgst -md5: %.2f s (%.0f MiB/s); "
        "throughput ratio %.3f (bound %.2f)\n",
        digestBest, gib * 1024 / digestBest, opensslBest, gib * 1024 / opensslBest, digestRatio,
        kDigestBound);
    bool ok = true;
    if (uploadRatio > kUploadBound) {
        std::printf("MISSED: the upload takes more than %.2fx the openssl + curl pair\n",
                    kUploadBound);
        ok = false;
    }
    // >= makes exactly 32 MiB a miss, because the bound is strictly under.
    if (uploadRss >= kMemoryBoundKiB) {
        std::printf("MISSED: the upload's peak resident memory is not under 32 MiB\n");
        ok = false;
    }
    if (digestRatio < kDigestBound) {
        std::printf("MISSED: getFileMD5 is slower than %.2fx openssl\n", kDigestBound);
        ok = false;
    }
    // All three checks run before the return, so every missed bound gets printed.
    return ok ? 0 : 1;
}
