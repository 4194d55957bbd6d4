// Reads arbitrary bytes as the device-answers file. When the file holds a JSON
// object, each of its keys must be answered from it (null: no answer);
// anything else is ignored with a warning, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "common/FuzzCheck.hpp"
#include "foundation/Json.hpp"
#include "log/Log.hpp"
#include "quiddex/Quiddex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path dir = [] {
        auto d =
            std::filesystem::temp_directory_path() / ("answers-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        ::setenv("TORVOS_LOG_CONSOLE_LEVEL", "0", 1);
        return d;
    }();
    // A file name of its own each time, so that no cached reading stands in.
    static unsigned long long round = 0;
    const auto file = dir / ("answers-" + std::to_string(round++ % 2) + ".json");
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::setenv(torvos::quiddex::kAnswersFileVariable, file.c_str(), 1);

    const torvos::Value parsed = torvos::json::read(text);
    if (parsed.isDictionary()) {
        for (const auto& [key, value] : *parsed.asDictionary()) {
            const torvos::Value answer = torvos::quiddex::copyAnswer(key);
            TAMSOR_FUZZ_CHECK(value.isNull() ? answer.isAbsent() : answer == value);
        }
    } else {
        (void)torvos::quiddex::copyAnswer("SerialNumber");
    }
    return 0;
}
