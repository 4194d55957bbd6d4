/*
 * Implements `defaults read`, `write` and `delete` on preference domains. Read synchronizes the
 * domain, prints a string value as it stands and any other value as pretty JSON. Write stores the
 * text after parseValue has chosen its type, and delete removes the key. Each function returns 0,
 * or prints one line on err and returns kFailure.
 */
#include "Defaults.hpp"

#include <ostream>

#include "foundation/Json.hpp"
#include "preferences/Preferences.hpp"

namespace tamsor::ctl {
namespace {

constexpr int kFailure = 1;

// Parses with allowFragments, so bare scalars such as 5 or true are accepted as JSON. Text that is
// not JSON, such as hello, is stored as a string unchanged. The text "\"hi\"" becomes the string
// hi, without its quotes.
torvos::Value parseValue(const std::string& text, bool forceString) {
    if (forceString) {
        return torvos::Value(text);
    }
    torvos::json::ReadOptions options;
    options.allowFragments = true;
    torvos::Value parsed = torvos::json::read(text, nullptr, options);
    return parsed.isAbsent() ? torvos::Value(text) : parsed;
}

}  // namespace

int defaultsRead(const std::string& domain, const std::string& key, std::ostream& out,
                 std::ostream& err) {
    torvos::Error error;
    // A synchronize failure that leaves the error empty is tolerated, and the read goes on with
    // whatever copyValue returns.
    if (!torvos::preferences::synchronize(domain, &error) && error) {
        err << "tamsorctl: cannot read domain " << domain << ": " << error.localizedDescription()
            << "\n";
        return kFailure;
    }
    const torvos::Value value = torvos::preferences::copyValue(key, domain);
    if (value.isAbsent()) {
        err << "tamsorctl: no value for " << key << " in " << domain << "\n";
        return kFailure;
    }
    // Strings are printed raw, so the string "5" and the number 5 print the same way.
    if (const std::string* s = value.asString()) {
        out << *s << "\n";
        return 0;
    }
    // Non-string values are written as pretty JSON; this step fails, with a message, only if the
    // value cannot be expressed as JSON.
    auto text = torvos::json::write(value, torvos::json::Style::Pretty, &error);
    if (!text) {
        err << "tamsorctl: the value of " << key
            << " cannot be shown as JSON: " << error.localizedDescription() << "\n";
        return kFailure;
    }
    out << *text << "\n";
    return 0;
}

int defaultsWrite(const std::string& domain, const std::string& key, const std::string& value,
                  bool forceString, std::ostream& err) {
    torvos::Error error;
    if (!torvos::preferences::setValue(key, parseValue(value, forceString), domain, &error)) {
        err << "tamsorctl: cannot write " << key << " in " << domain << ": "
            << error.localizedDescription() << "\n";
        return kFailure;
    }
    return 0;
}

int defaultsDelete(const std::string& domain, const std::string& key, std::ostream& err) {
    torvos::Error error;
    if (!torvos::preferences::removeValue(key, domain, &error)) {
        err << "tamsorctl: cannot delete " << key << " in " << domain << ": "
            << error.localizedDescription() << "\n";
        return kFailure;
    }
    return 0;
}

}  // namespace tamsor::ctl
