/*
 * Serves an administrators' web console as HTML pages and urlencoded forms, all registered on one
 * httplib server under CONSOLE_PREFIX by installConsoleRoutes. GET pages go through the `page`
 * wrapper, which needs a valid session cookie and the administrator role, build their body from
 * the small HTML helpers, and hand it to frame and sendPage. POST forms go through the `action`
 * wrapper, which checks the session and role before reading the body, caps the body, checks the
 * form's csrf token against the session, and only then runs the handler. Handlers that change
 * stored configuration read a whole list, edit it, write it back with importConfig under one
 * shared mutex, record an audit entry, and answer with a 303 redirect whose done= code noticeFor
 * turns into a message. Every POST path must also be listed in FORM_ROUTES, which isConsoleForm
 * exposes to the body gate; postForm refuses to register one that is not.
 */
#include "server/admin_console.h"

#include "backend/endpoints.h"
#include "runtime/time_format.h"
#include "runtime/uuid.h"
#include "server/config_validation.h"
#include "server/http_support.h"
#include "server/pages.h"
#include "server/request_body.h"

#include <httplib.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <charconv>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace fl::server {

using json = nlohmann::json;
using httplib::Request;
using httplib::Response;

namespace {

// Cookie holding the console session token. The same token is what every form token is derived
// from and checked against, so ending or replacing the session also makes every rendered form
// stale.
constexpr std::string_view SESSION_COOKIE = "fl_console";
// Cookie holding a random binding value made for each sign-in page. The sign-in form's token is
// signed from it, and a successful sign-in clears it by sending it again with Max-Age=0.
constexpr std::string_view FORM_COOKIE = "fl_console_form";
// Seconds a sign-in form stays usable. It is used both as the form cookie's Max-Age and as the age
// bound checkFormToken applies, so the cookie and the token expire together.
constexpr int SIGN_IN_FORM_LIFETIME = 3600;
// The agent's own bound on one rule's match (ICU's time-limit units).
constexpr std::int32_t RULE_MATCH_TIME_LIMIT = 2000;
// Only the first 100 matches of a rule test are collected; the loop in testSecretRule stops at
// this count even when the sample holds more.
constexpr std::size_t RULE_TEST_MAX_MATCHES = 100;

// Prefixes a route tail with the console prefix: consolePath("/apps") gives CONSOLE_PREFIX
// followed by "/apps". Every route registration and every link and form action in the pages is
// built through it, so they stay under the same prefix.
std::string consolePath(std::string_view rest) { return std::string(CONSOLE_PREFIX) + std::string(rest); }

// Builds the attribute tail of a Set-Cookie header. With maxAge 3600 it gives "; Path=" + prefix +
// "; Max-Age=3600; HttpOnly; SameSite=Strict"; maxAge 0 is how the handlers delete a cookie.
std::string cookieAttributes(const ConsoleContext& ctx, long maxAge) {
    std::string attributes = "; Path=" + std::string(CONSOLE_PREFIX) + "; Max-Age=" + std::to_string(maxAge) +
                             "; HttpOnly; SameSite=Strict";
    // The Secure attribute is added only when the server is configured with secureCookies, so the
    // console still works without it where that option is off.
    if (ctx.api.secureCookies) attributes += "; Secure";
    return attributes;
}

// Percent-encodes one query value with httplib's helper; filterQuery and the incident links use it
// before the result is HTML-escaped.
std::string urlEncode(std::string_view text) { return httplib::detail::encode_query_param(std::string(text)); }

// Formats a wall-clock time as ISO 8601 for the account and audit tables.
std::string when(WallTime t) { return formatIso8601(t); }

// --- the form a browser posted ---

class Form {
public:
    // Parses a urlencoded body into a multimap of names and values. get returns an empty string
    // for a missing name, so it cannot tell a missing field from an empty one; has exists for
    // checkboxes, where only presence counts.
    explicit Form(const std::string& body) { httplib::detail::parse_query_text(body, params_); }
    std::string get(const char* name) const {
        const auto it = params_.find(name);
        return it == params_.end() ? std::string() : it->second;
    }
    // True when the field was sent at all, whatever its value. Unchecked HTML checkboxes are not
    // sent, so this is how "enabled" and "administrator" are read.
    bool has(const char* name) const { return params_.find(name) != params_.end(); }

private:
    // Filled once in the constructor and only read afterwards.
    httplib::Params params_;
};

// --- page frame ---

struct Nav {
    // Route tail of a console page, matched exactly against the `current` argument of frame.
    const char* path;
    const char* title;
};
// The navigation bar, in display order. A page is marked aria-current when the `current` it passes
// to frame equals one of these paths, for example "/incidents".
constexpr Nav NAV[] = {{"/incidents", "Incidents"}, {"/devices", "Devices"},   {"/apps", "Monitored apps"},
                       {"/policies", "Policies"},   {"/rules", "Secret rules"},  {"/allowlist", "Allow-list"}, {"/models", "Models"}, {"/accounts", "Accounts"},
                       {"/audit", "Audit log"}};

// The signed-in user together with the form token derived from their session token; each rendered
// form embeds that token through hiddenToken.
struct Viewer {
    ConsoleUser user;
    std::string formToken;
};

// The field is named "csrf" because that is the name the action wrapper and the model upload read
// back.
std::string hiddenToken(const Viewer& v) {
    return "<input type=\"hidden\" name=\"csrf\" value=\"" + htmlEscape(v.formToken) + "\">\n";
}

// Starts the HTML document with an escaped title and the console stylesheet, whose route is
// registered in installConsoleRoutes. The no-referrer meta keeps console addresses, which may
// carry filters, out of Referer headers.
std::string pageStart(std::string_view title) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<meta name=\"referrer\" content=\"no-referrer\">\n<title>" +
           htmlEscape(title) +
           " - Ferrowline console</title>\n<link rel=\"stylesheet\" href=\"/static/console.css\">\n</head>\n";
}

// Wraps a body in the full page. With v null there is no header, navigation or sign-out form; the
// sign-in and refusal pages use that. title, notice and error are escaped here, but body is
// inserted as it is, so callers must escape anything they put in it.
std::string frame(const Viewer* v, std::string_view current, std::string_view title, const std::string& body,
                  std::string_view notice = {}, std::string_view error = {}) {
    std::string page = pageStart(title) + "<body>\n<a class=\"skip\" href=\"#main\">Skip to content</a>\n";
    if (v) {
        page += "<header>\n<p class=\"brand\">Ferrowline console</p>\n<nav aria-label=\"Console\">\n<ul>\n";
        for (const auto& n : NAV) {
            // Compares view to view, so "/incidents" from a handler matches the NAV entry exactly.
            const bool here = current == n.path;
            page += std::string("<li><a href=\"") + consolePath(n.path) + "\"" +
                    (here ? " aria-current=\"page\"" : "") + ">" + n.title + "</a></li>\n";
        }
        page += "</ul>\n</nav>\n<form class=\"signout\" method=\"post\" action=\"" + consolePath("/logout") + "\">\n" +
                hiddenToken(*v) + "<span>Signed in as " + htmlEscape(v->user.username) +
                "</span> <button type=\"submit\">Sign out</button>\n</form>\n</header>\n";
    }
    // tabindex -1 lets the skip link move focus to the main region.
    page += "<main id=\"main\" tabindex=\"-1\">\n<h1>" + htmlEscape(title) + "</h1>\n";
    // An empty notice adds nothing, which is what noticeFor returns for a missing or unknown done=
    // code.
    if (!notice.empty()) page += "<p class=\"notice\" role=\"status\">" + htmlEscape(notice) + "</p>\n";
    // The error paragraph gets id "error" so the sign-in password field can point aria-describedby
    // at it.
    if (!error.empty()) page += "<p class=\"error\" role=\"alert\" id=\"error\">" + htmlEscape(error) + "</p>\n";
    // The body goes in raw, after the escaped notice and error.
    page += body + "</main>\n</body>\n</html>\n";
    return page;
}

// Each HTML answer goes through here, so each carries the console's Content-Security-Policy along
// with the status and content type.
void sendPage(Response& res, int status, std::string html) {
    res.status = status;
    res.set_header("Content-Security-Policy", std::string(CONSOLE_CSP));
    res.set_content(std::move(html), "text/html; charset=utf-8");
}

// The done= codes a redirect after a change carries; the page says what happened.
std::string_view noticeFor(std::string_view code) {
    // Lookup table from done= codes to messages. A code must match the text a redirect builds
    // exactly; for example, the app toggles send "app-" + verb + "d", which gives "app-enabled"
    // and "app-disabled".
    static const std::pair<std::string_view, std::string_view> NOTICES[] = {
        {"app-added", "The app was added. Agents pick it up with their next configuration pull."},
        {"app-removed", "The app was removed."},
        {"app-enabled", "The app is monitored again."},
        {"app-disabled", "The app is no longer monitored."},
        {"policy-saved", "The group's policy was saved. Agents apply it within 30 seconds."},
        {"policy-removed", "The group's policy was removed: its apps now get the Unknown group's policy."},
        {"model-published", "The version was published; agents on its channel are offered it at their next check."},
        {"rule-added", "The rule was added."},
        {"rule-removed", "The rule was removed."},
        {"allow-removed", "The value was removed from the organisation's allow-list."},
        {"account-added", "The account was added."},
        {"account-disabled", "The account was disabled and its sessions ended."},
        {"account-enabled", "The account was enabled."},
        {"password-reset", "The password was reset and the account's sessions ended."},
        {"admin-granted", "The account is now an administrator."},
        {"admin-revoked", "The account is no longer an administrator."},
    };
    // A linear scan suffices for a table of this size; the first equal key wins.
    for (const auto& [k, v] : NOTICES)
        if (k == code) return v;
    // An unknown, empty or missing code yields an empty view, and frame then prints no notice.
    return {};
}

// Builds a captioned table. Headers and caption are escaped, but rows are inserted raw, so each
// caller builds its rows from cell or from explicitly escaped text.
std::string table(const std::vector<std::string>& headers, const std::string& rows, std::string_view caption) {
    std::string out = "<div class=\"table\"><table>\n<caption>" + htmlEscape(caption) + "</caption>\n<thead><tr>";
    for (const auto& h : headers) out += "<th scope=\"col\">" + htmlEscape(h) + "</th>";
    out += "</tr></thead>\n<tbody>\n" + rows + "</tbody>\n</table></div>\n";
    return out;
}

// One escaped table cell.
std::string cell(std::string_view text) { return "<td>" + htmlEscape(text) + "</td>"; }

// A labelled input whose id doubles as its form name, so the value comes back under the same name
// that Form::get reads. id and extra are inserted unescaped and are only ever given literals;
// label and value are escaped.
std::string field(std::string_view id, std::string_view label, std::string_view value, std::string_view extra = {}) {
    return "<p class=\"field\"><label for=\"" + std::string(id) + "\">" + htmlEscape(label) + "</label>\n<input id=\"" +
           std::string(id) + "\" name=\"" + std::string(id) + "\" value=\"" + htmlEscape(value) + "\"" +
           std::string(extra) + "></p>\n";
}

// A one-button form that posts a change about one item.
std::string actionButton(const Viewer& v, std::string_view action, std::string_view name, std::string_view value,
                         std::string_view label, std::string_view accessibleName) {
    // Each button is its own small form carrying the session's token and one hidden field naming
    // the item. accessibleName lets screen readers tell apart buttons whose visible label repeats
    // on every row.
    return "<form class=\"inline\" method=\"post\" action=\"" + consolePath(action) + "\">" + hiddenToken(v) +
           "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + htmlEscape(value) +
           "\"><button type=\"submit\" aria-label=\"" + htmlEscape(accessibleName) + "\">" + htmlEscape(label) +
           "</button></form>";
}

// Reads ?page=. Without it the page is 1. Text that is not fully a decimal number, 0, or anything
// above 100000 gives nullopt. For example, "3" gives 3, while "3a" and "0" are refused; the bound
// keeps the row offset (n-1)*PAGE_SIZE bounded.
std::optional<std::size_t> pageNumber(const Request& req) {
    // A missing parameter is the first page, not an error.
    if (!req.has_param("page")) return 1;
    const auto text = req.get_param_value("page");
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The `end` check rejects trailing characters that from_chars would otherwise ignore.
    if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 100'000) return std::nullopt;
    return n;
}

// --- incidents ---

