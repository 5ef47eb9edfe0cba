#pragma once

// The administrator's web console under /admin/: server-rendered pages without scripts, a sign-in
// of its own (the same form token, throttle and redirect-after-post as the agents' sign-in), a
// session cookie limited to /admin with an idle and an absolute lifetime, and every change
// written to the audit log. Accounts without the administrator role get 403 on every page.

#include "server/admin_store.h"
#include "server/http_api.h"

#include <string_view>

namespace fl::server {

inline constexpr std::string_view CONSOLE_PREFIX = "/admin";

inline constexpr std::string_view CONSOLE_CSP =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

// Bytes a console form may send; the rule test box's sample text is the largest field.
namespace console_cap {
inline constexpr std::size_t FORM = 16 * 1024;
inline constexpr std::size_t RULE_TEST = 40 * 1024;
inline constexpr std::size_t SAMPLE_TEXT = 16 * 1024;  // of the rule test, in bytes
inline constexpr std::size_t FILTER_TEXT = 128;        // each incident filter
inline constexpr std::size_t PAGE_SIZE = 50;
inline constexpr std::size_t CSV_ROWS = 100'000;
// A model archive published from the console, and the whole upload around it.
inline constexpr std::size_t MODEL_ARCHIVE = 64 * 1024 * 1024;
inline constexpr std::size_t MODEL_UPLOAD = MODEL_ARCHIVE + 16 * 1024;
}  // namespace console_cap

struct ConsoleContext {
    ApiContext& api;
    ConsoleSessions& sessions;
    AuditLog& audit;
};

void installConsoleRoutes(httplib::Server& server, ConsoleContext& context);
// True for the console's paths that take a form: the only ones whose body is read.
bool isConsoleForm(std::string_view path);

// One CSV cell: quoted when it must be, and a cell a spreadsheet would run as a formula
// (= + - @, or a tab or carriage return first) is defused with a leading apostrophe.
std::string csvCell(std::string_view text);

// A secret rule run against sample text under the agent's limits (input size, matcher time).
struct RuleTestResult {
    std::optional<std::string> error;  // the pattern does not compile, or the match ran out of time
    std::vector<std::string> matches;  // at most 100
};
RuleTestResult testSecretRule(const std::string& pattern, const std::string& sample);

}  // namespace fl::server
