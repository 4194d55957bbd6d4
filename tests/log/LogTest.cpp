/*
 * Exercises the log facility against a temporary preferences and log directory created for each
 * test. Setup points TORVOS_PREFERENCES_DIR and TORVOS_LOG_DIR at a fresh mkdtemp directory,
 * clears the preferences cache and registers the Diagnostics configuration; teardown puts the
 * global and console maxima back. Tests set levels through the DALogLevel preference, the console
 * setter and the global maximum. They then inspect three sinks: stderr redirected into a file by
 * StderrCapture, the Diagnostics.log file, and the records gathered by Recorder. The counted
 * helper bumps gEvaluations, so a test can show that TORVOS_LOG arguments are evaluated only when
 * some sink takes the level.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/Log.hpp"
#include "logging/DALoggingInit.hpp"
#include "preferences/Preferences.hpp"

namespace torvos::log {
namespace {

namespace fs = std::filesystem;
using tamsor::kDiagnosticsLogName;

// Reads the whole file as raw bytes; a stream that failed to open yields no characters, so a
// missing file reads as an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits on newlines; a final newline adds no empty element, so two terminated lines give a size
// of 2.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

// Sends everything written to stderr to a file while alive.
class StderrCapture {
  public:
    // Flushes first so text buffered before the capture still reaches the real stderr, then keeps
    // a duplicate of descriptor 2 and moves the truncated file onto it.
    explicit StderrCapture(fs::path path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { stop(); }
    // The flush before restoring pushes buffered output into the file; resetting saved_ makes a
    // second call, such as the one from the destructor, only reread the file.
    std::string stop() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        return readFile(path_);
    }

  private:
    fs::path path_;
    // -1 means stderr is not currently redirected.
    int saved_ = -1;
};

// Counts the records each log produces.
class Recorder {
  public:
    // mutex_ and records_ are declared before id_, so they exist before addObserver can invoke the
    // lambda; the lambda captures this, so each record is appended under the lock.
    explicit Recorder(std::optional<int> maxLevel = std::nullopt)
        : id_(addObserver(
              [this](const Record& r) {
                  std::lock_guard lock(mutex_);
                  records_.push_back(r);
              },
              maxLevel)) {}
    ~Recorder() { removeObserver(id_); }
    // Returns a copy taken under the lock, so callers never see the vector while an observer call
    // appends to it.
    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

  private:
    std::mutex mutex_;
    std::vector<Record> records_;
    ObserverId id_;
};

// Reset in SetUp, so each test counts from zero.
int gEvaluations = 0;
std::string counted(std::string text) {
    ++gEvaluations;
    return text;
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so after the call tmpl holds the path of the
        // created directory.
        std::string tmpl = (fs::temp_directory_path() / "torvos-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        // The environment must be set before resetCache and DALoggingInit, so that both read the
        // directories of this test.
        logDir_ = root_ / "logs";
        ::setenv("TORVOS_PREFERENCES_DIR", (root_ / "prefs").c_str(), 1);
        ::setenv("TORVOS_LOG_DIR", logDir_.c_str(), 1);
        preferences::resetCache();
        tamsor::DALoggingInit();
        gEvaluations = 0;
    }

    void TearDown() override {
        // These settings outlive the test, so the ones the tests change are put back to kDebug and
        // kWarning.
        setGlobalMaxAcceptedLevel(kDebug);
        setMaxConsoleLevel(kDiagnosticsLogName, kWarning);
        preferences::resetCache();
        ::unsetenv("TORVOS_PREFERENCES_DIR");
        ::unsetenv("TORVOS_LOG_DIR");
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during teardown.
        fs::remove_all(root_, ec);
    }

    // An ASSERT inside this void helper returns only from the helper; the calling test carries on.
    void setDALogLevel(const Value& level) {
        ASSERT_TRUE(preferences::setValue(tamsor::kDALogLevelKey, level,
                                          tamsor::kDiagnosticsPreferencesDomain));
    }

    fs::path diagnosticsFile() const { return logDir_ / "Diagnostics.log"; }

    fs::path root_;
    fs::path logDir_;
};

TEST_F(LogTest, GlobalMaximumSilencesEveryLogWhateverTheFileLevelSays) {
    // A DALogLevel of 7 makes the file level kDebug, as the synchronization test shows.
    setDALogLevel(Value(7));
    setMaxConsoleLevel(kDiagnosticsLogName, kDebug);
    // The loop below passes kError through kDebug with ++level, so those levels lie numerically
    // above kCritical, and the global maximum rejects every one of them.
    setGlobalMaxAcceptedLevel(kCritical);
    // Even an observer that asks for everything receives nothing, so the global maximum is checked
    // before any sink.
    Recorder recorder(kDebug);  // even an observer asking for everything gets nothing

    StderrCapture capture(root_ / "stderr");
    for (int level = kError; level <= kDebug; ++level) {
        EXPECT_FALSE(wouldLog(kDiagnosticsLogName, level)) << level;
        // Because nothing is logged, neither counted call runs and gEvaluations stays 0.
        TORVOS_LOG(kDiagnosticsLogName, level, "level {} {}", level, counted("x"));
        TORVOS_SYSLOG(level, "system {}", counted("y"));
    }
    const std::string console = capture.stop();
    EXPECT_EQ(gEvaluations, 0);
    EXPECT_TRUE(recorder.records().empty());
    EXPECT_EQ(console, "");
    // Passes whether the file was never created or is empty.
    EXPECT_FALSE(fs::exists(diagnosticsFile()) && !readFile(diagnosticsFile()).empty());

    // Up to the maximum, messages still go out.
    EXPECT_TRUE(wouldLog(kDiagnosticsLogName, kCritical));
    TORVOS_LOG(kDiagnosticsLogName, kCritical, "critical");
    // The silenced loop recorded nothing, so the critical message is the only record, at index 0.
    ASSERT_EQ(recorder.records().size(), 1u);
    EXPECT_EQ(recorder.records()[0].message, "critical");
}

TEST_F(LogTest, ConsoleAndFileLevelsAreIndependent) {
    // Level 6 sets the file level to kInfo, while the console stays at the kWarning default.
    setDALogLevel(Value(6));
    EXPECT_EQ(maxConsoleLevel(kDiagnosticsLogName), kWarning);
    EXPECT_EQ(maxLogFileLevel(kDiagnosticsLogName), kInfo);
    Recorder recorder;

    StderrCapture capture(root_ / "stderr");
    // kError falls within both the console (kWarning) and the file (kInfo) levels, so it is
    // written to both.
    TORVOS_LOG(kDiagnosticsLogName, kError, "[Session] <ERROR> {}", "both sinks");
    TORVOS_LOG(kDiagnosticsLogName, kInfo, "[Session] > {}", "file only");
    // kDebug is past both levels, so counted is never called.
    TORVOS_LOG(kDiagnosticsLogName, kDebug, "headers {}", counted("nowhere"));
    const std::string console = capture.stop();

    EXPECT_EQ(gEvaluations, 0);
    // Sinks prefix each message with its level as "<Error>".
    EXPECT_NE(console.find("<Error> [Session] <ERROR> both sinks"), std::string::npos) << console;
    EXPECT_EQ(console.find("file only"), std::string::npos) << console;
    const std::string file = readFile(diagnosticsFile());
    EXPECT_NE(file.find("<Error> [Session] <ERROR> both sinks"), std::string::npos) << file;
    EXPECT_NE(file.find("<Info> [Session] > file only"), std::string::npos) << file;
    EXPECT_EQ(file.find("nowhere"), std::string::npos);
    // Exactly the error and info lines reach the file.
    EXPECT_EQ(lines(file).size(), 2u);
    // Each line names its log.
    EXPECT_TRUE(
        std::regex_search(lines(file)[0], std::regex(R"(^\d{4}-\d\d-\d\d .* Diagnostics\[)")))
        << lines(file)[0];

    // The default Recorder receives the error and the info record but not the debug one; index 1
    // is the info record.
    ASSERT_EQ(recorder.records().size(), 2u);
    EXPECT_EQ(recorder.records()[1].level, kInfo);
    EXPECT_EQ(recorder.records()[1].logName, "Diagnostics");
    EXPECT_EQ(recorder.records()[1].message, "[Session] > file only");
}

TEST_F(LogTest, FileLevelFollowsThePreferencesAsSynchronized) {
    // No "DALogLevel": no log file at all.
    EXPECT_EQ(maxLogFileLevel(kDiagnosticsLogName), -1);
    TORVOS_LOG(kDiagnosticsLogName, kInfo, "dropped");
    EXPECT_FALSE(wouldLog(kDiagnosticsLogName, kNotice));
    EXPECT_FALSE(fs::exists(diagnosticsFile()));

    // Another process sets the level; it counts once the domain is synchronized.
    fs::create_directories(root_ / "prefs");
    // Writes the domain's JSON file directly, as another process would.
    std::ofstream(root_ / "prefs" / "com.velmora.Diagnostics.json") << R"({"DALogLevel": 7})";
    // The cached preferences still apply until the domain is synchronized.
    EXPECT_EQ(maxLogFileLevel(kDiagnosticsLogName), -1);
    ASSERT_TRUE(preferences::synchronize(tamsor::kDiagnosticsPreferencesDomain));
    EXPECT_EQ(maxLogFileLevel(kDiagnosticsLogName), kDebug);
    // The braces are the argument, not the format, so they appear literally; the file takes
    // kDebug, so counted runs exactly once.
    TORVOS_LOG(kDiagnosticsLogName, kDebug, "body {}", counted("{}"));
    EXPECT_EQ(gEvaluations, 1);
    EXPECT_NE(readFile(diagnosticsFile()).find("<Debug> body {}"), std::string::npos);

    // A number written as text counts; other kinds mean no file.
    setDALogLevel(Value("5"));
    // The text "5" is parsed as a number and gives kNotice; a boolean gives no file.
    EXPECT_EQ(maxLogFileLevel(kDiagnosticsLogName), kNotice);
    setDALogLevel(Value(true));
    EXPECT_EQ(maxLogFileLevel(kDiagnosticsLogName), -1);
}

TEST_F(LogTest, MacroEvaluatesArgumentsOnlyWhenASinkTakesTheLevel) {
    // The log name is always evaluated, because it is needed to decide whether to log; only the
    // message arguments are skipped.
    int nameEvaluations = 0;
    auto name = [&] {
        ++nameEvaluations;
        return kDiagnosticsLogName;
    };
    TORVOS_LOG(name(), kDebug, "{}", counted("debug"));
    EXPECT_EQ(gEvaluations, 0);
    EXPECT_EQ(nameEvaluations, 1);

    StderrCapture capture(root_ / "stderr");
    // kWarning reaches the console at its default level; the capture keeps that line out of the
    // test output.
    TORVOS_LOG(name(), kWarning, "{}", counted("warning"));
    capture.stop();
    EXPECT_EQ(gEvaluations, 1);
    EXPECT_EQ(nameEvaluations, 2);

    // An observer that asks for a level is a sink for it.
    Recorder recorder(kDebug);
    // Recorder(kDebug) makes an observer a sink for kDebug, so this time the arguments are
    // evaluated.
    TORVOS_LOG(name(), kDebug, "{}", counted("observed"));
    EXPECT_EQ(gEvaluations, 2);
    ASSERT_EQ(recorder.records().size(), 1u);
    EXPECT_EQ(recorder.records()[0].message, "observed");
}

TEST_F(LogTest, ConsoleLevelComesFromTheConfigurationOrTheEnvironment) {
    const std::vector<std::string> names = {"EnvLogA"};
    ::setenv("TORVOS_LOG_CONSOLE_LEVEL", "debug", 1);
    // A configuration with no console level takes the environment's "debug"; the explicit kError
    // below wins over the environment.
    addCustomLogConfiguration({"d", "k", "EnvLogA", std::nullopt}, names);
    EXPECT_EQ(maxConsoleLevel("EnvLogA"), kDebug);
    addCustomLogConfiguration({"d", "k", "EnvLogA", kError}, names);
    EXPECT_EQ(maxConsoleLevel("EnvLogA"), kError);

    ::setenv("TORVOS_LOG_CONSOLE_LEVEL", "6", 1);
    // A numeric value works too: "6" gives kInfo.
    EXPECT_EQ(maxConsoleLevel("EnvLogNew"), kInfo);  // unconfigured logs use it too
    {
        // An unusable value such as "loud" falls back to kWarning, and a note on stderr names the
        // variable.
        StderrCapture capture(root_ / "stderr");
        ::setenv("TORVOS_LOG_CONSOLE_LEVEL", "loud", 1);
        addCustomLogConfiguration({"d", "k", "EnvLogA", std::nullopt}, names);
        EXPECT_EQ(maxConsoleLevel("EnvLogA"), kWarning);
        EXPECT_NE(capture.stop().find("TORVOS_LOG_CONSOLE_LEVEL"), std::string::npos);
    }
    ::unsetenv("TORVOS_LOG_CONSOLE_LEVEL");
    // With neither the variable nor a configuration, the defaults are kWarning for the console and
    // no file.
    EXPECT_EQ(maxConsoleLevel("NeverConfigured"), kWarning);
    EXPECT_EQ(maxLogFileLevel("NeverConfigured"), -1);
}

TEST_F(LogTest, LogFileThatCannotBeOpenedIsReportedOnceAndLoggingCarriesOn) {
    // A regular file stands where a directory is needed, so the logs directory cannot be created
    // under it.
    std::ofstream(root_ / "not-a-dir") << "x";
    ::setenv("TORVOS_LOG_DIR", (root_ / "not-a-dir" / "logs").c_str(), 1);
    setDALogLevel(Value(7));
    Recorder recorder;

    StderrCapture capture(root_ / "stderr");
    // Three errors, but the failure note must appear once, and each error still reaches the
    // console and the recorder.
    for (int i = 0; i < 3; ++i) {
        TORVOS_LOG(kDiagnosticsLogName, kError, "still logged {}", i);
    }
    const std::string console = capture.stop();
    EXPECT_EQ(recorder.records().size(), 3u);
    std::size_t notes = 0;
    for (const auto& line : lines(console)) {
        notes += line.find("cannot open log file") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(notes, 1u) << console;
    EXPECT_NE(console.find("still logged 2"), std::string::npos);
}

TEST_F(LogTest, LinesFromManyThreadsDoNotInterleave) {
    setDALogLevel(Value(6));
    // 4 threads × 500 lines gives 2000 lines, each carrying a 200-character body of one letter per
    // thread.
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                TORVOS_LOG(kDiagnosticsLogName, kInfo, "t{} #{} {}", t, i, body);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto fileLines = lines(readFile(diagnosticsFile()));
    ASSERT_EQ(fileLines.size(), static_cast<std::size_t>(kThreads * kLines));
    // The backreference \2{199} requires 199 more copies of the first body letter before the end
    // of the line, so a line into which another thread's text was mixed fails to match.
    const std::regex wellFormed(
        R"(^\S+ \S+ Diagnostics\[\d+:\d+\] <Info> t(\d) #\d+ ([a-d])\2{199}$)");
    for (const auto& line : fileLines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, wellFormed)) << line;
        // Thread 0 writes 'a', thread 1 'b', and so on, so the letter must agree with the thread
        // number in the line.
        EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    }
}

// A plain TEST without the fixture: the call registers the configuration on its own.
TEST(DALoggingInitTest, RegistersTheDiagnosticsConfiguration) {
    tamsor::DALoggingInit();
    auto configuration = log::configuration(kDiagnosticsLogName);
    ASSERT_TRUE(configuration.has_value());
    EXPECT_EQ(configuration->fileLevelDomain, "com.velmora.Diagnostics");
    EXPECT_EQ(configuration->fileLevelKey, "DALogLevel");
    EXPECT_EQ(configuration->logName, "Diagnostics");
    EXPECT_FALSE(configuration->consoleLevel.has_value());
}

// The threadsafe style runs the block in a freshly started process, where no configuration is
// registered yet; exit code 2 marks a process where one already was.
TEST(DALoggingInitDeathTest, ConcurrentFirstCallsRegisterOnce) {
    // A fresh process, so that this really is the first call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (configurationCount() != 0) {
                // _Exit ends the child at once, without running the exit handlers of the test
                // program.
                std::_Exit(2);
            }
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < 16; ++i) {
                // All 16 threads spin on go so that their first calls race; the process exits with
                // 0 only if exactly one configuration named Diagnostics results.
                threads.emplace_back([&] {
                    while (!go.load()) {
                        std::this_thread::yield();
                    }
                    for (int n = 0; n < 100; ++n) {
                        tamsor::DALoggingInit();
                    }
                });
            }
            go = true;
            for (auto& thread : threads) {
                thread.join();
            }
            std::_Exit(configurationCount() == 1 && configuration("Diagnostics") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace torvos::log