bool isDate(std::string_view s) {
    // Checks only the shape: four digits, a dash, two digits, a dash, two digits. It does not
    // check the ranges of month or day.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    // The listed indices skip positions 4 and 7, which the line above already required to be
    // dashes.
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// The filter from the address, or the problem with it.
std::variant<IncidentFilter, std::string> incidentFilter(const Request& req) {
    // Parses the incident filter from the query string, or returns a message naming the offending
    // parameter. Lengths are checked for every name first, so an overlong value is reported before
    // any format check runs.
    IncidentFilter f;
    auto param = [&req](const char* name) { return req.has_param(name) ? req.get_param_value(name) : std::string(); };
    // The first parameter over FILTER_TEXT characters is the one reported.
    for (const char* name : {"user", "device", "app", "label", "action", "from", "to"}) {
        if (param(name).size() > console_cap::FILTER_TEXT)
            return std::string(name) + ": at most " + std::to_string(console_cap::FILTER_TEXT) + " characters";
    }
    // Text filters are taken as typed; an empty value means that field is not filtered.
    f.user = param("user");
    f.app = param("app");
    f.label = param("label");
    f.action = param("action");
    f.from = param("from");
    f.to = param("to");
    // Both dates are optional, but a non-empty one must have the YYYY-MM-DD shape.
    if (!f.from.empty() && !isDate(f.from)) return std::string("from: a date, YYYY-MM-DD");
    if (!f.to.empty() && !isDate(f.to)) return std::string("to: a date, YYYY-MM-DD");
    // The device filter must be a whole non-negative decimal number: "12" sets device 12, while
    // "-1" and "12x" are refused. An empty value leaves f.device unset.
    const auto device = param("device");
    if (!device.empty()) {
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(device.data(), device.data() + device.size(), n);
        // ec also catches overflow beyond int64, so an overlong number is refused rather than
        // wrapped.
        if (ec != std::errc() || end != device.data() + device.size() || n < 0)
            return std::string("device: a device number");
        f.device = n;
    }
    return f;
}

// Rebuilds a query string from the parsed filter, in a fixed order and without empty fields. The
// pager and CSV links reuse it so they keep the same filter. For example, user "ann" and device 7
// give "user=ann&device=7".
std::string filterQuery(const IncidentFilter& f) {
    std::string q;
    // The separator is added only once q holds something, so the result never starts with "&".
    auto add = [&q](const char* name, const std::string& value) {
        if (value.empty()) return;
        q += (q.empty() ? "" : "&") + std::string(name) + "=" + urlEncode(value);
    };
    add("user", f.user);
    // An unset device becomes an empty string, and add then skips it.
    add("device", f.device ? std::to_string(*f.device) : std::string());
    add("app", f.app);
    add("label", f.label);
    add("action", f.action);
    add("from", f.from);
    add("to", f.to);
    return q;
}

// A GET form, so the filter ends up in the address that the pager and CSV links build on. Clear
// links to the page without parameters.
std::string incidentFilterForm(const IncidentFilter& f) {
    return "<form class=\"filters\" method=\"get\" action=\"" + consolePath("/incidents") +
           "\" role=\"search\" aria-label=\"Filter incidents\">\n" + field("user", "User", f.user) +
           field("device", "Device", f.device ? std::to_string(*f.device) : "", " inputmode=\"numeric\"") +
           field("app", "App", f.app) + field("label", "Label", f.label) + field("action", "Action", f.action) +
           field("from", "From (YYYY-MM-DD)", f.from, " type=\"date\"") +
           field("to", "To (YYYY-MM-DD)", f.to, " type=\"date\"") +
           "<p class=\"buttons\"><button type=\"submit\">Filter</button> <a href=\"" + consolePath("/incidents") +
           "\">Clear</a></p>\n</form>\n";
}

// Reads the labels of an incident from its metadata text. The existing comment gives the source.
std::string labelsOf(const json& incident) {
    // The agent sends its metadata as a JSON text; the labels are its entity types.
    const auto meta = json::parse(incident.value("metadata", std::string()), nullptr, false);
    // Only a string entity_types is used; any other type also gives an empty label text.
    if (meta.is_object() && meta.contains("entity_types") && meta["entity_types"].is_string())
        return meta["entity_types"].get<std::string>();
    return {};
}

}  // namespace

// Makes one CSV field. A value starting with =, +, -, @, tab or CR gets a leading apostrophe so
// spreadsheets read it as text, not as a formula. A value holding a comma, quote, CR or LF is then
// quoted with inner quotes doubled. For example, =1,2 becomes "'=1,2" and a"b becomes "a""b".
std::string csvCell(std::string_view text) {
    std::string value(text);
    // The apostrophe is added before the quoting check, so it ends up inside the quotes.
    if (!value.empty() && (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@' ||
                           value[0] == '\t' || value[0] == '\r'))
        value.insert(value.begin(), '\'');
    // Plain values are returned without quotes.
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string out = "\"";
    for (char c : value) {
        // Doubles each quote character, as CSV requires inside a quoted field.
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Runs a rule pattern over a sample the way the console's test form needs. It checks sizes and
// compilability, compiles with ICU, and collects at most RULE_TEST_MAX_MATCHES match texts under
// the same time limit agents use. On failure, result.error holds a sentence for the page; matches
// found before a timeout are kept alongside the error.
RuleTestResult testSecretRule(const std::string& pattern, const std::string& sample) {
    RuleTestResult result;
    // The pattern must be 1 to MAX_REGEX_BYTES bytes; an empty pattern is refused here before it
    // reaches ICU.
    if (pattern.empty() || pattern.size() > MAX_REGEX_BYTES) {
        result.error = "the pattern must be 1 to " + std::to_string(MAX_REGEX_BYTES) + " bytes";
        return result;
    }
    // The sample is capped at SAMPLE_TEXT bytes before it is converted or matched.
    if (sample.size() > console_cap::SAMPLE_TEXT) {
        result.error = "the sample text must be at most " + std::to_string(console_cap::SAMPLE_TEXT) + " bytes";
        return result;
    }
    // regexProblem gives a detailed reason, which is reported ahead of ICU's own compile status
    // below.
    if (auto problem = regexProblem(pattern)) {
        result.error = "the pattern does not compile: " + *problem;
        return result;
    }
    // The pattern is compiled with no flags, from UTF-8 converted to ICU's UTF-16 string.
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
    // Both the status and a null result are checked; either one ends the test.
    if (U_FAILURE(status) || !compiled) {
        result.error = "the pattern does not compile";
        return result;
    }
    // The matcher works on UTF-16, so start and end below are UTF-16 indices into `text`, not byte
    // offsets into `sample`.
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(sample.data(), static_cast<int32_t>(sample.size())));
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
    if (U_FAILURE(status) || !matcher) {
        result.error = "the pattern cannot run";
        return result;
    }
    // Bounds the matching work for each find, so a pattern with runaway backtracking ends with
    // U_REGEX_TIME_OUT instead of holding the request.
    matcher->setTimeLimit(RULE_MATCH_TIME_LIMIT, status);
    // Stops at the match cap, when no further match is found, or on any failure status, a timeout
    // included.
    while (result.matches.size() < RULE_TEST_MAX_MATCHES && matcher->find(status) && U_SUCCESS(status)) {
        const auto start = matcher->start(status);
        const auto end = matcher->end(status);
        // Guards against a failure from start or end, and against indices that could not form a
        // substring.
        if (U_FAILURE(status) || start < 0 || end < start) break;
        std::string utf8;
        // Copies the matched UTF-16 range back into UTF-8 for display.
        text.tempSubStringBetween(start, end).toUTF8String(utf8);
        result.matches.push_back(std::move(utf8));
        // An empty match would find itself forever.
        if (end == start && end >= text.length()) break;
    }
    // A timeout is reported in its own words, since agents skip such a rule the same way; any
    // other failure is reported with ICU's error name.
    if (status == U_REGEX_TIME_OUT) {
        result.error = "the pattern ran out of time on this text; agents skip it the same way";
    } else if (U_FAILURE(status)) {
        result.error = std::string("the match failed: ") + u_errorName(status);
    }
    return result;
}

namespace {

// A target line: selectors joined by " & ", each "Type Operator Value" (the value may hold spaces).
std::optional<json> parseTargetLine(std::string_view line, std::string& problem) {
    // Each selector is split at its first two spaces, so the value keeps any spaces after them.
    // For example, "Role Equals AXButton & Name StartsWith Send now" gives two selectors, the
    // second with value "Send now". A part with fewer than two spaces, such as "Role Equals", sets
    // `problem` and returns nullopt.
    auto selectors = json::array();
    while (!line.empty()) {
        // The separator is " & " with the spaces, so an ampersand inside a value does not split
        // the line.
        const auto amp = line.find(" & ");
        auto part = line.substr(0, amp);
        // After the last separator the rest becomes empty, which ends the loop.
        line = amp == std::string_view::npos ? std::string_view() : line.substr(amp + 3);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\r')) part.remove_suffix(1);
        // The operator is taken between the first and second space, so type and operator
        // themselves cannot hold spaces.
        const auto s1 = part.find(' ');
        const auto s2 = s1 == std::string_view::npos ? s1 : part.find(' ', s1 + 1);
        // Also catches parts left empty by trimming, for example a doubled separator.
        if (s2 == std::string_view::npos) {
            problem = "each selector is \"Type Operator Value\", for example \"Role Equals AXTextArea\"";
            return std::nullopt;
        }
        // Type, operator and value are stored as typed; their meaning is judged later by
        // checkMonitoredApp.
        selectors.push_back({{"type", std::string(part.substr(0, s1))},
                             {"operator", std::string(part.substr(s1 + 1, s2 - s1 - 1))},
                             {"value", std::string(part.substr(s2 + 1))}});
    }
    // Callers pass only non-empty, trimmed lines, so a returned array holds at least one selector.
    return selectors;
}

// The targets an app of a group gets when the form names none.
json groupTargets(std::string_view group, const std::string& id) {
    // Default targets for an app whose form named none, with ids numbered from the app id: group
    // "chat" and id "x" give x-1 (Input), x-2 (Submit by description) and x-3 (Submit by name).
    auto sel = [](const char* t, const char* o, const char* v) { return json{{"type", t}, {"operator", o}, {"value", v}}; };
    std::vector<std::pair<const char*, json>> targets;
    const json sendByDescription = json::array({sel("Role", "Equals", "AXButton"), sel("Description", "Contains", "Send")});
    const json sendByName = json::array({sel("Role", "Equals", "AXButton"), sel("Name", "StartsWith", "Send")});
    // The terminal group gets only an input target and no submit target.
    if (group == "terminal") {
        targets = {{"Input", json::array({sel("Role", "Equals", "AXTextArea")})}};
    } else if (group == "chat" || group == "browser" || group == "slack") {
        targets = {{"Input", json::array({sel("Role", "StartsWith", "AXText")})},
                   {"Submit", sendByDescription},
                   {"Submit", sendByName}};
    } else {
        targets = {{"Input", json::array({sel("Role", "Equals", "AXTextArea")})},
                   {"Input", json::array({sel("Role", "Equals", "AXTextField")})},
                   {"Submit", sendByName}};
    }
    auto out = json::array();
    int n = 0;
    // The numbering continues across all targets in list order, so ids are unique within the app.
    for (auto& [type, selectors] : targets)
        out.push_back({{"id", id + "-" + std::to_string(++n)}, {"targetType", type}, {"selectors", selectors}});
    return out;
}

// The only groups the add-app form offers and the handler accepts; their order is the order of the
// select options.
constexpr const char* GROUPS[] = {"chat", "terminal", "browser", "slack", "editor", "other"};

// Renders the targets of one type as an HTML list, one line per target, with selectors joined by "
// & " in the same notation parseTargetLine reads. An app without a targets array, or with none of
// that type, shows "none".
std::string describeTargets(const json& app, const char* type) {
    std::string out;
    if (!app.contains("targets") || !app["targets"].is_array()) return out;
    for (const auto& t : app["targets"]) {
        // Targets missing a targetType read as "" and so match neither type.
        if (t.value("targetType", "") != type) continue;
        std::string line;
        for (const auto& s : t.value("selectors", json::array())) {
            if (!line.empty()) line += " & ";
            line += s.value("type", "") + " " + s.value("operator", "") + " " + s.value("value", "");
        }
        out += "<li>" + htmlEscape(line) + "</li>";
    }
    // Each line was escaped before being wrapped, so the list markup is the only unescaped text.
    return out.empty() ? std::string("none") : "<ul class=\"targets\">" + out + "</ul>";
}

}  // namespace

namespace {

// A group's policy as the console edits it: one line each, "LABEL ACTION [words in the text]".
std::string policyLinesText(const std::vector<GroupPolicyRecord>& lines, const std::string& group) {
    // Turns a group's stored lines back into the textarea notation that parsePolicyLines reads.
    // For example, label API_KEY, action Block and text "curl" give "API_KEY Block curl\n". Lines
    // of other groups are skipped, and stored order is kept.
    std::string text;
    for (const auto& l : lines) {
        if (l.group != group) continue;
        text += l.label + " " + l.action;
        // The text part is only appended when present, so a plain line is just "LABEL ACTION".
        if (!l.textContains.empty()) text += " " + l.textContains;
        text += "\n";
    }
    return text;
}

// Cap on one group's lines; the handler also checks MAX_POLICY_LINES over all groups together.
constexpr std::size_t MAX_POLICY_LINES_PER_GROUP = 64;

// The lines typed for `group`, checked like an import; nullopt and `problem` otherwise.
std::optional<std::vector<GroupPolicyRecord>> parsePolicyLines(const std::string& group, std::string_view text,
                                                               std::string& problem) {
    // Splits the text into lines and trims spaces, tabs and CR. Blank lines are skipped, though
    // `number` still counts them so error messages name the textarea line. Each line is label,
    // action, then any remaining words as textContains, with inner spacing kept. For example, "
    // API_KEY  Block  curl  x " gives API_KEY, Block and "curl  x". Each entry is then checked by
    // checkGroupPolicy.
    std::vector<GroupPolicyRecord> lines;
    // The line number as the user sees it in the textarea, blank lines included.
    std::size_t number = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Counted before the blank-line skip so the numbers stay aligned with the textarea.
        ++number;
        auto trim = [](std::string_view& t) {
            while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
            while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
        };
        // Trimming CR as well lets CRLF text from a browser textarea parse the same as LF text.
        trim(line);
        if (line.empty()) continue;
        // Checked after the blank-line skip, so only real lines count, and before the 65th is
        // parsed.
        if (lines.size() == MAX_POLICY_LINES_PER_GROUP) {
            problem = "A group's policy has at most " + std::to_string(MAX_POLICY_LINES_PER_GROUP) + " lines.";
            return std::nullopt;
        }
        // Takes the next word up to a space or tab and leaves `line` trimmed. A missing word comes
        // back empty, which checkGroupPolicy then judges.
        auto word = [&line, &trim]() {
            const auto space = line.find_first_of(" \t");
            const auto w = line.substr(0, space);
            line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
            trim(line);
            return std::string(w);
        };
        // Built as JSON so it goes through the same checks an import does.
        json entry{{"group", group}};
        entry["label"] = word();
        entry["action"] = word();
        // textContains is set only when words remain, so a plain line has no such field.
        if (!line.empty()) entry["textContains"] = std::string(line);
        // The reader collects the first problem; its text, prefixed with "line N", becomes
        // `problem`.
        FieldReader reader(entry, "");
        auto checked = checkGroupPolicy(entry, "line " + std::to_string(number), reader);
        if (!checked) {
            problem = reader.error();
            return std::nullopt;
        }
        // Nothing is returned until every line has passed, so a single bad line rejects the whole
        // text.
        lines.push_back(std::move(*checked));
    }
    return lines;
}

}  // namespace

