#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace torvos {

// Two hexadecimal digits per byte, in order ("%02x" or "%02X").
inline std::string hexString(std::span<const std::uint8_t> bytes, bool upperCase = false) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

}  // namespace torvos
