// The client subcommands of tamsorctl against the development server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DevServer.hpp"
#include "foundation/Json.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using torvos::Value;

// Result of one tamsorctl run: status is the exit code, or -1 when the spawn failed or the child
// ended by a signal; out and err hold the captured stdout and stderr.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A missing file reads as an empty string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ClientCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid and the test name give each test its own folder, with its own prefs and answers.
        dir_ = fs::temp_directory_path() /
               ("tamsorctl-client-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(dir_ / "answers.json") << R"({"SerialNumber":"C02XK1ZQJGH5"})";
        std::string error;
        ASSERT_TRUE(server_.start(&error)) << error;
        // tamsorctl itself writes the server preferences through run(), so they land in the prefs
        // folder that every later run uses.
        ASSERT_EQ(run({"defaults", "write", "com.velmora.Diagnostics", "Server", "5"}).status, 0);
        ASSERT_EQ(run({"defaults", "write", "com.velmora.Diagnostics", "CustomServerURL",
                       server_.baseURL()})
                      .status,
                  0);
    }
    void TearDown() override {
        server_.stop();
        fs::remove_all(dir_);
    }

    // Runs tamsorctl with only the four variables below and nothing inherited from this process.
    // input becomes stdin, and stdout and stderr go to files truncated on each run. The call
    // blocks until the child exits and then reads both files.
    Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
        const fs::path out = dir_ / "stdout", err = dir_ / "stderr", in = dir_ / "stdin";
        std::ofstream(in) << input;
        std::vector<std::string> env{"TORVOS_PREFERENCES_DIR=" + (dir_ / "prefs").string(),
                                     "TORVOS_DEVICE_ANSWERS=" + (dir_ / "answers.json").string(),
                                     "TORVOS_ROOT=" + dir_.string(), "TORVOS_LOG_CONSOLE_LEVEL=0"};
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> argv{TAMSORCTL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp;
        for (auto& a : argv) {
            argp.push_back(a.data());
        }
        argp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = -1;
        Outcome result;
        // argp[0] is the tamsorctl path itself; posix_spawn does not search PATH.
        if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        result.out = slurp(out);
        result.err = slurp(err);
        return result;
    }

    // Returns the first stdout line of the session command, which is the id that later runs pass
    // with --session. A failed run is reported but still returns that text.
    std::string session() {
        const Outcome r = run({"session"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }

    fs::path dir_;
    tamsor::devserver::DevServer server_;
};

TEST_F(ClientCommandsTest, ADiagnosticsRunByHand) {
    const std::string id = session();
    EXPECT_EQ(id.size(), 36u);
    Outcome r = run({"enroll", "--session", id, "SN-2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"SN-2\":\"DEV-0001\"}\n");
    r = run({"profiles", "--device-id", "DEV-0001", "--session", id});
    EXPECT_EQ(r.out, "{\"DEV-0001\":\"accepted\"}\n");

    // The queued command comes back in the answer to the next status call.
    server_.enqueueCommand("DEV-0001",
                           torvos::json::read(R"({"command":"RunTest","testId":7,"data":{}})"));
    // --session anywhere among the options.
    r = run({"status", "--session", id, "--device-id", "DEV-0001", "--progress", "40"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"deviceId\":\"DEV-0001\",\"command\":\"RunTest\",\"testId\":7,\"data\":{},"
              "\"progress\":null}\n");
    r = run({"command", "--device-id", "DEV-0001", "--session", id});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(torvos::json::read(r.out).asDictionary()->get("command"), Value("Wait"));

    // '-' makes results read its payload from stdin, which here is the input argument.
    EXPECT_EQ(run({"results", "-", "--session", id}, R"({"passed":true})").status, 0);
    std::ofstream(dir_ / "data.bin") << std::string(5000, 'x');
    r = run({"upload", (dir_ / "data.bin").string(), "--device-id", "DEV-0001", "--test-id", "7",
             "--data-id", "log/1", "--sequence", "1", "--total", "1", "--session", id});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;  // no progress bar off a terminal
    // A successful upload removes the local file; the failed upload in ExitStatuses leaves it in
    // place.
    EXPECT_FALSE(fs::exists(dir_ / "data.bin"));

    EXPECT_EQ(run({"strings", (dir_ / "bundle").string()}).status, 0);
    EXPECT_EQ(slurp(dir_ / "bundle" / "Base.l10n" / "Localized.strings"),
              tamsor::devserver::Options().strings);

    // The first session recorded one results post and one upload.
    const Value state = server_.state().asDictionary()->get("sessions").asArray()->at(0);
    EXPECT_EQ(state.asDictionary()->get("results"), Value(1));
    EXPECT_EQ(state.asDictionary()->get("uploads"), Value(1));
}

TEST_F(ClientCommandsTest, ExitStatuses) {
    // The command line does not parse: 2.
    EXPECT_EQ(run({"status"}).status, 2);
    EXPECT_EQ(run({"command", "--device-id", "X", "--session"}).status, 2);
    EXPECT_EQ(run({"upload", "f", "--device-id", "D"}).status, 2);
    // Refused input: 1, nothing sent.
    Outcome r = run({"status", "--device-id", ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nothing was sent"), std::string::npos);
    std::ofstream(dir_ / "data.bin") << "x";
    EXPECT_EQ(run({"upload", (dir_ / "data.bin").string(), "--device-id", "D", "--test-id", "7",
                   "--data-id", "L", "--sequence", "", "--total", "1"})
                  .status,
              1);
    EXPECT_EQ(run({"results", "-"}, "[1,2]").status, 1);
    // None of the three refused runs reached the server.
    EXPECT_EQ(server_.requests().asArray()->size(), 0u);

    // Failed operations: 1 with a reason, no internals.
    r = run({"command", "--device-id", "X", "--session", "unknown"});
    EXPECT_EQ(r.status, 1);
    // stderr starts with the prefix naming the subcommand.
    EXPECT_EQ(r.err.rfind("tamsorctl command: ", 0), 0u) << r.err;
    const std::string id = session();
    server_.setFault("upload", *tamsor::devserver::parseFault("status=500"));
    r = run({"upload", (dir_ / "data.bin").string(), "--device-id", "D", "--test-id", "7",
             "--data-id", "L", "--sequence", "1", "--total", "1", "--session", id});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::exists(dir_ / "data.bin"));
    server_.setFault("strings", *tamsor::devserver::parseFault("status=503"));
    EXPECT_EQ(run({"strings", (dir_ / "bundle").string()}).status, 1);
    // A failed strings download creates no Base.l10n folder.
    EXPECT_FALSE(fs::exists(dir_ / "bundle" / "Base.l10n"));
}

}  // namespace
