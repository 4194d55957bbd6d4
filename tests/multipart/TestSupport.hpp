/*
 * Helpers shared by the multipart tests. They convert between strings and byte vectors, drain an
 * InputStream into a string, build a header dictionary and an in-memory NUCMultiPart, make a
 * temporary file that is removed with its object, and produce seeded pseudo-random bytes. Each
 * helper stands alone and keeps no shared state.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/Value.hpp"
#include "http/multipart/NUCMultiPart.hpp"
#include "net/Streams.hpp"

namespace tamsor::test {

inline std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

inline std::string text(const std::vector<std::uint8_t>& data) {
    return {data.begin(), data.end()};
}

// Reads an open stream with reads of `chunk` bytes until a read returns 0
// (or fails); at most `limit` bytes.
inline std::string readAll(torvos::net::InputStream& stream, std::size_t chunk,
                           std::size_t limit = 1 << 24) {
    std::string out;
    std::vector<std::uint8_t> buffer(chunk);
    // The limit is checked before each read, so the result can run past it by up to one chunk less
    // a byte. A zero or negative read ends the loop without appending anything.
    while (out.size() < limit) {
        const std::int64_t n = stream.read(buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        out.append(buffer.begin(), buffer.begin() + n);
    }
    return out;
}

inline torvos::Value headerMap(std::vector<std::pair<std::string, torvos::Value>> entries) {
    return torvos::Value::dictionary(std::move(entries));
}

inline std::shared_ptr<NUCMultiPart> bytesPart(const std::string& boundary, torvos::Value headers,
                                               const std::string& body) {
    // The body's bytes are put behind a shared const vector, and the body size is passed as the
    // part's length. The boundary is passed through unchanged.
    return std::make_shared<NUCMultiPart>(
        kUTF8StringEncoding, std::move(headers),
        std::make_shared<const std::vector<std::uint8_t>>(bytes(body)), body.size(), boundary);
}

// A file under the temporary folder that is removed with the object.
class TempFile {
  public:
    explicit TempFile(const std::string& name, const std::string& content = {}) {
        // Each object gets its own folder with a random number in its name, so the destructor can
        // remove the whole folder without touching other tests' files.
        dir_ = std::filesystem::temp_directory_path() /
               ("multipart-test-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
        path_ = dir_ / name;
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A copy would remove the same folder a second time, so copying is deleted.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& dir() const { return dir_; }

  private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

// Deterministic bytes of every value.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    // A fixed seed gives the same sequence on every run, so pattern(3) always equals the first
    // three bytes of pattern(5). Each char keeps only the low byte of a 32-bit draw, so zero bytes
    // can occur.
    std::mt19937 random(seed);
    for (char& c : out) {
        c = static_cast<char>(random());
    }
    return out;
}

}  // namespace tamsor::test
