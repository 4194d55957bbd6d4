// Reads arbitrary bytes as a preferences domain file. A file that holds a JSON
// object must give back each of its values; anything else reads as an empty
// domain with a failure, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "common/FuzzCheck.hpp"
#include "foundation/Json.hpp"
#include "preferences/Preferences.hpp"

namespace {

const std::filesystem::path& directory() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() /
                 ("preferences-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        ::setenv("TORVOS_PREFERENCES_DIR", d.c_str(), 1);
        torvos::preferences::setWarningHandler([](std::string_view) {});
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::string_view kDomain = "com.example.Fuzz";
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(directory() / (std::string(kDomain) + ".json"),
                          std::ios::binary | std::ios::trunc);
        out << text;
    }
    torvos::Error error;
    const bool ok = torvos::preferences::synchronize(kDomain, &error);
    TAMSOR_FUZZ_CHECK(ok != static_cast<bool>(error));

    const torvos::Value parsed = torvos::json::read(text);
    if (ok && parsed.isDictionary()) {
        for (const auto& [key, value] : *parsed.asDictionary()) {
            TAMSOR_FUZZ_CHECK(torvos::preferences::copyValue(key, kDomain) == value);
        }
    }
    return 0;
}
