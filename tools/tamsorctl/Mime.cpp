/*
 * Implements `tamsorctl mime`, which answers exactly one lookup through NUCMimeTypes: extension to
 * type, type to extension, or a type guessed from a file's first bytes. Option callbacks fill a
 * shared MimeOptions that the returned runner later passes to mime(), which prints the answer or
 * exits 1 when there is none.
 */
#include "Mime.hpp"

#include <CLI/CLI.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <ostream>

#include "http/NUCMimeTypes.hpp"

namespace tamsor::ctl {
namespace {

// Upper bound on the bytes read from a --sniff file; a shorter file passes fewer.
constexpr std::size_t kSniffBytes = 11;

// With no answer nothing is printed and the status is kMimeNoAnswer; an answer prints one line and
// gives 0.
int answer(const std::optional<std::string>& text, std::ostream& out) {
    if (!text) {
        return kMimeNoAnswer;
    }
    out << *text << "\n";
    return 0;
}

}  // namespace

int mime(const MimeOptions& options, std::ostream& out, std::ostream& err) {
    const int given = int(options.extension.has_value()) + int(options.forType.has_value()) +
                      int(options.sniff.has_value());
    // Two options (say --extension with --sniff) or none give usage status 2.
    if (given != 1) {
        err << "tamsorctl mime: give exactly one of --extension, --for-type and --sniff\n";
        return kUsageError;
    }
    if (options.extension) {
        return answer(NUCMimeTypes::mimeTypeForFileExtension(*options.extension), out);
    }
    if (options.forType) {
        return answer(NUCMimeTypes::fileExtensionForMimeType(*options.forType), out);
    }
    std::ifstream in(*options.sniff, std::ios::binary);
    std::array<char, kSniffBytes> head{};
    if (in) {
        in.read(head.data(), head.size());
    }
    // A file shorter than kSniffBytes stops with eofbit set and still counts as read, so a 4-byte
    // file passes a 4-byte span. A file that failed to open has no eofbit and is reported here.
    if (!in && !in.eof()) {
        err << "tamsorctl mime: cannot read " << *options.sniff << ": " << std::strerror(errno)
            << "\n";
        return kMimeNoAnswer;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(head.data());
    return answer(NUCMimeTypes::guessMimeTypeFromData(
                      std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(in.gcount()))),
                  out);
}

SubcommandRunner addMimeCommand(CLI::App& app) {
    auto options = std::make_shared<MimeOptions>();
    auto* command = app.add_subcommand(
        "mime",
        "MIME type of an extension, extension of a MIME type, or the type guessed from a file's "
        "first bytes (exit 1: no answer)");
    command->add_option_function<std::string>(
        "--extension", [options](const std::string& v) { options->extension = v; },
        "File-name extension without the dot");
    command->add_option_function<std::string>(
        "--for-type", [options](const std::string& v) { options->forType = v; }, "MIME type");
    command->add_option_function<std::string>(
        "--sniff", [options](const std::string& v) { options->sniff = v; }, "File to look into");
    return [command, options]() -> std::optional<int> {
        // nullopt tells main that this subcommand was not named, so main tries the next runner.
        if (!command->parsed()) {
            return std::nullopt;
        }
        return mime(*options, std::cout, std::cerr);
    };
}

}  // namespace tamsor::ctl
