// Feeds arbitrary bytes to the JSON reader. Whatever it accepts must write back
// as JSON (exactly as nlohmann's own dump of the same text), read again to an
// equal value, and survive a keyed-archive round trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/FuzzCheck.hpp"
#include "foundation/Json.hpp"
#include "foundation/KeyedArchive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const bool fragments : {false, true}) {
        torvos::json::ReadOptions options;
        options.allowFragments = fragments;
        options.maxDepth = 64;
        torvos::Error error;
        const torvos::Value value = torvos::json::read(text, &error, options);
        if (value.isAbsent()) {
            TAMSOR_FUZZ_CHECK(static_cast<bool>(error));
            continue;
        }
        TAMSOR_FUZZ_CHECK(!error);
        TAMSOR_FUZZ_CHECK(fragments || value.isArray() || value.isDictionary());

        const auto written = torvos::json::write(value, torvos::json::Style::Compact, &error);
        TAMSOR_FUZZ_CHECK(written.has_value());
        const torvos::Value again = torvos::json::read(*written, &error, options);
        TAMSOR_FUZZ_CHECK(!again.isAbsent());
        TAMSOR_FUZZ_CHECK(again == value);

        const auto reference = nlohmann::ordered_json::parse(text);
        TAMSOR_FUZZ_CHECK(*written == reference.dump());
        TAMSOR_FUZZ_CHECK(torvos::json::write(value, torvos::json::Style::Pretty) ==
                          reference.dump(2));

        const auto archived = torvos::KeyedArchiver::archivedData(value, &error);
        TAMSOR_FUZZ_CHECK(!error);
        TAMSOR_FUZZ_CHECK(torvos::KeyedUnarchiver::unarchivedValue(archived, &error) == value);
        (void)value.description();
    }
    return 0;
}
