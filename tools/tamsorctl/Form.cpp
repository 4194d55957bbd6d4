/*
 * Builds multipart/form-data bodies from curl-style -F arguments. addFormCommand registers the
 * subcommand and returns a runner that calls form() only when the subcommand was parsed. form()
 * validates the options and parses every field before anything is built. The multipart generator
 * then builds the request by appending the parts in command-line order. The body is either
 * streamed to a file, with the main queue running until the write callback stops it, or sent with
 * the response body copied to out. Usage problems return kUsageError; write, send and HTTP
 * failures return kFormFailed.
 */
#include "Form.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <memory>
#include <ostream>

#include "dispatch/Dispatch.hpp"
#include "foundation/Error.hpp"
#include "http/NUCMimeTypes.hpp"
#include "http/multipart/NUCURLRequestMultipartGenerator.hpp"
#include "net/HttpClient.hpp"
#include "net/Url.hpp"

namespace tamsor::ctl {
namespace {

// Only space and tab count as blanks; carriage returns and line feeds stay part of the text.
bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmedRight(std::string_view text) {
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

void skipSpaces(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && isSpace(text[pos])) {
        ++pos;
    }
}

// Reads one word from `pos` up to the next ';' (or the end): a double-quoted
// word with \" and \\ escapes when it is followed by ';' or the end,
// otherwise the plain text with its trailing blanks removed.
std::string readWord(std::string_view text, std::size_t& pos) {
    // For example, `"a\"b" ;x` yields a"b and leaves pos on the ';'. By contrast, `"a"b` is not
    // followed by ';', so it is read plainly, quotes included.
    skipSpaces(text, pos);
    if (pos < text.size() && text[pos] == '"') {
        std::string word;
        std::size_t i = pos + 1;
        while (i < text.size() && text[i] != '"') {
            if (text[i] == '\\' && i + 1 < text.size() &&
                (text[i + 1] == '"' || text[i + 1] == '\\')) {
                ++i;
            }
            word += text[i++];
        }
        // If i reached the end there was no closing quote, and the plain reading below applies.
        if (i < text.size()) {
            std::size_t after = i + 1;
            skipSpaces(text, after);
            if (after == text.size() || text[after] == ';') {
                pos = after;
                return word;
            }
        }
        // Not a quoted word after all: read it as it stands.
    }
    // find() returns npos when there is no ';'; min clamps that to the end of the text.
    const std::size_t end = std::min(text.find(';', pos), text.size());
    std::string word(trimmedRight(text.substr(pos, end - pos)));
    pos = end;
    return word;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Quotes and line breaks in a name or file name would end the header's
// quoted string: they are written as %22, %0D and %0A, as browsers do.
std::string escapedForDisposition(std::string_view text) {
    // Every other character, including a backslash, is copied unchanged. For example, a"b becomes
    // a%22b.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '"':
                out += "%22";
                break;
            case '\r':
                out += "%0D";
                break;
            case '\n':
                out += "%0A";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string reasonOf(const torvos::Error& error) {
    // A non-empty failure reason is preferred over the general localized description.
    if (error.failureReason() && !error.failureReason()->empty()) {
        return *error.failureReason();
    }
    return error.localizedDescription();
}

// Appends one part; false with `reason` when the append fails.
bool appendField(NUCMultipartFormData& formData, const FormField& field, std::string& reason) {
    torvos::Error error;
    const std::string name = escapedForDisposition(field.name);
    bool appended = false;
    if (field.isFile) {
        // The part's file name defaults to the last path component, and its type defaults to one
        // guessed from the extension when no type was given or the given type is empty.
        const torvos::net::Url url = torvos::net::Url::fileUrl(field.value);
        const std::string fileName =
            escapedForDisposition(field.fileName ? *field.fileName : url.lastPathComponent());
        const std::string type = field.type && !field.type->empty()
                                     ? *field.type
                                     : NUCMimeTypes::mimeTypeForFileExtension(url.pathExtension());
        appended = formData.appendPartWithFileURL(url, name, fileName, {}, type, &error);
    } else {
        // A plain value is sent as its raw bytes, with an empty type string when no type was
        // given.
        std::vector<std::uint8_t> bytes(field.value.begin(), field.value.end());
        appended = formData.appendPartWithFormData(std::move(bytes), name, {},
                                                   field.type.value_or(std::string()), &error);
    }
    if (!appended) {
        reason = reasonOf(error);
    }
    return appended;
}

// Two paths that cannot be compared, for instance because the output file does not exist yet,
// count as different files.
bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

int usage(std::ostream& err, const std::string& reason) {
    err << "tamsorctl form: " << reason << "\n";
    return kUsageError;
}

}  // namespace

std::optional<FormField> parseFormField(std::string_view text, std::string* reason,
                                        std::vector<std::string>* warnings) {
    // The reason is stored only when the caller passed a place for it.
    auto refuse = [&](std::string why) -> std::optional<FormField> {
        if (reason != nullptr) {
            *reason = std::move(why);
        }
        return std::nullopt;
    };
    // The first '=' splits the text, so the value may contain '=' but the name cannot: "a=b=c"
    // gives name a and value b=c. The name is not trimmed.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        return refuse("expected name=value or name=@file");
    }
    FormField field;
    field.name = std::string(text.substr(0, equals));
    std::size_t pos = equals + 1;
    skipSpaces(text, pos);
    // An '@' after optional blanks marks a file part. A '<' is refused instead.
    if (pos < text.size() && text[pos] == '@') {
        field.isFile = true;
        ++pos;
    } else if (pos < text.size() && text[pos] == '<') {
        return refuse("name=<file (a field read from a file) is not supported; use name=@file");
    }
    field.value = readWord(text, pos);
    if (field.isFile && field.value.empty()) {
        return refuse("no file name after @");
    }
    // A type runs on over parameters that are not ours ("type=text/plain;
    // charset=utf-8"), as the type of a part may carry parameters.
    constexpr std::size_t kNoType = std::string_view::npos;
    // typeStart stays set while a type= parameter is open, so later unrecognised parameters become
    // part of the type.
    std::size_t typeStart = kNoType;
    while (pos < text.size() && text[pos] == ';') {
        ++pos;
        skipSpaces(text, pos);
        const std::string_view rest = text.substr(pos);
        // For example, "f=@x.txt;type=text/plain; charset=utf-8" first sets the type to
        // text/plain. The charset parameter then falls into the open-type branch, which widens the
        // type to "text/plain; charset=utf-8".
        if (startsWith(rest, "type=")) {
            // 5 is the length of "type=".
            typeStart = pos + 5;
            pos = std::min(text.find(';', pos), text.size());
            field.type = std::string(trimmedRight(text.substr(typeStart, pos - typeStart)));
        } else if (startsWith(rest, "filename=")) {
            // A filename= closes any open type, so parameters after it are no longer absorbed into
            // the type.
            typeStart = kNoType;
            // 9 is the length of "filename=".
            pos += 9;
            field.fileName = readWord(text, pos);
        } else if (startsWith(rest, "headers=") || startsWith(rest, "encoder=")) {
            return refuse("the parameter " + std::string(rest.substr(0, rest.find('='))) +
                          "= is not supported");
        } else if (typeStart != kNoType) {
            pos = std::min(text.find(';', pos), text.size());
            field.type = std::string(trimmedRight(text.substr(typeStart, pos - typeStart)));
        } else {
            // With no type open, an unknown parameter is read and skipped with a warning. Empty
            // segments, as in ";;", are skipped silently.
            const std::string unknown = readWord(text, pos);
            if (!unknown.empty() && warnings != nullptr) {
                warnings->push_back("skip unknown form field: " + unknown);
            }
        }
    }
    // A line break inside the type would end the part's header line early.
    if (field.type && hasLineBreak(*field.type)) {
        return refuse("a type cannot hold a line break");
    }
    // Checked after the loop, so the order in which the parameters appear does not matter.
    if (!field.isFile && field.fileName) {
        return refuse(";filename= belongs to a file part (name=@file)");
    }
    return field;
}

int form(const FormOptions& options, std::ostream& out, std::ostream& err) {
    // Exactly one target is accepted: both or neither is a usage error.
    if (options.writeTo.has_value() == options.url.has_value()) {
        return usage(err, "give exactly one of --write-to FILE and --url URL");
    }
    if (options.fields.empty()) {
        return usage(err, "give at least one -F FIELD");
    }
    // An empty method is refused, as is any method the generator places parameters in the URI for,
    // since neither can carry a body here.
    if (options.method.empty() ||
        NUCURLRequestGenerator::methodsWithParametersInURI(options.method)) {
        return usage(err, "the method \"" + options.method + "\" cannot carry a form");
    }
    // Every field is parsed and checked first, so a bad later -F stops the command before anything
    // is written or sent.
    std::vector<FormField> fields;
    for (const std::string& text : options.fields) {
        std::string reason;
        std::vector<std::string> warnings;
        // Warnings are printed even when the same field is then refused.
        auto field = parseFormField(text, &reason, &warnings);
        for (const std::string& warning : warnings) {
            err << "tamsorctl form: warning: " << warning << "\n";
        }
        if (!field) {
            return usage(err, "-F " + text + ": " + reason);
        }
        if (field->isFile && options.writeTo && sameFile(field->value, *options.writeTo)) {
            // Opening the output would truncate the very file the part reads.
            return usage(err, "-F " + text + ": --write-to names the file of this part");
        }
        fields.push_back(std::move(*field));
    }

    auto generator = NUCURLRequestMultipartGenerator::generator();
    std::string failedField;
    std::string failure;
    // Stops at the first part that fails and records the original -F text with the same index;
    // fields and options.fields stay aligned because every parsed field was pushed in order.
    auto build = [&](NUCMultipartFormData& formData) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!appendField(formData, fields[i], failure)) {
                failedField = options.fields[i];
                return;
            }
        }
    };
    // Writing to a file needs no server; the request's URL is never used.
    const std::string url = options.url.value_or("http://localhost/");
    torvos::Error error;
    std::optional<torvos::net::HttpRequest> request = generator->multipartFormRequestWithMethod(
        options.method, url, torvos::Value(), build, &error);
    // Checked before the request itself, since a failed part gives a more precise reason than the
    // request's own error.
    if (!failedField.empty()) {
        return usage(err, "-F " + failedField + ": " + failure);
    }
    if (!request) {
        return usage(err, "cannot make a request for " + url +
                              (error ? ": " + reasonOf(error) : std::string()));
    }

    if (options.writeTo) {
        torvos::Error written;
        // The body is written to the file asynchronously. The callback records the outcome and
        // stops the main queue, which lets run() below return; the returned request supplies the
        // headers printed afterwards.
        torvos::net::HttpRequest headers = generator->requestWithMultipartFormRequest(
            *request, torvos::net::Url::fileUrl(*options.writeTo),
            [&written](const torvos::Error& outcome) {
                written = outcome;
                torvos::dispatch::mainQueue().stop();
            });
        // Blocks until the write callback stops the queue.
        torvos::dispatch::mainQueue().run();
        if (written) {
            err << "tamsorctl form: cannot write " << *options.writeTo << ": "
                << written.localizedDescription() << "\n";
            return kFormFailed;
        }
        out << "Content-Type: " << headers.value("Content-Type").value_or("") << "\n"
            << "Content-Length: " << headers.value("Content-Length").value_or("") << "\n";
        // out.good() turns a failure to write to stdout into kFormFailed.
        return out.good() ? 0 : kFormFailed;
    }

    const torvos::net::HttpResult result = torvos::net::HttpClient::shared().send(*request);
    if (result.error || !result.response) {
        err << "tamsorctl form: " << *options.url << ": "
            << (result.error ? result.error.localizedDescription() : "no response") << "\n";
        return kFormFailed;
    }
    // The body is copied to out before the status check, so a server's error page is still
    // printed.
    out.write(reinterpret_cast<const char*>(result.data.data()),
              static_cast<std::streamsize>(result.data.size()));
    out.flush();
    const std::int64_t status = result.response->statusCode();
    // Only statuses of 400 and above fail; 3xx answers count as success.
    if (status >= 400) {
        err << "tamsorctl form: " << *options.url << " answered HTTP " << status << "\n";
        return kFormFailed;
    }
    return out.good() ? 0 : kFormFailed;
}

