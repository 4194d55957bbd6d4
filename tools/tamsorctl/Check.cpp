/*
 * Validates a `--timeout` text and runs one availability check over IPC. `check` connects to the
 * socket, calls the check method with no parameters under the given timeout, and turns the reply
 * into output plus an exit status. Failing to connect, getting no answer, and an error reply all
 * map to kCheckUnreachable. A reply without a string sessionId maps to kCheckNoSession. Otherwise
 * the result is kCheckAnswered.
 */
#include "Check.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ostream>

#include "foundation/Json.hpp"
#include "ipc/Client.hpp"
#include "service/TamsorInterface.hpp"

namespace tamsor::ctl {

// Returns "" for a usable value, otherwise a sentence explaining why the text was refused, ready
// to print.
std::string timeoutProblem(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // Cleared so that the ERANGE test below reflects only this strtod call.
    errno = 0;
    const double seconds = std::strtod(begin, &end);
    // Refuses three kinds of text. Empty text fails. Trailing characters fail: for "5s", end stops
    // at 's'. A leading blank fails, because strtod would silently skip it, as in " 5".
    if (text.empty() || end != begin + text.size() ||
        std::isspace(static_cast<unsigned char>(text[0]))) {
        return "\"" + text + "\" is not a number of seconds";
    }
    // "inf" and "nan" parse fully but fail isfinite. "0" and "-2" fail the `<= 0` test. "86401" is
    // above the one-day limit.
    if (!std::isfinite(seconds) || errno == ERANGE || seconds <= 0 ||
        seconds > kMaxCheckTimeoutSeconds) {
        return text + " seconds is out of range: give more than 0 and at most " +
               std::to_string(static_cast<long>(kMaxCheckTimeoutSeconds));
    }
    return "";
}

int check(const std::string& socketPath, bool json, std::chrono::milliseconds timeout,
          std::ostream& out, std::ostream& err) {
    torvos::Error error;
    auto client = torvos::ipc::Client::connect(socketPath, &error);
    if (!client) {
        err << "tamsorctl: cannot reach the availability service at " << socketPath << ": "
            << error.localizedDescription() << "\n";
        return kCheckUnreachable;
    }
    client->setTimeout(timeout);
    const auto answer = client->call(kCheckAvailabilityMethod, torvos::Value(), &error);
    if (!answer) {
        err << "tamsorctl: the availability service did not answer: "
            << error.localizedDescription() << "\n";
        return kCheckUnreachable;
    }
    // Tested before isError so that this particular refusal gets its own message; swapping the two
    // tests would fold it into the generic refusal.
    if (answer->error == kTooManyChecksError) {
        err << "tamsorctl: the availability service is running as many checks as it takes at "
               "once; try again later\n";
        return kCheckUnreachable;
    }
    if (answer->isError()) {
        err << "tamsorctl: the availability service refused the call: " << answer->error << "\n";
        return kCheckUnreachable;
    }
    // If the parameters are not a dictionary, or have no sessionId, the result is an absent Value,
    // which ends in kCheckNoSession below.
    const torvos::Dictionary* parameters = answer->parameters.asDictionary();
    const torvos::Value sessionId =
        parameters != nullptr ? parameters->get("sessionId") : torvos::Value();
    // In JSON mode a non-string sessionId is written as null, so one object is always printed;
    // "{}" is the fallback if writing fails. Text mode prints nothing unless the identifier is a
    // string.
    if (json) {
        const auto text = torvos::json::write(torvos::Value::dictionary(
            {{"sessionId", sessionId.isString() ? sessionId : torvos::Value::null()}}));
        out << text.value_or("{}") << "\n";
    } else if (const std::string* id = sessionId.asString()) {
        out << *id << "\n";
    }
    // The output above is written before the status is chosen, so a JSON caller still receives
    // {"sessionId":null} alongside exit status 3.
    if (!sessionId.isString()) {
        err << "tamsorctl: no diagnostics session could be opened (see the Diagnostics log)\n";
        return kCheckNoSession;
    }
    return kCheckAnswered;
}

}  // namespace tamsor::ctl
