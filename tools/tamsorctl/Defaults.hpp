#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace tamsor::ctl {

// `tamsorctl defaults read|write|delete DOMAIN KEY [VALUE]`: edits preference
// domains. Returns the process exit status.
int defaultsRead(const std::string& domain, const std::string& key, std::ostream& out,
                 std::ostream& err);
// VALUE is taken as JSON when it reads as JSON (5, true, "text", {"a":1}),
// otherwise as plain text; `forceString` always takes it as text.
int defaultsWrite(const std::string& domain, const std::string& key, const std::string& value,
                  bool forceString, std::ostream& err);
int defaultsDelete(const std::string& domain, const std::string& key, std::ostream& err);

}  // namespace tamsor::ctl