SubcommandRunner addFormCommand(CLI::App& app) {
    // Shared by the option callbacks and the returned runner, so the options outlive this
    // function.
    auto options = std::make_shared<FormOptions>();
    auto* command = app.add_subcommand(
        "form",
        "Build a multipart/form-data body from -F fields (curl's syntax) and write it to a file "
        "or send it (exit 1: not written or sent, or HTTP status >= 400; 2: usage)");
    // add_option_function leaves the optional unset when the flag is absent, which lets form()
    // tell a missing target from an empty one.
    command->add_option_function<std::string>(
        "--write-to", [options](const std::string& path) { options->writeTo = path; },
        "Write the body to FILE and print the request's Content-Type and Content-Length");
    command->add_option_function<std::string>(
        "--url", [options](const std::string& url) { options->url = url; },
        "Send the form to URL and print the response body");
    command->add_option("--method", options->method, "HTTP method")->capture_default_str();
    command
        ->add_option("-F", options->fields,
                     "A part: name=value or name=@file, optionally ;type=MIME and (files) "
                     ";filename=NAME; repeat in body order")
        ->allow_extra_args(false);
    // Returns nullopt when the form subcommand was not chosen, so the caller can move on to other
    // subcommands.
    return [command, options]() -> std::optional<int> {
        if (!command->parsed()) {
            return std::nullopt;
        }
        return form(*options, std::cout, std::cerr);
    };
}

}  // namespace tamsor::ctl
