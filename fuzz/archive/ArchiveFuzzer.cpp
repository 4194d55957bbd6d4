// Feeds arbitrary bytes to the keyed-archive reader: a damaged archive must be
// refused or read, never trusted past its end. What it reads must archive again
// to an equal value.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/FuzzCheck.hpp"
#include "foundation/KeyedArchive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    torvos::Error error;
    torvos::KeyedUnarchiver reader(std::span<const std::uint8_t>(data, size), &error);
    TAMSOR_FUZZ_CHECK(reader.isValid() != static_cast<bool>(error));
    const torvos::Value root = reader.decodeObject("root");
    (void)reader.decodeInt64("root");
    (void)reader.decodeBool("flag");
    if (!root.isAbsent()) {
        const auto again = torvos::KeyedArchiver::archivedData(root, &error);
        TAMSOR_FUZZ_CHECK(!error);
        TAMSOR_FUZZ_CHECK(torvos::KeyedUnarchiver::unarchivedValue(again, &error) == root);
        (void)root.description();
    }
    return 0;
}
