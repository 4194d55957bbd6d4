#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Subcommand.hpp"

namespace CLI {
class App;
}

namespace tamsor::ctl {

// One -F argument, curl's form: "name=value" (a plain field) or "name=@path"
// (a file part), each optionally followed by ";type=MIME" and, for files,
// ";filename=NAME". Values, paths and file names may be double-quoted (with
// \" and \\ inside).
struct FormField {
    std::string name;
    bool isFile = false;
    std::string value;  // the field's text, or the file's path
    std::optional<std::string> type;
    std::optional<std::string> fileName;
};

// Parses one -F argument; nothing with `reason` set when it is not usable.
// Parameters it does not know are skipped with a warning on `warnings`.
std::optional<FormField> parseFormField(std::string_view field, std::string* reason,
                                        std::vector<std::string>* warnings = nullptr);

struct FormOptions {
    std::optional<std::string> writeTo;
    std::optional<std::string> url;
    std::string method = "POST";
    std::vector<std::string> fields;
};

// Exit statuses of `tamsorctl form`.
inline constexpr int kFormFailed = 1;  // not written, not sent, or an HTTP status >= 400

// Builds the multipart form of `options.fields` and writes it to the file
// (printing the request's "Content-Type" and "Content-Length" lines) or sends
// it (printing the response body). Runs the main queue while the file is
// written.
int form(const FormOptions& options, std::ostream& out, std::ostream& err);

// Adds `form` to `app`.
SubcommandRunner addFormCommand(CLI::App& app);

}  // namespace tamsor::ctl
