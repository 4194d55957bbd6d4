/*
 * Helpers of the model layer: resolving a property's declared object class, formatting data and
 * numbers as 0x-prefixed hex, joining records into CSV text and writing it to a file through POSIX
 * calls, and reading the OS version. File failures become torvos::Error values carrying errno
 * under kFileErrorDomain. Each getSystemVersion keeps its own once_flag and cached string, so each
 * one calls readSystemVersion at most once.
 */
#include "model/CModelUtilities.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "foundation/Hex.hpp"
#include "foundation/Paths.hpp"
#include "model/CPropertyAccessors.hpp"
#include "model/CPropertyModel.hpp"

namespace tamsor {

namespace {

// The OS version file is small; anything past this is not read.
constexpr std::size_t kMaxVersionFileSize = 64 * 1024;

// The caller captures errno before anything can change it. The strerror text is used twice: in the
// message, which names the path, and as the separate reason.
torvos::Error fileError(int err, const std::filesystem::path& file) {
    const std::string reason = std::strerror(err);
    return torvos::Error(
        CModelUtilities::kFileErrorDomain, err,
        fmt::format("The file \"{}\" could not be written: {}", file.string(), reason), reason);
}

bool writeAll(const std::filesystem::path& file, std::string_view text, torvos::Error* error) {
    // O_TRUNC empties an existing file first, and a new file gets mode 0644 (subject to the
    // umask). O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        torvos::setError(error, fileError(errno, file));
        return false;
    }
    std::size_t written = 0;
    // write may accept fewer bytes than asked, so the loop resumes at the offset reached. Empty
    // text writes nothing but still truncates the file.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // errno is saved before close, which can overwrite it.
            const int err = errno;
            ::close(fd);
            torvos::setError(error, fileError(err, file));
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    // A failing close is reported as well, because a deferred write error can surface only there.
    if (::close(fd) != 0) {
        torvos::setError(error, fileError(errno, file));
        return false;
    }
    torvos::setError(error, torvos::Error());
    return true;
}

// VERSION_ID of an os-release file (shell-style assignments, values maybe
// quoted), or "1.0.0".
std::string readSystemVersion() {
    // Only the first kMaxVersionFileSize bytes are read, and gcount shrinks the buffer to what
    // arrived. A missing file leaves the text empty, so the default is returned.
    std::ifstream in(torvos::rootPath("/etc/os-release"), std::ios::binary);
    std::string content;
    if (in) {
        content.resize(kMaxVersionFileSize);
        in.read(content.data(), static_cast<std::streamsize>(content.size()));
        content.resize(static_cast<std::size_t>(in.gcount()));
    }
    std::string_view rest = content;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        constexpr std::string_view kKey = "VERSION_ID=";
        // The key must start the line, so indented or commented-out assignments do not match.
        if (line.substr(0, kKey.size()) != kKey) {
            continue;
        }
        std::string_view value = line.substr(kKey.size());
        // Trailing carriage returns and spaces are trimmed, so CRLF files parse like LF ones.
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) {
            value.remove_suffix(1);
        }
        // Quotes are stripped only when both ends match: "2.1" gives 2.1, while "2.1' stays as
        // written.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        std::string version;
        // A backslash drops itself and keeps the next character, so 1\.2 gives 1.2; a lone
        // trailing backslash is kept.
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) {
                ++i;
            }
            version += value[i];
        }
        // An empty value such as VERSION_ID="" does not end the search; a later VERSION_ID line
        // may still supply one.
        if (!version.empty()) {
            return version;
        }
    }
    return "1.0.0";
}

}  // namespace

const CClass* CModelUtilities::classFromProperty(const PropertyDescriptor* property) {
    if (property == nullptr || property->attributes == nullptr) {
        return nullptr;
    }
    const auto type = CPropertyAttributes::attributeValue(property->attributes, 'T');
    if (!type || type->size() < 2 || type->compare(0, 2, "@\"") != 0) {
        return nullptr;
    }
    // For @"Device<Proto>" the name stops at the first quote or '<', giving Device.
    std::string_view name = std::string_view(*type).substr(2);
    name = name.substr(0, name.find_first_of("\"<"));
    return CClass::classNamed(name);
}

std::optional<std::string> CModelUtilities::hexStringFromData(const torvos::Value& data,
                                                              bool useCapitals) {
    const std::vector<std::uint8_t>* bytes = data.asData();
    if (bytes == nullptr || bytes->empty()) {
        return std::nullopt;
    }
    return "0x" + torvos::hexString(*bytes, useCapitals);
}

std::optional<std::string> CModelUtilities::hexStringFromNumber(const torvos::Value& number,
                                                                bool useCapitals) {
    const auto n = detail::storedNumber(number);
    if (!n) {
        return std::nullopt;
    }
    return useCapitals ? fmt::format("0x{:X}", n->uint64Value())
                       : fmt::format("0x{:x}", n->uint64Value());
}

std::optional<std::string> CModelUtilities::csvStringFromModelArray(
    std::span<const std::shared_ptr<CPropertyModel>> models) {
    if (models.empty() || models.front() == nullptr) {
        return std::nullopt;
    }
    // Only the first record supplies the header, and the loop below then adds the first record's
    // own value line too.
    auto header = models.front()->propertyNamesToCSV();
    if (!header) {
        return std::nullopt;
    }
    std::string text = std::move(*header);
    for (const auto& model : models) {
        if (model == nullptr) {
            continue;
        }
        if (auto line = model->propertyValuesToCSV()) {
            text += *line;
        }
    }
    return text;
}

bool CModelUtilities::writeModelArray(std::span<const std::shared_ptr<CPropertyModel>> models,
                                      const std::filesystem::path& file, torvos::Error* error) {
    const auto text = csvStringFromModelArray(models);
    // Without text nothing is opened, so an existing file is left as it was.
    if (!text || text->empty()) {
        return false;
    }
    return writeAll(file, *text, error);
}

std::string CModelUtilities::getSystemVersion() {
    static std::once_flag once;
    static std::string version;
    // call_once makes concurrent first callers wait for the single read; each call returns a copy
    // of the cached string.
    std::call_once(once, [] { version = readSystemVersion(); });
    return version;
}

std::string getSystemVersion() {
    static std::once_flag once;
    static std::string version;
    std::call_once(once, [] { version = readSystemVersion(); });
    return version;
}

}  // namespace tamsor