namespace {

// Every console path that takes a form; only these have their body read.
constexpr std::string_view FORM_ROUTES[] = {
    "/login",         "/logout",       "/apps",          "/apps/enable",      "/apps/disable",
    "/apps/remove",   "/policies",     "/rules",        "/rules/remove",  "/rules/test",       "/allowlist/remove",
    "/accounts",      "/accounts/password", "/accounts/disable", "/accounts/enable", "/accounts/grant-admin",
    "/accounts/revoke-admin", "/models/publish"};

}  // namespace

// True only for an exact path: prefix + "/apps" matches, while prefix + "/apps/" or a path outside
// the prefix does not. Only these paths have their bodies read by the body gate.
bool isConsoleForm(std::string_view path) {
    if (!path.starts_with(CONSOLE_PREFIX)) return false;
    path.remove_prefix(CONSOLE_PREFIX.size());
    // A linear search over FORM_ROUTES, compared by string value.
    return std::find(std::begin(FORM_ROUTES), std::end(FORM_ROUTES), path) != std::end(FORM_ROUTES);
}

// Registers every console route on `server`. It captures ctx by reference, so ctx must outlive the
// server's handling. It throws std::logic_error while registering if a form route is missing from
// FORM_ROUTES.
void installConsoleRoutes(httplib::Server& server, ConsoleContext& ctx) {
    // A form route the body gate does not know would never receive its body.
    auto postForm = [&server](const std::string& rest, auto handler) {
        // Throws at install time, so an unlisted route shows up when the server starts rather than
        // as a form that never gets its body.
        if (!isConsoleForm(consolePath(rest))) throw std::logic_error("console form route not listed: " + rest);
        server.Post(consolePath(rest), handler);
    };
    // Model uploads are the largest bodies the server takes; only a server that publishes takes them.
    if (ctx.api.modelSigningKey) server.set_payload_max_length(std::max(body_cap::INCIDENTS, console_cap::MODEL_UPLOAD));
    // Changes that read the stored configuration and write it back whole are made one at a time.
    auto configLock = std::make_shared<std::mutex>();

    // Served outside the console prefix and without a session check, since the sign-in page needs
    // it too.
    server.Get("/static/console.css", [](const Request&, Response& res) {
        res.set_content(R"css(:root { color-scheme: light; }
body { font-family: system-ui, sans-serif; background: #f4f5f7; color: #1d2330; margin: 0; line-height: 1.45; }
.skip { position: absolute; left: -999rem; }
.skip:focus { left: 1rem; top: 1rem; background: #fff; padding: .5rem; z-index: 1; }
header { background: #1d2330; color: #fff; padding: .5rem 1rem; display: flex; flex-wrap: wrap; gap: .5rem 1.5rem;
         align-items: center; }
header a { color: #fff; }
.brand { font-weight: 700; margin: 0; }
nav ul { list-style: none; display: flex; flex-wrap: wrap; gap: .25rem 1rem; margin: 0; padding: 0; }
nav a[aria-current="page"] { font-weight: 700; text-decoration-thickness: 3px; }
.signout { margin-left: auto; display: flex; flex-wrap: wrap; gap: .5rem; align-items: center; }
main { margin: 1rem; background: #fff; padding: 1rem 1.5rem; border-radius: 8px; box-shadow: 0 1px 4px rgba(0,0,0,.12);
       max-width: 90rem; }
main:focus { outline: none; }
h1 { font-size: 1.4rem; }
h2 { font-size: 1.15rem; margin-top: 2rem; }
.table { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; }
caption { text-align: left; font-weight: 600; padding: .25rem 0; }
th, td { text-align: left; padding: .35rem .5rem; border-bottom: 1px solid #d8dbe0; vertical-align: top;
         overflow-wrap: break-word; }
td code { overflow-wrap: anywhere; }
.field { margin: .5rem 0; }
label { display: block; font-weight: 600; }
input, select, textarea { font: inherit; padding: .35rem; max-width: 100%; box-sizing: border-box; }
input:not([type=checkbox]), select, textarea { width: 100%; }
textarea { min-height: 5rem; }
.check label { display: inline; }
.filters { display: grid; grid-template-columns: repeat(auto-fill, minmax(12rem, 1fr)); gap: 0 1rem; }
.filters .buttons { align-self: end; }
form.inline { display: inline; }
button { font: inherit; padding: .35rem .9rem; cursor: pointer; white-space: nowrap; margin: .1rem 0; }
@media (max-width: 40rem) { main { margin: .5rem; padding: .75rem; } }
:focus-visible { outline: 3px solid #2f6fde; outline-offset: 2px; }
.error { color: #a4161a; }
.notice { color: #1b5e20; }
.hint { color: #5c6370; font-size: .9rem; }
.targets { margin: 0; padding-left: 1.2rem; }
dl { display: grid; grid-template-columns: minmax(8rem, max-content) 1fr; gap: .25rem 1rem; }
dt { font-weight: 600; }
dd { margin: 0; overflow-wrap: anywhere; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; background: rgba(0,0,0,.06); padding: .5rem; }
.pager { display: flex; gap: 1rem; }
)css",
                        "text/css; charset=utf-8");
    });

    // --- sign-in ---
    auto signInPage = [&ctx](Response& res, int status, std::string_view error, std::string_view username) {
        // Each rendering makes a new binding value, stores it in the form cookie, and embeds a
        // token signed from it. POST /login accepts the token only together with that cookie.
        // After a failure, autofocus moves to the password field, which is linked to the error
        // text.
        const auto binding = newToken();
        const auto csrf = ctx.api.signer.formToken(binding);
        res.set_header("Set-Cookie", std::string(FORM_COOKIE) + "=" + binding + cookieAttributes(ctx, SIGN_IN_FORM_LIFETIME));
        const bool failed = !error.empty();
        const std::string body =
            "<form method=\"post\" action=\"" + consolePath("/login") + "\">\n<input type=\"hidden\" name=\"csrf\" value=\"" +
            htmlEscape(csrf) + "\">\n<p class=\"field\"><label for=\"username\">User name</label>\n"
            "<input id=\"username\" name=\"username\" autocomplete=\"username\" autocapitalize=\"none\" spellcheck=\"false\" "
            "required" + std::string(failed ? "" : " autofocus") + " value=\"" + htmlEscape(username) +
            "\"></p>\n<p class=\"field\"><label for=\"password\">Password</label>\n"
            "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" required" +
            std::string(failed ? " autofocus aria-describedby=\"error\"" : "") +
            "></p>\n<p><button type=\"submit\">Sign in</button></p>\n</form>\n";
        sendPage(res, status, frame(nullptr, "", "Sign in to the Ferrowline console", body, {}, error));
    };
    // A visitor whose session is still valid skips sign-in. Otherwise the ?error= code picks the
    // message; an unknown code shows none.
    server.Get(consolePath("/login"), [&ctx, signInPage](const Request& req, Response& res) {
        if (ctx.sessions.validate(cookieValue(req, SESSION_COOKIE))) return res.set_redirect(consolePath("/incidents"), 303);
        std::string message;
        const auto error = req.get_param_value("error");
        // These codes are exactly those the login POST and logout redirect with.
        if (error == "incorrect") {
            message = "Incorrect user name or password.";
        } else if (error == "expired") {
            message = "This sign-in form has expired or was sent from another page. Enter your password again.";
        } else if (error == "wait") {
            message = "Too many failed sign-ins. Wait a minute and try again.";
        } else if (error == "signed-out") {
            message = "Your console session has ended. Sign in again.";
        }
        // Status 200 even with an error message, since the message comes from a redirect.
        signInPage(res, 200, message, {});
    });
    // Order matters: the form token is checked first, then the throttle reserves an attempt before
    // any password check so failures count, then the credentials are tried. On success the
    // throttle is told, a session is made, and the form cookie is cleared.
    postForm("/login", [&ctx](const Request& req, Response& res, const httplib::ContentReader& reader) {
        // readBody answers the request itself on failure, so a nullopt just returns.
        const auto text = readBody(req, res, reader, body_cap::LOGIN_FORM);
        if (!text) return;
        const Form form(*text);
        const auto username = form.get("username");
        const auto password = form.get("password");
        // Every failure is a 303 back to GET /login with a code; Retry-After is sent only when the
        // throttle gave a wait.
        auto fail = [&res](std::string_view code, long wait) {
            if (wait > 0) res.set_header("Retry-After", std::to_string(wait));
            res.set_redirect(consolePath("/login?error=") + std::string(code), 303);
        };
        // A token that does not fit the form cookie, or is older than SIGN_IN_FORM_LIFETIME, is
        // "expired".
        if (!ctx.api.signer.checkFormToken(form.get("csrf"), cookieValue(req, FORM_COOKIE),
                                           std::chrono::seconds(SIGN_IN_FORM_LIFETIME)))
            return fail("expired", 0);
        // The attempt is keyed by both the remote address and the user name.
        const auto attempt = ctx.api.throttle.reserve(req.remote_addr, username);
        if (!attempt.allowed) return fail("wait", attempt.retryAfter.count());
        // An invalid name, an empty password or one over 1024 bytes never reaches authenticate and
        // counts as incorrect.
        const auto userId = (AccountStore::isValidUsername(username) && !password.empty() && password.size() <= 1024)
                                ? ctx.api.accounts.authenticate(username, password)
                                : std::nullopt;
        if (!userId) return fail("incorrect", 0);
        // Told of success so the throttle can treat later attempts for this address and name
        // accordingly.
        ctx.api.throttle.succeeded(req.remote_addr, username);
        const auto token = ctx.sessions.create(*userId);
        // The session cookie lives as long as the session's absolute lifetime, in seconds.
        res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + token +
                                         cookieAttributes(ctx, static_cast<long>(ctx.sessions.policy().absolute.count())));
        // A second Set-Cookie header, with an empty value and Max-Age=0, deletes the sign-in
        // binding.
        res.set_header("Set-Cookie", std::string(FORM_COOKIE) + "=" + cookieAttributes(ctx, 0));
        res.set_redirect(consolePath("/incidents"), 303);
    });

    // Every page and action below: a console session, then the administrator role.
    auto forbidden = [](Response& res, const Viewer& v) {
        // A 403 page without navigation, but with a sign-out form that carries the session's
        // token, so a non-administrator can still sign out.
        sendPage(res, 403,
                 frame(nullptr, "", "Not an administrator",
                       "<p>The account " + htmlEscape(v.user.username) +
                           " is not an administrator of this server. Ask an administrator to grant the role, or sign "
                           "in with another account.</p>\n<form method=\"post\" action=\"" + consolePath("/logout") +
                           "\">" + hiddenToken(v) + "<button type=\"submit\">Sign out</button></form>\n"));
    };
    // Validates the session cookie and pairs the user with the form token signed from that
    // session's token. Every rendered form therefore carries a token that only this session's
    // cookie matches.
    auto viewerOf = [&ctx](const Request& req) -> std::optional<Viewer> {
        const auto token = cookieValue(req, SESSION_COOKIE);
        auto user = ctx.sessions.validate(token);
        if (!user) return std::nullopt;
        // Form tokens are bound to the session: another page cannot post with its own.
        return Viewer{std::move(*user), ctx.api.signer.formToken(token)};
    };
    // Wraps GET handlers: no session gives a 303 to the sign-in page, a non-administrator gets the
    // 403 page, and only then does the handler run with the Viewer.
    auto page = [viewerOf, forbidden](auto handler) {
        return [viewerOf, forbidden, handler](const Request& req, Response& res) {
            const auto v = viewerOf(req);
            if (!v) return res.set_redirect(consolePath("/login"), 303);
            if (!v->user.administrator) return forbidden(res, *v);
            handler(req, res, *v);
        };
    };
    // A change: the session and role are checked before the body is read, and the form must carry
    // the session's token.
    auto action = [&ctx, viewerOf, forbidden](std::size_t cap, bool adminOnly, auto handler) {
        // Wraps form handlers. cap is the body's byte limit, and adminOnly is false only for
        // logout so any signed-in user can leave. The session and role are checked before reading
        // the body, and the csrf field is checked against the session cookie within the session's
        // absolute lifetime.
        return [&ctx, viewerOf, forbidden, cap, adminOnly, handler](const Request& req, Response& res,
                                                                    const httplib::ContentReader& reader) {
            const auto v = viewerOf(req);
            if (!v) {
                // Called before answering when the body will not be read.
                refuseBeforeBody(req, res, reader);
                return sendPage(res, 403,
                                frame(nullptr, "", "Signed out",
                                      "<p>Your console session has ended. <a href=\"" + consolePath("/login") +
                                          "\">Sign in again</a>.</p>\n"));
            }
            // An ordinary user posting to an administrator form gets the same 403 page as a GET
            // would.
            if (adminOnly && !v->user.administrator) {
                refuseBeforeBody(req, res, reader);
                return forbidden(res, *v);
            }
            // readBody answers on its own when the body is too large or fails.
            const auto text = readBody(req, res, reader, cap);
            if (!text) return;
            const Form form(*text);
            // The same cookie value viewerOf used, so a token rendered for another session or an
            // older session fails here.
            if (!ctx.api.signer.checkFormToken(form.get("csrf"), cookieValue(req, SESSION_COOKIE),
                                               ctx.sessions.policy().absolute)) {
                return sendPage(res, 403,
                                frame(&*v, "", "Form expired",
                                      "<p>This form was not made for your session or has expired. Go back, reload "
                                      "the page and try again.</p>\n"));
            }
            // The handler runs only after the session, the role and the form token have all
            // passed.
            handler(req, res, form, *v);
        };
    };

    // Logout ends the server-side session, deletes the cookie, and sends the browser to the
    // sign-in page with the signed-out message.
    postForm("/logout", action(console_cap::FORM, false, [&ctx](const Request& req, Response& res,
                                                                                  const Form&, const Viewer&) {
        ctx.sessions.end(cookieValue(req, SESSION_COOKIE));
        res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + cookieAttributes(ctx, 0));
        res.set_redirect(consolePath("/login?error=signed-out"), 303);
    }));
    // Both the bare prefix and prefix + "/" lead to incidents; behind `page`, so signed-out
    // visitors land on the sign-in page instead.
    for (const char* root : {"", "/"}) {
        server.Get(consolePath(root), page([](const Request&, Response& res, const Viewer&) {
            res.set_redirect(consolePath("/incidents"), 303);
        }));
    }

    // --- incidents ---
    server.Get(consolePath("/incidents"), page([&ctx](const Request& req, Response& res, const Viewer& v) {
        // A bad filter or page number gives a 400 with an empty filter form and the problem as the
        // error.
        const auto parsed = incidentFilter(req);
        const auto pageNo = pageNumber(req);
        if (const auto* problem = std::get_if<std::string>(&parsed); problem || !pageNo) {
            return sendPage(res, 400,
                            frame(&v, "/incidents", "Incidents", incidentFilterForm({}), {},
                                  problem ? *problem : std::string("page: a number from 1")));
        }
        const auto& filter = std::get<IncidentFilter>(parsed);
        // Asks for PAGE_SIZE + 1 rows starting at (page-1)*PAGE_SIZE; the extra row only tells
        // whether an older page exists. For example, page 3 starts at offset 2*PAGE_SIZE.
        const auto rows = findIncidents(ctx.api.database, filter, (*pageNo - 1) * console_cap::PAGE_SIZE,
                                        console_cap::PAGE_SIZE + 1);
        const auto query = filterQuery(filter);
        std::string body = incidentFilterForm(filter);
        // The CSV link carries the same filter; the query is already percent-encoded and is
        // escaped once more for the attribute.
        body += "<p><a href=\"" + consolePath("/incidents.csv") + (query.empty() ? "" : "?" + htmlEscape(query)) +
                "\" download>Export these incidents as CSV</a></p>\n";
        std::string tr;
        // At most PAGE_SIZE rows are shown, which drops the look-ahead row.
        for (std::size_t i = 0; i < std::min(rows.size(), console_cap::PAGE_SIZE); ++i) {
            const auto& r = rows[i];
            const auto id = r["id"].get<std::string>();
            // The id is percent-encoded for the path and then escaped for HTML.
            tr += "<tr><td><a href=\"" + consolePath("/incidents/") + htmlEscape(urlEncode(id)) + "\">" +
                  htmlEscape(r["timestamp"].get<std::string>()) + "</a></td>" + cell(r["username"].get<std::string>()) +
                  cell(std::to_string(r["deviceId"].get<std::int64_t>())) + cell(r["appName"].get<std::string>()) +
                  cell(labelsOf(r)) + cell(r["actionTaken"].get<std::string>()) + "</tr>\n";
        }
        // One row spanning all six columns when nothing matches.
        if (rows.empty()) tr = "<tr><td colspan=\"6\">No incidents match.</td></tr>\n";
        body += table({"Time", "User", "Device", "App", "Labels", "Action"}, tr, "Incidents, newest first");
        std::string pager;
        // base ends with "?" or "&", so "page=N" can be appended directly.
        const std::string base = consolePath("/incidents?") + (query.empty() ? "" : query + "&");
        // No Newer link on page 1.
        if (*pageNo > 1) pager += "<a href=\"" + htmlEscape(base + "page=" + std::to_string(*pageNo - 1)) + "\">Newer</a>";
        // More than PAGE_SIZE rows means the look-ahead row exists, so there is an older page.
        if (rows.size() > console_cap::PAGE_SIZE)
            pager += "<a href=\"" + htmlEscape(base + "page=" + std::to_string(*pageNo + 1)) + "\">Older</a>";
        if (!pager.empty()) body += "<nav class=\"pager\" aria-label=\"Pages\">" + pager + "</nav>\n";
        sendPage(res, 200, frame(&v, "/incidents", "Incidents", body));
    }));
    // The same filter as the page, but without paging: up to CSV_ROWS rows from the newest. A bad
    // filter gets a plain 400 error, not an HTML page.
    server.Get(consolePath("/incidents.csv"), page([&ctx](const Request& req, Response& res, const Viewer&) {
        const auto parsed = incidentFilter(req);
        if (const auto* problem = std::get_if<std::string>(&parsed)) return sendError(res, 400, *problem);
        const auto rows = findIncidents(ctx.api.database, std::get<IncidentFilter>(parsed), 0, console_cap::CSV_ROWS);
        // Lines end in CRLF, as CSV expects.
        std::string csv = "id,timestamp,received_at,user,device,app,labels,action,rule_id,snippet_hash\r\n";
        for (const auto& r : rows) {
            // Text fields go through csvCell; the device number is written as formatted. ruleId
            // may be absent and then gives an empty field.
            csv += csvCell(r["id"].get<std::string>()) + "," + csvCell(r["timestamp"].get<std::string>()) + "," +
                   csvCell(r["receivedAt"].get<std::string>()) + "," + csvCell(r["username"].get<std::string>()) + "," +
                   std::to_string(r["deviceId"].get<std::int64_t>()) + "," + csvCell(r["appName"].get<std::string>()) +
                   "," + csvCell(labelsOf(r)) + "," + csvCell(r["actionTaken"].get<std::string>()) + "," +
                   csvCell(r.value("ruleId", std::string())) + "," + csvCell(r["snippetHash"].get<std::string>()) + "\r\n";
        }
        // Makes browsers download the file under this name.
        res.set_header("Content-Disposition", "attachment; filename=\"incidents.csv\"");
        res.set_content(std::move(csv), "text/csv; charset=utf-8");
    }));
    // Only a 36-character run of hex digits and dashes matches this route; the captured group is
    // the id passed to findIncident.
    server.Get(consolePath(R"(/incidents/([0-9A-Fa-f-]{36}))"), page([&ctx](const Request& req, Response& res,
                                                                           const Viewer& v) {
        // No incident with that id gives a 404 page with a link back.
        const auto incident = findIncident(ctx.api.database, req.matches[1].str());
        if (!incident) {
            return sendPage(res, 404, frame(&v, "/incidents", "No such incident",
                                            "<p><a href=\"" + consolePath("/incidents") + "\">Back to incidents</a></p>\n"));
        }
        const auto& i = *incident;
        auto row = [](std::string_view k, std::string_view val) {
            return "<dt>" + htmlEscape(k) + "</dt><dd>" + htmlEscape(val) + "</dd>\n";
        };
        // A definition list of the stored fields. The metadata text is shown as the agent sent it,
        // escaped inside a pre.
        std::string body = "<dl>\n" + row("Incident", i["id"].get<std::string>()) +
                           row("Time", i["timestamp"].get<std::string>()) +
                           row("Received", i["receivedAt"].get<std::string>()) +
                           row("User", i["username"].get<std::string>()) +
                           row("Device", std::to_string(i["deviceId"].get<std::int64_t>())) +
                           row("App", i["appName"].get<std::string>()) + row("Labels", labelsOf(i)) +
                           row("Action", i["actionTaken"].get<std::string>()) +
                           row("Rule", i.value("ruleId", std::string("none"))) +
                           row("Fingerprint of the text", i["snippetHash"].get<std::string>()) + "</dl>\n" +
                           "<h2>Metadata as the agent sent it</h2>\n<pre>" +
                           htmlEscape(i["metadata"].get<std::string>()) + "</pre>\n<p class=\"hint\">The server never "
                           "receives the secret itself, only its fingerprint and the labels the agent found.</p>\n"
                           "<p><a href=\"" + consolePath("/incidents") + "\">Back to incidents</a></p>\n";
        sendPage(res, 200, frame(&v, "/incidents", "Incident", body));
    }));

    // --- devices ---
    server.Get(consolePath("/devices"), page([&ctx](const Request&, Response& res, const Viewer& v) {
        // Lists every device the sync store knows. Optional fields that are missing or not strings
        // show "not reported".
        const auto devices = ctx.api.sync.listDevices();
        std::string tr;
        for (const auto& d : devices) {
            auto reported = [&d](const char* key) {
                return d.contains(key) && d[key].is_string() ? d[key].get<std::string>() : std::string("not reported");
            };
            const auto device = std::to_string(d["deviceId"].get<std::int64_t>());
            // The device number links to the incident list filtered by that device, the same
            // device= filter incidentFilter reads.
            tr += "<tr><td><a href=\"" + consolePath("/incidents?device=") + device + "\" aria-label=\"Incidents of device " +
                  device + "\">" + device + "</a></td>" + cell(d["username"].get<std::string>()) +
                  cell(d["hostname"].get<std::string>()) + cell(d["lastSeen"].get<std::string>()) +
                  cell(d["agentVersion"].get<std::string>()) + cell(d["policyVersion"].get<std::string>()) +
                  cell(reported("modelVersion")) + cell(reported("protection")) + cell(reported("accessibility")) +
                  cell(reported("notifications")) + cell(d["osVersion"].get<std::string>()) +
                  cell(d["remoteAddress"].get<std::string>()) + "</tr>\n";
        }
        // colspan 12 matches the twelve column headers below.
        if (devices.empty()) tr = "<tr><td colspan=\"12\">No device has reported yet.</td></tr>\n";
        const std::string body =
            table({"Device", "User", "Host", "Last heartbeat", "Agent version", "Policy version", "Model version",
                   "Protection", "Accessibility", "Notifications", "System", "Address"},
                  tr, "Devices, one per sign-in") +
            "<p class=\"hint\">A device's number opens its incidents.</p>\n";
        sendPage(res, 200, frame(&v, "/devices", "Devices", body));
    }));

    // --- monitored apps ---
    auto appsPage = [&ctx](const Request& req, const Viewer& v, std::string_view error, const Form* form) {
        // Shared by GET /apps and by every refused POST. `form` is non-null when a refused add
        // should keep what was typed; `error` comes from the refusing handler.
        const auto apps = ctx.api.config.monitoredApps();
        std::string tr;
        for (const auto& a : apps) {
            const auto id = a.value("id", std::string());
            // An app without isEnabled is treated as disabled, so its row offers Enable.
            const bool enabled = a.value("isEnabled", false);
            // Each row offers one toggle, Enable or Disable by current state, plus Remove; each
            // posts only the app's id.
            tr += "<tr>" + cell(a.value("processName", std::string())) + cell(id) +
                  cell(a.value("group", std::string("not set"))) + "<td>" + describeTargets(a, "Input") + "</td><td>" +
                  describeTargets(a, "Submit") + "</td>" + cell(enabled ? "yes" : "no") + "<td>" +
                  actionButton(v, enabled ? "/apps/disable" : "/apps/enable", "id", id, enabled ? "Disable" : "Enable",
                               std::string(enabled ? "Disable " : "Enable ") + a.value("processName", id)) +
                  " " + actionButton(v, "/apps/remove", "id", id, "Remove", "Remove " + a.value("processName", id)) +
                  "</td></tr>\n";
        }
        // With no form, every field starts empty.
        auto value = [form](const char* name) { return form ? form->get(name) : std::string(); };
        std::string groupOptions;
        // The group the refused form chose is preselected; with no form the first group in GROUPS
        // shows.
        const auto chosen = value("group");
        for (const char* g : GROUPS) {
            groupOptions += std::string("<option") + (chosen == g ? " selected" : "") + ">" + g + "</option>";
        }
        // The add form; the hint's notation is the one parseTargetLine reads.
        std::string body =
            "<h2 id=\"add\">Add an app</h2>\n<form method=\"post\" action=\"" + consolePath("/apps") + "\">\n" +
            hiddenToken(v) + field("processName", "Process name (the window class the agent reports)", value("processName"), " required maxlength=\"256\"") +
            field("id", "Identifier (letters, digits, - and _; empty: made from the process name)", value("id"), " maxlength=\"64\"") +
            "<p class=\"field\"><label for=\"group\">Group</label>\n<select id=\"group\" name=\"group\">" + groupOptions +
            "</select></p>\n"
            "<p class=\"field\"><label for=\"input\">Input targets</label>\n<textarea id=\"input\" name=\"input\" "
            "aria-describedby=\"targets-hint\">" + htmlEscape(value("input")) + "</textarea></p>\n"
            "<p class=\"field\"><label for=\"submit\">Submit targets</label>\n<textarea id=\"submit\" name=\"submit\" "
            "aria-describedby=\"targets-hint\">" + htmlEscape(value("submit")) + "</textarea></p>\n"
            "<p class=\"hint\" id=\"targets-hint\">One target a line, consulted in order; its selectors joined by "
            "\" &amp; \", each \"Type Operator Value\", for example <code>Role Equals AXButton &amp; Name StartsWith "
            "Send</code>. Leave both empty for the group's usual targets.</p>\n"
            "<p class=\"field check\"><input type=\"checkbox\" id=\"enabled\" name=\"enabled\" value=\"1\"" +
            std::string(!form || form->has("enabled") ? " checked" : "") +
            "> <label for=\"enabled\">Enabled</label></p>\n<p><button type=\"submit\">Add the app</button></p>\n</form>\n";
        // Puts the link and the table before the add form built above.
        body = "<p><a href=\"#add\">Add an app</a></p>\n" +
               table({"Process name", "Identifier", "Group", "Input targets", "Submit targets", "Enabled", "Change"}, tr,
                     "Monitored apps, as agents receive them") +
               body;
        // The done= code of the redirect that led here becomes the notice.
        return frame(&v, "/apps", "Monitored apps", body, noticeFor(req.get_param_value("done")), error);
    };
    server.Get(consolePath("/apps"), page([appsPage](const Request& req, Response& res, const Viewer& v) {
        sendPage(res, 200, appsPage(req, v, {}, nullptr));
    }));
    // Validation runs first without the lock: process name 1 to 256 bytes, a group from GROUPS, an
    // id (typed or derived), target lines, then checkMonitoredApp. Under the lock come the
    // duplicate-id and capacity checks, the import, the audit entry and the redirect.
    postForm("/apps", action(console_cap::FORM, true, [&ctx, appsPage, configLock](
                                                                          const Request& req, Response& res,
                                                                          const Form& form, const Viewer& v) {
        // Each refusal re-renders the page with status 400 and the submitted form, so the user's
        // input stays in the fields.
        auto refuse = [&](std::string_view problem) { sendPage(res, 400, appsPage(req, v, problem, &form)); };
        const auto processName = form.get("processName");
        auto id = form.get("id");
        const auto group = form.get("group");
        // Measured in bytes, matching the form's maxlength only for ASCII.
        if (processName.empty() || processName.size() > 256) return refuse("Give a process name of at most 256 bytes.");
        // An unknown or missing group is refused rather than defaulted.
        if (std::find(std::begin(GROUPS), std::end(GROUPS), group) == std::end(GROUPS)) return refuse("Choose a group.");
        // An empty id is derived from the process name: ASCII letters are lower-cased, letters and
        // digits are kept, and each run of other characters becomes one dash, never leading.
        // Trailing dashes are dropped, then the id is cut to 64. For example, "My App.exe" gives
        // "my-app-exe", and "---" gives an empty id, which is refused below.
        if (id.empty()) {
            for (char c : processName) {
                // Only ASCII capitals are lowered; other bytes count as separators.
                const char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
                    id += l;
                } else if (!id.empty() && id.back() != '-') {
                    // The id.empty() test keeps a leading dash out, and the back() test collapses
                    // repeats.
                    id += '-';
                }
            }
            while (!id.empty() && id.back() == '-') id.pop_back();
            // Cut after the trailing-dash removal, so a cut at 64 may end in a dash, which the
            // check below still allows.
            if (id.size() > 64) id.resize(64);
        }
        // Typed ids may use capitals and underscores, which a derived id never contains.
        const bool idOk = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
        if (!idOk) return refuse("The identifier is 1 to 64 letters, digits, - or _.");
        // Input lines come first and then submit lines, numbered across both. For example, two
        // input lines and one submit line give id-1 and id-2 as Input and id-3 as Submit.
        auto targets = json::array();
        int n = 0;
        // A pair of form field name and targetType.
        for (const auto& [name, type] : {std::pair{"input", "Input"}, std::pair{"submit", "Submit"}}) {
            const auto text = form.get(name);
            std::string_view rest = text;
            while (!rest.empty()) {
                const auto nl = rest.find('\n');
                auto line = rest.substr(0, nl);
                rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
                while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
                while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
                // Blank and space-only lines are skipped, so trailing newlines in a textarea add
                // no targets.
                if (line.empty()) continue;
                std::string problem;
                // The first bad line refuses the whole form with parseTargetLine's message.
                auto selectors = parseTargetLine(line, problem);
                if (!selectors) return refuse(problem);
                targets.push_back({{"id", id + "-" + std::to_string(++n)}, {"targetType", type}, {"selectors", *selectors}});
            }
        }
        // Only when both textareas held no target does the group's default set apply.
        if (targets.empty()) targets = groupTargets(group, id);
        // isEnabled is the checkbox's presence.
        json app{{"id", id}, {"processName", processName}, {"group", group}, {"isEnabled", form.has("enabled")},
                 {"targets", targets}};
        // The same checks an imported configuration gets; the reader's first problem becomes the
        // message.
        FieldReader reader(app, "");
        const auto checked = checkMonitoredApp(app, "app", reader);
        if (!checked) return refuse(reader.error());
        // Held from reading the stored list until the import, so two changes cannot both read the
        // old list and overwrite each other.
        std::lock_guard lock(*configLock);
        // Read under the lock, so the duplicate and capacity checks see the current list.
        auto apps = ctx.api.config.monitoredApps();
        for (const auto& a : apps) {
            if (a.value("id", std::string()) == id) return refuse("An app with this identifier exists already.");
        }
        // Checked before adding, so the list never exceeds MAX_MONITORED_APPS through this form.
        if (apps.size() >= MAX_MONITORED_APPS) return refuse("The list of monitored apps is full.");
        // The group from the form is written onto the checked record before it is stored.
        auto stored = *checked;
        stored["group"] = group;
        apps.push_back(stored);
        // Writes back the whole list under the monitoredApps key; a returned text is a refusal
        // from the store.
        if (auto problem = ctx.api.config.importConfig(json{{"monitoredApps", apps}})) return refuse(*problem);
        // Recorded only after the import succeeded; there is no before state for an addition.
        ctx.audit.record(v.user.username, "app.add", id, std::nullopt, stored);
        // The 303 sends a GET to /apps, so reloading that page does not post again.
        res.set_redirect(consolePath("/apps?done=app-added"), 303);
    }));
    // Enabling, disabling and removing one app by its identifier.
    for (const char* change : {"enable", "disable", "remove"}) {
        // One handler serves all three routes; `change` is a literal, so the capture stays valid.
        postForm(std::string("/apps/") + change,
                    action(console_cap::FORM, true, [&ctx, appsPage, configLock, change](const Request& req, Response& res,
                                                                                         const Form& form, const Viewer& v) {
                        // The app is matched by its exact id.
                        const auto id = form.get("id");
                        // Held from the read through the import, as for adding.
                        std::lock_guard lock(*configLock);
                        auto apps = ctx.api.config.monitoredApps();
                        const auto it = std::find_if(apps.begin(), apps.end(),
                                                     [&id](const json& a) { return a.value("id", std::string()) == id; });
                        // An empty or unknown id gives a 404 page without the add form refilled.
                        if (id.empty() || it == apps.end())
                            return sendPage(res, 404, appsPage(req, v, "No app has this identifier.", nullptr));
                        // Copied before the change, for the audit entry.
                        const json before = *it;
                        // Stays empty for a removal, so the audit entry has no after state.
                        std::optional<json> after;
                        const std::string verb(change);
                        // Removal drops the entry from the list that is written back.
                        if (verb == "remove") {
                            apps.erase(it);
                        } else {
                            (*it)["isEnabled"] = verb == "enable";
                            // The changed entry, for the audit entry.
                            after = *it;
                        }
                        // The whole edited list is written back.
                        if (auto problem = ctx.api.config.importConfig(json{{"monitoredApps", apps}}))
                            return sendPage(res, 400, appsPage(req, v, *problem, nullptr));
                        // The action name is "app." + verb: app.enable, app.disable or app.remove.
                        ctx.audit.record(v.user.username, "app." + verb, id, before, after);
                        // Gives app-removed, app-enabled or app-disabled, all keys of NOTICES.
                        res.set_redirect(consolePath("/apps?done=app-") + (verb == "remove" ? "removed" : verb + "d"), 303);
                    }));
    }

    // --- policies per app group ---
    auto policiesPage = [&ctx](const Request& req, const Viewer& v, std::string_view error, const Form* form) {
        // Shared by GET /policies and refused POSTs. Groups that have lines are listed in their
        // first stored order; groups used by monitored apps without lines are named separately.
        const auto lines = ctx.api.config.groupPolicies();
        // Groups with a policy, in their order, then the groups of monitored apps that have none.
        std::vector<std::string> groups;
        // Adds a group once, skipping empty names.
        auto note = [&groups](const std::string& g) {
            if (!g.empty() && std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
        };
        // Group order follows the order of the stored lines.
        for (const auto& l : lines) note(l.group);
        // Groups that appear only on apps.
        std::vector<std::string> withoutPolicy;
        for (const auto& app : ctx.api.config.monitoredApps()) {
            const auto g = app.value("group", std::string());
            // Kept out of both lists if already seen.
            if (!g.empty() && std::find(groups.begin(), groups.end(), g) == groups.end() &&
                std::find(withoutPolicy.begin(), withoutPolicy.end(), g) == withoutPolicy.end())
                withoutPolicy.push_back(g);
        }
        // The hint states what each action does and that a line with words goes before the others;
        // that ordering itself is applied by agents.
        std::string body =
            "<p class=\"hint\">What agents do when a text typed into an app of a group holds a finding: "
            "<strong>Block</strong> stops it, <strong>BlockRemediate</strong> stops it and offers the secure options, "
            "<strong>Warn</strong> warns the user, <strong>Audit</strong> lets it through and records an incident. A line "
            "with words applies only when the text also contains them, and goes before its group's other lines. Apps in "
            "a group without lines get the <strong>Unknown</strong> group's policy. Agents apply a change within 30 "
            "seconds.</p>\n<nav aria-label=\"Groups\"><ul class=\"inline\">";
        // In-page links to each group's section.
        for (const auto& g : groups)
            body += "<li><a href=\"#group-" + htmlEscape(g) + "\">" + htmlEscape(g) + "</a></li>";
        body += "<li><a href=\"#add\">Add a group's policy</a></li></ul></nav>\n";
        // The group the refused form was about, or empty.
        const auto editedGroup = form ? form->get("group") : std::string();
        // Each group gets a table of its lines and its own form, with a hidden group field.
        for (const auto& g : groups) {
            std::string tr;
            for (const auto& l : lines) {
                if (l.group != g) continue;
                tr += "<tr>" + cell(l.label) + cell(l.textContains.empty() ? "any text" : l.textContains) + cell(l.action) +
                      "</tr>\n";
            }
            const auto id = "lines-" + htmlEscape(g);
            // The group being edited shows what was submitted; other groups show their stored
            // lines in the textarea notation.
            const auto text = form && editedGroup == g ? form->get("lines") : policyLinesText(lines, g);
            // The section id and the textarea id are built from the escaped group name.
            body += "<section aria-labelledby=\"group-" + htmlEscape(g) + "\"><h2 id=\"group-" + htmlEscape(g) + "\">" +
                    htmlEscape(g) + "</h2>\n" + table({"Label", "Text contains", "Action"}, tr, "Policy of " + g) +
                    "<form method=\"post\" action=\"" + consolePath("/policies") + "\">\n" + hiddenToken(v) +
                    "<input type=\"hidden\" name=\"group\" value=\"" + htmlEscape(g) + "\">\n" +
                    "<p class=\"field\"><label for=\"" + id + "\">Lines of " + htmlEscape(g) + "</label>\n<textarea id=\"" +
                    id + "\" name=\"lines\" rows=\"6\" aria-describedby=\"lines-hint\">" + htmlEscape(text) +
                    "</textarea></p>\n<p><button type=\"submit\">Save the policy of " + htmlEscape(g) +
                    "</button></p>\n</form>\n</section>\n";
        }
        // Only named when some app's group has no lines.
        if (!withoutPolicy.empty()) {
            std::string list;
            for (const auto& g : withoutPolicy) list += (list.empty() ? "" : ", ") + htmlEscape(g);
            body += "<p>Groups of monitored apps without a policy of their own (they get the Unknown group's): " + list +
                    ".</p>\n";
        }
        // The add form is refilled only when the refused form named a group that has no lines yet.
        const bool adding = form && std::find(groups.begin(), groups.end(), editedGroup) == groups.end();
        // A new group's lines are saved through the same POST as edits.
        body += "<h2 id=\"add\">Add a group's policy</h2>\n<form method=\"post\" action=\"" + consolePath("/policies") +
                "\">\n" + hiddenToken(v) +
                field("group", "Group (1-64 letters, digits, -, _ or .)", adding ? editedGroup : std::string(),
                      " required maxlength=\"64\"") +
                "<p class=\"field\"><label for=\"lines-new\">Lines</label>\n<textarea id=\"lines-new\" name=\"lines\" "
                "rows=\"4\" aria-describedby=\"lines-hint\">" + htmlEscape(adding ? form->get("lines") : std::string()) +
                "</textarea></p>\n<p><button type=\"submit\">Save the policy</button></p>\n</form>\n"
                "<p class=\"hint\" id=\"lines-hint\">One line each: the label of a finding, the action, then words "
                "the text must contain if any, for example <code>API_KEY BlockRemediate curl</code>. Saving no lines "
                "removes the group's policy.</p>\n";
        // The done code may be policy-saved or policy-removed.
        return frame(&v, "/policies", "Policies", body, noticeFor(req.get_param_value("done")), error);
    };
    // Plain rendering without error or form.
    server.Get(consolePath("/policies"), page([policiesPage](const Request& req, Response& res, const Viewer& v) {
        sendPage(res, 200, policiesPage(req, v, {}, nullptr));
    }));
    // Replaces one group's lines. The name and lines are checked first, then under the lock the
    // full list is rebuilt. An unchanged policy redirects without writing or auditing. An empty
    // text removes an existing group's policy and is refused for a new group.
    postForm("/policies", action(console_cap::FORM, true, [&ctx, policiesPage, configLock](
                                                                              const Request& req, Response& res,
                                                                              const Form& form, const Viewer& v) {
        // Re-renders with the submitted form so the textarea keeps the typed text.
        auto refuse = [&](std::string_view problem) { sendPage(res, 400, policiesPage(req, v, problem, &form)); };
        const auto group = form.get("group");
        // isGroupName allows 1 to 64 letters, digits, -, _ or .
        if (!isGroupName(group)) return refuse("The group is 1 to 64 letters, digits, -, _ or .");
        std::string problem;
        // Every line has been checked before the lock is taken.
        const auto typed = parsePolicyLines(group, form.get("lines"), problem);
        if (!typed) return refuse(problem);
        std::lock_guard lock(*configLock);
        // Read under the lock so the rebuild starts from the current list.
        const auto stored = ctx.api.config.groupPolicies();
        // The group's lines are replaced where they stood; a new group's go last.
        std::vector<GroupPolicyRecord> all;
        // The group's stored lines, collected as they are replaced.
        json before = json::array();
        // Whether the group already had lines.
        bool placed = false;
        // The typed lines take the place of the group's first stored line, and its later lines are
        // dropped. For example, stored A1, B1, A2 with typed A3 for group A gives A3, B1.
        for (const auto& l : stored) {
            if (l.group != group) {
                all.push_back(l);
                continue;
            }
            before.push_back(toJson(l));
            // Inserted once, at the first old line's position.
            if (!placed) all.insert(all.end(), typed->begin(), typed->end());
            placed = true;
        }
        // A new group goes at the end of the list.
        if (!placed) all.insert(all.end(), typed->begin(), typed->end());
        // Checked after the insert, but before anything is written, so the early return leaves the
        // store untouched.
        if (!placed && typed->empty()) return refuse("This group has no policy to remove; give it at least one line.");
        // The cap on lines across all groups.
        if (all.size() > MAX_POLICY_LINES) return refuse("The policies have too many lines in all.");
        json after = json::array();
        for (const auto& l : *typed) after.push_back(toJson(l));
        // Identical JSON means nothing changed: no import and no audit entry, but the saved notice
        // still shows.
        if (before == after) return res.set_redirect(consolePath("/policies?done=policy-saved"), 303);
        json lines = json::array();
        for (const auto& l : all) lines.push_back(toJson(l));
        // The whole list is written back under the policies key.
        if (auto failure = ctx.api.config.importConfig(json{{"policies", lines}})) return refuse(*failure);
        // An empty before or after is recorded as absent, marking a new policy or a removal.
        ctx.audit.record(v.user.username, "policy.set", group, before.empty() ? std::nullopt : std::optional<json>(before),
                         after.empty() ? std::nullopt : std::optional<json>(after));
        // An empty text meant removal.
        res.set_redirect(consolePath(typed->empty() ? "/policies?done=policy-removed" : "/policies?done=policy-saved"), 303);
    }));

    // --- secret rules ---
    auto rulesPage = [&ctx](const Request& req, const Viewer& v, std::string_view error, const Form* form,
                            const std::string& testOutcome) {
        // `testOutcome` is HTML appended after the test form as it is; the test handler escapes
        // it. `form` refills both the add and test fields.
        const auto rules = ctx.api.config.secretRules();
        std::string tr;
        for (const auto& r : rules) {
            const auto name = r.value("displayName", std::string());
            // The pattern is shown escaped inside code.
            tr += "<tr>" + cell(name) + "<td><code>" + htmlEscape(r.value("regex", std::string())) + "</code></td>" +
                  cell(r.value("id", std::string())) + "<td>" +
                  actionButton(v, "/rules/remove", "id", r.value("id", std::string()), "Remove", "Remove rule " + name) +
                  "</td></tr>\n";
        }
        // colspan 4 matches the four headers.
        if (rules.empty()) tr = "<tr><td colspan=\"4\">The organisation has no rules of its own.</td></tr>\n";
        auto value = [form](const char* name) { return form ? form->get(name) : std::string(); };
        // Links to the two forms.
        std::string body = "<p><a href=\"#add\">Add a rule</a> <a href=\"#test\">Test a pattern</a></p>\n" +
                           table({"Label", "Pattern", "Identifier", "Change"}, tr, "The organisation's secret rules");
        body += "<h2 id=\"add\">Add a rule</h2>\n<form method=\"post\" action=\"" + consolePath("/rules") + "\">\n" +
                hiddenToken(v) + field("displayName", "Label", value("displayName"), " required maxlength=\"256\"") +
                field("regex", "Pattern (ICU regular expression)", value("regex"), " required maxlength=\"4096\"") +
                "<p><button type=\"submit\">Add the rule</button></p>\n</form>\n";
        // The pattern and sample come back after a test, so the user can edit them.
        body += "<h2 id=\"test\">Test a pattern</h2>\n<form method=\"post\" action=\"" + consolePath("/rules/test") +
                "\">\n" + hiddenToken(v) +
                field("pattern", "Pattern", value("pattern"), " required maxlength=\"4096\"") +
                "<p class=\"field\"><label for=\"sample\">Sample text</label>\n<textarea id=\"sample\" name=\"sample\" "
                "maxlength=\"16384\">" + htmlEscape(value("sample")) + "</textarea></p>\n"
                "<p class=\"hint\">Runs on the server with the agents' limits: at most 16 KiB of text and the same "
                "matching time. Use made-up values, not real secrets.</p>\n"
                "<p><button type=\"submit\">Test</button></p>\n</form>\n" + testOutcome;
        // The done code may be rule-added or rule-removed.
        return frame(&v, "/rules", "Secret rules", body, noticeFor(req.get_param_value("done")), error);
    };
    // Plain rendering, no test result.
    server.Get(consolePath("/rules"), page([rulesPage](const Request& req, Response& res, const Viewer& v) {
        sendPage(res, 200, rulesPage(req, v, {}, nullptr, {}));
    }));
    // Adds a rule with a new random id. It is checked with checkSecretRule before the lock, then
    // appended under the lock if the list has room, written back, and audited.
    postForm("/rules", action(console_cap::FORM, true, [&ctx, rulesPage, configLock](
                                                                           const Request& req, Response& res,
                                                                           const Form& form, const Viewer& v) {
        // Refused forms keep the label and pattern.
        auto refuse = [&](std::string_view problem) { sendPage(res, 400, rulesPage(req, v, problem, &form, {})); };
        // The id is made here; the form sends none.
        json rule{{"id", Uuid::random().toString()}, {"displayName", form.get("displayName")}, {"regex", form.get("regex")}};
        FieldReader reader(rule, "");
        const auto checked = checkSecretRule(rule, "rule", reader);
        if (!checked) return refuse(reader.error());
        // Held from reading the list through the import.
        std::lock_guard lock(*configLock);
        auto rules = ctx.api.config.secretRules();
        // Checked before adding, so the list stays within MAX_SECRET_RULES.
        if (rules.size() >= MAX_SECRET_RULES) return refuse("The list of rules is full.");
        // Only the checked values are stored.
        const json stored{{"id", checked->id}, {"displayName", checked->displayName}, {"regex", checked->regex}};
        rules.push_back(stored);
        // The whole list is written back under secretRules.
        if (auto problem = ctx.api.config.importConfig(json{{"secretRules", rules}})) return refuse(*problem);
        ctx.audit.record(v.user.username, "rule.add", checked->id, std::nullopt, stored);
        res.set_redirect(consolePath("/rules?done=rule-added"), 303);
    }));
    // Removes the rule with the posted id, under the lock; an empty or unknown id gives a 404
    // page.
    postForm("/rules/remove", action(console_cap::FORM, true, [&ctx, rulesPage, configLock](
                                                                                  const Request& req, Response& res,
                                                                                  const Form& form, const Viewer& v) {
        const auto id = form.get("id");
        std::lock_guard lock(*configLock);
        auto rules = ctx.api.config.secretRules();
        // An exact match on the stored id.
        const auto it = std::find_if(rules.begin(), rules.end(), [&id](const json& r) { return r.value("id", "") == id; });
        // Re-rendered without a form.
        if (id.empty() || it == rules.end()) return sendPage(res, 404, rulesPage(req, v, "No rule has this identifier.", nullptr, {}));
        const json before = *it;
        rules.erase(it);
        if (auto problem = ctx.api.config.importConfig(json{{"secretRules", rules}}))
            return sendPage(res, 400, rulesPage(req, v, *problem, nullptr, {}));
        ctx.audit.record(v.user.username, "rule.remove", id, before, std::nullopt);
        res.set_redirect(consolePath("/rules?done=rule-removed"), 303);
    }));
    // Only runs the test: no lock, no store change, no audit entry. The body cap is RULE_TEST
    // rather than FORM, to leave room for the sample. A test that fails answers 400, otherwise
    // 200, with the form echoed back.
    postForm("/rules/test", action(console_cap::RULE_TEST, true, [rulesPage](const Request& req,
                                                                                           Response& res, const Form& form,
                                                                                           const Viewer& v) {
        // All checks and limits are inside testSecretRule.
        const auto result = testSecretRule(form.get("pattern"), form.get("sample"));
        std::string outcome = "<section aria-labelledby=\"result\"><h2 id=\"result\">Result</h2>\n";
        if (result.error) {
            outcome += "<p class=\"error\" role=\"alert\">" + htmlEscape(*result.error) + "</p>\n";
        } else if (result.matches.empty()) {
            outcome += "<p role=\"status\">No match in the sample text.</p>\n";
        } else {
            outcome += "<p role=\"status\">" + std::to_string(result.matches.size()) +
                       (result.matches.size() == 1 ? " match" : " matches") + " in the sample text:</p>\n<ol>";
            for (const auto& m : result.matches) outcome += "<li><code>" + htmlEscape(m) + "</code></li>";
            outcome += "</ol>\n";
        }
        outcome += "</section>\n";
        // The page shows the outcome section below the test form.
        sendPage(res, result.error ? 400 : 200, rulesPage(req, v, {}, &form, outcome));
    }));

    // --- the organisation's allow-list ---
    server.Get(consolePath("/allowlist"), page([&ctx](const Request& req, Response& res, const Viewer& v) {
        // nullopt selects the list this page shows, which the hint calls the organisation's own.
        const auto entries = ctx.api.config.allowList(std::nullopt);
        std::string tr;
        for (const auto& e : entries) {
            const auto value = e.value("value", std::string());
            // Each remove button names the value in full, and uses its first 12 characters in the
            // accessible name.
            tr += "<tr><td><code>" + htmlEscape(value) + "</code></td>" + cell(e.value("type", std::string())) +
                  cell(e.value("id", std::string())) + "<td>" +
                  actionButton(v, "/allowlist/remove", "value", value, "Remove", "Remove " + value.substr(0, 12)) +
                  "</td></tr>\n";
        }
        // colspan 4 matches the four headers.
        if (entries.empty()) tr = "<tr><td colspan=\"4\">The organisation allows no value.</td></tr>\n";
        const std::string body =
            "<p class=\"hint\">Values are listed by their fingerprint (SHA-256); the texts themselves are never "
            "stored. Users' own entries are theirs and are not shown.</p>\n" +
            table({"Fingerprint", "Kind", "Identifier", "Change"}, tr, "The organisation's allow-list");
        sendPage(res, 200, frame(&v, "/allowlist", "Allow-list", body, noticeFor(req.get_param_value("done"))));
    }));
    // Removes the entry whose value equals the posted one, under the lock, and writes the rest
    // back under the allowlist key.
    postForm("/allowlist/remove", action(console_cap::FORM, true, [&ctx, configLock](
                                                                                      const Request&, Response& res,
                                                                                      const Form& form, const Viewer& v) {
        // The value field as the remove button posts it.
        const auto value = form.get("value");
        std::lock_guard lock(*configLock);
        auto entries = ctx.api.config.allowList(std::nullopt);
        // The first entry with that exact value.
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [&value](const json& e) { return e.value("value", "") == value; });
        // Not found gives a 404 with an empty body and the error.
        if (value.empty() || it == entries.end())
            return sendPage(res, 404, frame(&v, "/allowlist", "Allow-list", "", {}, "The organisation does not allow this value."));
        const json before = *it;
        entries.erase(it);
        // A store refusal shows its text as the error.
        if (auto problem = ctx.api.config.importConfig(json{{"allowlist", entries}}))
            return sendPage(res, 400, frame(&v, "/allowlist", "Allow-list", "", {}, *problem));
        ctx.audit.record(v.user.username, "allowlist.remove", value, before, std::nullopt);
        res.set_redirect(consolePath("/allowlist?done=allow-removed"), 303);
    }));

    // --- models ---
    auto modelsPage = [&ctx](const Request& req, const Viewer& v, std::string_view error) {
        // Each channel's row shows its offered version, minimum agent version, archive hash, all
        // published versions and a link to its manifest. The publish form appears only when the
        // server holds a signing key.
        const auto channels = ctx.api.models.published();
        std::string tr;
        for (const auto& c : channels) {
            std::string versions;
            // Published versions, comma-separated.
            for (const auto& version : c.versions) versions += (versions.empty() ? "" : ", ") + version;
            // An empty minimum agent version reads as "any".
            tr += "<tr>" + cell(c.channel) + cell(c.version) + cell(c.minAppVersion.empty() ? "any" : c.minAppVersion) +
                  "<td><code>" + htmlEscape(c.sha256) + "</code></td>" + cell(versions) + "<td><a href=\"" +
                  htmlEscape(std::string(endpoints::MODEL_STORE_PREFIX) + c.channel + "/manifest.xml") +
                  "\">manifest</a></td></tr>\n";
        }
        if (channels.empty()) tr = "<tr><td colspan=\"6\">No model has been published.</td></tr>\n";
        std::string body =
            table({"Channel", "Offered version", "Minimum agent version", "SHA-256 of the archive", "Published versions",
                   "Manifest"},
                  tr, "Detection models by channel");
        // Without a key the page explains how to publish from the command line instead.
        if (ctx.api.modelSigningKey) {
            // multipart/form-data, so the upload goes through the dedicated handler below, not the
            // urlencoded `action`.
            body += "<h2 id=\"publish\">Publish a version</h2>\n<form method=\"post\" enctype=\"multipart/form-data\" "
                    "action=\"" + consolePath("/models/publish") + "\">\n" + hiddenToken(v) +
                    field("channel", "Channel", "stable", " required maxlength=\"64\" pattern=\"[A-Za-z0-9._-]+\"") +
                    field("minAppVersion", "Minimum agent version (empty: any)", "", " maxlength=\"32\"") +
                    "<p class=\"field\"><label for=\"archive\">Archive (zip with models/model_info.json, at most " +
                    std::to_string(console_cap::MODEL_ARCHIVE / (1024 * 1024)) +
                    " MiB)</label>\n<input type=\"file\" id=\"archive\" name=\"archive\" accept=\".zip,application/zip\" "
                    "required></p>\n<p class=\"hint\">The archive is checked like the command line's <code>model "
                    "publish</code> does (no absolute paths, no .., no links or devices; its model_info.json names the "
                    "version and this channel), signed with this server's model signing key and offered to agents at "
                    "once. A published version is never replaced.</p>\n"
                    "<p><button type=\"submit\">Publish</button></p>\n</form>\n";
        } else {
            // The text shown when no key is configured.
            body += "<p class=\"hint\">A new version is signed with the model signing key, which stays off this server: "
                    "publish it where the key is kept, with <code>ferrowline-server model publish --channel CHANNEL "
                    "models.zip --signing-key FILE</code> against this server's data folder or database. A server "
                    "started with <code>--model-signing-key FILE</code> publishes from this page.</p>\n";
        }
        return frame(&v, "/models", "Models", body, noticeFor(req.get_param_value("done")), error);
    };
    server.Get(consolePath("/models"), page([modelsPage](const Request& req, Response& res, const Viewer& v) {
        sendPage(res, 200, modelsPage(req, v, {}));
    }));
    // An upload: multipart, so not the urlencoded forms' path. Session and role are checked before a
    // byte is read, each part is capped while it arrives, and the form token is checked before
    // anything is written. One publication at a time: the archive is held in memory.
    auto publishing = std::make_shared<std::mutex>();
    // Handles the upload by hand because it is multipart. In order: session, role, key, content
    // type, declared length, one publication at a time, then streaming the parts under caps and a
    // time limit. After that come the csrf, channel and archive checks, a private temporary file,
    // publishing, removing the file, the audit entry and the redirect.
    postForm("/models/publish", [&ctx, viewerOf, forbidden, modelsPage, publishing](
                                    const Request& req, Response& res, const httplib::ContentReader& reader) {
        // Same session and role order as the `action` wrapper.
        const auto v = viewerOf(req);
        if (!v) {
            refuseBeforeBody(req, res, reader);
            return sendPage(res, 403, frame(nullptr, "", "Signed out",
                                            "<p>Your console session has ended. <a href=\"" + consolePath("/login") +
                                                "\">Sign in again</a>.</p>\n"));
        }
        if (!v->user.administrator) {
            refuseBeforeBody(req, res, reader);
            return forbidden(res, *v);
        }
        // Answers with the models page and `problem` as the error.
        auto refuse = [&](int status, std::string_view problem) { sendPage(res, status, modelsPage(req, *v, problem)); };
        // For refusals before any byte of the body is read.
        auto refuseUnread = [&](int status, std::string_view problem) {
            refuseBeforeBody(req, res, reader);
            refuse(status, problem);
        };
        // Without a key this route answers 404 even to administrators.
        if (!ctx.api.modelSigningKey)
            return refuseUnread(404, "This server has no model signing key; publish with the command line.");
        // A urlencoded post to this route is refused unread.
        if (!req.is_multipart_form_data()) return refuseUnread(400, "The form must be sent as multipart/form-data.");
        // A declared Content-Length over MODEL_UPLOAD is refused before any reading.
        const auto declared = declaredLength(req.get_header_value("Content-Length"));
        if (declared && *declared > console_cap::MODEL_UPLOAD) {
            // The connection is closed after the answer, since the body remains unread.
            closeAfterAnswer(res);
            return refuse(413, "The archive is larger than the console accepts.");
        }
        // try_to_lock: a second upload does not wait; it gets 503 with Retry-After 5.
        std::unique_lock lock(*publishing, std::try_to_lock);
        if (!lock.owns_lock()) {
            res.set_header("Retry-After", "5");
            return refuseUnread(503, "Another version is being published; try again in a moment.");
        }
        // Values by part name.
        std::map<std::string, std::string> parts;
        std::string current;
        // Flags set by the callbacks; each one stops the read.
        bool tooLarge = false, unexpected = false, tooSlow = false;
        // The start time for the BODY_TIME_LIMIT check.
        const auto started = std::chrono::steady_clock::now();
        // reader calls the first callback at each part's start and the second for each chunk of
        // its content; returning false stops the read.
        const bool complete = reader(
            [&](const httplib::MultipartFormData& part) {
                // Chunks that follow are appended to this part.
                current = part.name;
                // Only these four parts are accepted.
                const bool known = current == "csrf" || current == "channel" || current == "minAppVersion" ||
                                   current == "archive";
                // An unknown name, or a name seen before, stops the upload.
                if (!known || parts.contains(current)) {
                    unexpected = true;
                    return false;
                }
                // Creates the entry so even an empty part counts as seen.
                parts[current];
                return true;
            },
            [&](const char* data, std::size_t size) {
                // Appends to the part whose header came last.
                auto& value = parts[current];
                // The archive is capped at MODEL_ARCHIVE and every other part at 256 bytes,
                // counted as the data arrives.
                const std::size_t limit = current == "archive" ? console_cap::MODEL_ARCHIVE : 256;
                if (value.size() + size > limit) {
                    tooLarge = true;
                    return false;
                }
                // Time is checked only as chunks arrive; ConnectionGate's own check below covers
                // the rest.
                if (std::chrono::steady_clock::now() - started > BODY_TIME_LIMIT) {
                    tooSlow = true;
                    return false;
                }
                // Stored only after both checks pass.
                value.append(data, size);
                return true;
            });
        // Any stop or incomplete read closes the connection after the answer, since the rest of
        // the body was not read.
        if (tooLarge || unexpected || tooSlow || !complete || ConnectionGate::currentRequestTooSlow()) {
            closeAfterAnswer(res);
            // Reported in this order: too large (413), unexpected part (400), too slow (408),
            // otherwise incomplete (400).
            if (tooLarge) return refuse(413, "The archive is larger than the console accepts.");
            if (unexpected) return refuse(400, "The form holds a part it should not.");
            if (tooSlow || ConnectionGate::currentRequestTooSlow()) return refuse(408, "The upload was too slow.");
            return refuse(400, "The upload is incomplete.");
        }
        // The token is checked only after the whole body is in and before anything is written. A
        // missing csrf part reads as empty through operator[].
        if (!ctx.api.signer.checkFormToken(parts["csrf"], cookieValue(req, SESSION_COOKIE), ctx.sessions.policy().absolute)) {
            return sendPage(res, 403, frame(&*v, "", "Form expired",
                                            "<p>This form was not made for your session or has expired. Go back, "
                                            "reload the page and try again.</p>\n"));
        }
        // A missing part reads as empty and fails isChannelName.
        const auto channel = parts["channel"];
        // isChannelName allows 1 to 64 letters, digits, ., - or _.
        if (!isChannelName(channel)) return refuse(400, "The channel is 1 to 64 letters, digits, ., - or _.");
        // An empty or missing archive part is refused.
        if (parts["archive"].empty()) return refuse(400, "Choose an archive to publish.");
        // The store publishes from a file, as the command line does; the copy is private and removed.
        std::error_code ec;
        // A random name in the system temporary directory.
        const auto upload = std::filesystem::temp_directory_path(ec) / ("ferrowline-upload-" + newToken() + ".zip");
        {
            // O_EXCL fails on an existing name rather than reusing that file; mode 0600 keeps it
            // to the server's user; O_CLOEXEC keeps it out of child processes.
            const int fd = ::open(upload.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) return refuse(500, "The upload could not be stored for checking.");
            const auto& bytes = parts["archive"];
            std::size_t written = 0;
            // Loops because write may write only part of the buffer.
            while (written < bytes.size()) {
                const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
                // An error or a zero write ends the loop, and the size check below catches it.
                if (n <= 0) break;
                written += static_cast<std::size_t>(n);
            }
            ::close(fd);
            // A partial file is removed and never published.
            if (written != bytes.size()) {
                std::filesystem::remove(upload, ec);
                return refuse(500, "The upload could not be stored for checking.");
            }
        }
        // The same request the command line builds: channel, archive path, signing key and minimum
        // agent version.
        PublishRequest request;
        request.channel = channel;
        request.archive = upload;
        // The key is only read here; the route returned 404 earlier when none is set.
        request.signingKey = *ctx.api.modelSigningKey;
        request.minAppVersion = parts["minAppVersion"];
        // Returns either a problem text or the published version's details.
        const auto result = ctx.api.models.publish(request);
        // The temporary copy is removed whether publishing succeeded or not.
        std::filesystem::remove(upload, ec);
        // The store's refusal is shown after "Not published: ".
        if (const auto* problem = std::get_if<std::string>(&result)) return refuse(400, "Not published: " + *problem);
        const auto& published = std::get<PublishResult>(result);
        // Records the version, hash, archive name and minimum agent version; there is no before
        // state.
        ctx.audit.record(v->user.username, "model.publish", channel, std::nullopt,
                         json{{"version", published.version},
                              {"sha256", published.sha256},
                              {"archive", published.archiveName},
                              {"minAppVersion", request.minAppVersion}});
        // The 303 leads to the models page with the published notice.
        res.set_redirect(consolePath("/models?done=model-published"), 303);
    });

    // --- accounts ---
    auto accountJson = [](const AccountInfo& a) {
        // Username, role and disabled state: the only account fields written to the audit log.
        return json{{"username", a.username}, {"administrator", a.administrator}, {"disabled", a.disabled}};
    };
    // Each account row offers one toggle for its state and one for its role, chosen by current
    // values. Refused forms refill only the user name fields; password fields always start empty.
    auto accountsPage = [&ctx](const Request& req, const Viewer& v, std::string_view error, const Form* form) {
        std::string tr;
        for (const auto& a : ctx.api.accounts.listAccounts()) {
            const auto& n = a.username;
            // Button labels and accessible names follow the current state.
            tr += "<tr>" + cell(n) + cell(a.administrator ? "administrator" : "user") +
                  cell(a.disabled ? "disabled" : "enabled") + cell(when(a.createdAt)) + "<td>" +
                  actionButton(v, a.disabled ? "/accounts/enable" : "/accounts/disable", "username", n,
                               a.disabled ? "Enable" : "Disable", std::string(a.disabled ? "Enable " : "Disable ") + n) +
                  " " +
                  actionButton(v, a.administrator ? "/accounts/revoke-admin" : "/accounts/grant-admin", "username", n,
                               a.administrator ? "Revoke administrator" : "Make administrator",
                               std::string(a.administrator ? "Revoke administrator from " : "Make administrator: ") + n) +
                  "</td></tr>\n";
        }
        // With no form, every field starts empty.
        auto value = [form](const char* name) { return form ? form->get(name) : std::string(); };
        std::string body = "<p><a href=\"#add\">Add an account</a> <a href=\"#reset\">Reset a password</a></p>\n" +
                           table({"User name", "Role", "State", "Created", "Change"}, tr, "Accounts");
        // The add form; the checkbox is sent only when ticked.
        body += "<h2 id=\"add\">Add an account</h2>\n<form method=\"post\" action=\"" + consolePath("/accounts") + "\">\n" +
                hiddenToken(v) + field("username", "User name", value("username"), " required maxlength=\"64\" autocomplete=\"off\"") +
                "<p class=\"field\"><label for=\"password\">Password</label>\n<input id=\"password\" name=\"password\" "
                "type=\"password\" required maxlength=\"1024\" autocomplete=\"new-password\"></p>\n"
                "<p class=\"field check\"><input type=\"checkbox\" id=\"administrator\" name=\"administrator\" value=\"1\"> "
                "<label for=\"administrator\">Administrator</label></p>\n<p><button type=\"submit\">Add the account</button></p>\n</form>\n";
        // The reset form uses its own field names, reset-username and new-password, so refilling
        // one form leaves the other empty.
        body += "<h2 id=\"reset\">Reset a password</h2>\n<form method=\"post\" action=\"" + consolePath("/accounts/password") +
                "\">\n" + hiddenToken(v) + field("reset-username", "User name", value("reset-username"), " required maxlength=\"64\"") +
                "<p class=\"field\"><label for=\"new-password\">New password</label>\n<input id=\"new-password\" "
                "name=\"new-password\" type=\"password\" required maxlength=\"1024\" autocomplete=\"new-password\"></p>\n"
                "<p class=\"hint\">The account's sessions end: its agents sign in again.</p>\n"
                "<p><button type=\"submit\">Reset the password</button></p>\n</form>\n";
        // The done code names the change that was made.
        return frame(&v, "/accounts", "Accounts", body, noticeFor(req.get_param_value("done")), error);
    };
    server.Get(consolePath("/accounts"), page([accountsPage](const Request& req, Response& res, const Viewer& v) {
        sendPage(res, 200, accountsPage(req, v, {}, nullptr));
    }));
    // Adds an account through addUser and maps each result to a message; created leaves `problem`
    // empty. Refusals keep the typed name.
    postForm("/accounts", action(console_cap::FORM, true, [&ctx, accountsPage, accountJson](
                                                                              const Request& req, Response& res,
                                                                              const Form& form, const Viewer& v) {
        const auto name = form.get("username");
        // Presence of the checkbox means administrator.
        const bool administrator = form.has("administrator");
        std::string_view problem;
        // The store checks the name and password and reports which was at fault.
        switch (ctx.api.accounts.addUser(name, form.get("password"), administrator)) {
            case AddUserResult::created: break;
            case AddUserResult::exists: problem = "An account with this name exists already."; break;
            case AddUserResult::invalidName: problem = "User names are 1-64 letters, digits, '.', '_', '-' or '@'."; break;
            case AddUserResult::invalidPassword: problem = "The password must be 1-1024 bytes."; break;
        }
        // Any problem gives a 400 with the form refilled.
        if (!problem.empty()) return sendPage(res, 400, accountsPage(req, v, problem, &form));
        // Looked up again so the audit entry holds what was stored.
        const auto added = ctx.api.accounts.findAccount(name);
        // Falls back to just the name if the lookup finds nothing.
        ctx.audit.record(v.user.username, "account.add", name, std::nullopt,
                         added ? accountJson(*added) : json{{"username", name}});
        res.set_redirect(consolePath("/accounts?done=account-added"), 303);
    }));
    // Resets a password: a missing account gives 404, a password setPassword refuses gives 400.
    // The audit entry holds only who and which account.
    postForm("/accounts/password", action(console_cap::FORM, true, [&ctx, accountsPage](
                                                                                       const Request& req, Response& res,
                                                                                       const Form& form, const Viewer& v) {
        // The reset form's own field name.
        const auto name = form.get("reset-username");
        // Checked first so a missing account is told apart from a bad password.
        if (!ctx.api.accounts.findAccount(name))
            return sendPage(res, 404, accountsPage(req, v, "No account has this name.", &form));
        // A false result is reported as a password of the wrong length.
        if (!ctx.api.accounts.setPassword(name, form.get("new-password")))
            return sendPage(res, 400, accountsPage(req, v, "The password must be 1-1024 bytes.", &form));
        // Never the password, nor its hash.
        ctx.audit.record(v.user.username, "account.reset-password", name, std::nullopt, std::nullopt);
        res.set_redirect(consolePath("/accounts?done=password-reset"), 303);
    }));
    // One account change per route: role true changes the administrator flag, otherwise the
    // disabled flag, to `value`; `done` is the notice code.
    struct AccountAction {
        const char* path;
        // true for setAdministrator, false for setDisabled.
        bool role;  // the administrator role, or the disabled switch
        bool value;
        const char* done;
    };
    // Each lambda copies its own row, so each route keeps its own path, flags and code.
    for (const AccountAction a : {AccountAction{"/accounts/disable", false, true, "account-disabled"},
                                  AccountAction{"/accounts/enable", false, false, "account-enabled"},
                                  AccountAction{"/accounts/grant-admin", true, true, "admin-granted"},
                                  AccountAction{"/accounts/revoke-admin", true, false, "admin-revoked"}}) {
        // All four routes are administrator-only and capped at FORM.
        postForm(a.path, action(console_cap::FORM, true, [&ctx, accountsPage, accountJson, a](
                                                                             const Request& req, Response& res,
                                                                             const Form& form, const Viewer& v) {
            const auto name = form.get("username");
            // The state before the change, for the audit entry; a missing account gives 404 at
            // once.
            const auto before = ctx.api.accounts.findAccount(name);
            if (!before) return sendPage(res, 404, accountsPage(req, v, "No account has this name.", nullptr));
            // Both setters report the same outcomes.
            const auto outcome = a.role ? ctx.api.accounts.setAdministrator(name, a.value)
                                        : ctx.api.accounts.setDisabled(name, a.value);
            // A change that would leave no enabled administrator is refused with 409 and nothing
            // changes.
            if (outcome == AccountChange::lastAdministrator) {
                return sendPage(res, 409, accountsPage(req, v,
                                                       "This is the last enabled administrator: make another account "
                                                       "administrator first.",
                                                       nullptr));
            }
            // The account may have gone between the lookup and the change.
            if (outcome == AccountChange::missing)
                return sendPage(res, 404, accountsPage(req, v, "No account has this name.", nullptr));
            // Looked up again for the audit entry; it may be absent.
            const auto after = ctx.api.accounts.findAccount(name);
            // Skips the "/accounts/" prefix of the path, so "/accounts/grant-admin" gives
            // "account.grant-admin".
            ctx.audit.record(v.user.username, std::string("account.") + (a.path + std::string_view("/accounts/").size()),
                             name, accountJson(*before), after ? std::optional<json>(accountJson(*after)) : std::nullopt);
            res.set_redirect(consolePath("/accounts?done=") + a.done, 303);
        }));
    }

    // --- audit log ---
    server.Get(consolePath("/audit"), page([&ctx](const Request& req, Response& res, const Viewer& v) {
        // Paged like incidents: a bad page number gives 400, and PAGE_SIZE + 1 entries are read to
        // know whether an older page exists.
        const auto pageNo = pageNumber(req);
        if (!pageNo) return sendPage(res, 400, frame(&v, "/audit", "Audit log", "", {}, "page: a number from 1"));
        // Page 2 starts at entry PAGE_SIZE.
        const auto entries = ctx.audit.list((*pageNo - 1) * console_cap::PAGE_SIZE, console_cap::PAGE_SIZE + 1);
        std::string tr;
        // The look-ahead entry is never shown.
        for (std::size_t i = 0; i < std::min(entries.size(), console_cap::PAGE_SIZE); ++i) {
            const auto& e = entries[i];
            // The before and after states are shown escaped in code; an absent one shows empty.
            tr += "<tr>" + cell(when(e.at)) + cell(e.actor) + cell(e.action) + cell(e.target) + "<td><code>" +
                  htmlEscape(e.before.value_or("")) + "</code></td><td><code>" + htmlEscape(e.after.value_or("")) +
                  "</code></td></tr>\n";
        }
        // colspan 6 matches the six headers.
        if (entries.empty()) tr = "<tr><td colspan=\"6\">No change has been made through the console yet.</td></tr>\n";
        std::string body = table({"When", "Who", "What", "Item", "Before", "After"}, tr, "Changes, newest first");
        std::string pager;
        // The audit pager carries no other parameters.
        if (*pageNo > 1) pager += "<a href=\"" + consolePath("/audit?page=") + std::to_string(*pageNo - 1) + "\">Newer</a>";
        if (entries.size() > console_cap::PAGE_SIZE)
            pager += "<a href=\"" + consolePath("/audit?page=") + std::to_string(*pageNo + 1) + "\">Older</a>";
        if (!pager.empty()) body += "<nav class=\"pager\" aria-label=\"Pages\">" + pager + "</nav>\n";
        sendPage(res, 200, frame(&v, "/audit", "Audit log", body));
    }));
}

}  // namespace fl::server
