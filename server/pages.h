#pragma once

// The server's few web pages: the sign-in form and the secure-link page with its script. Pages
// carry no inline script or style, so a strict Content-Security-Policy can forbid both.

#include <optional>
#include <string>
#include <string_view>

namespace fl::server {

struct LoginForm {
    std::string_view error;     // shown above the form; focus goes to the password field
    std::string_view username;  // kept after a failed attempt
    std::string_view csrfToken;
    std::string_view state;  // the agent's value, carried through to the deep link
};

std::string loginPage(const LoginForm& form);
// A sign-in request the server will not serve (credentials in the address, a damaged link).
std::string loginRefusedPage(std::string_view message);
// After a successful sign-in: opens the agent with `deepLink` and offers it as a link. Without
// one (a reload, or too late) it only says the sign-in was handed over.
std::string signInCompletePage(std::optional<std::string_view> deepLink);
std::string secretSharePage();
// The help the agent opens when it cannot open the desktop's own settings for what it needs:
// "accessibility" or "notifications"; nullopt for any other topic.
std::optional<std::string> helpPage(std::string_view topic);
std::string_view secretShareScript();
std::string_view pageStyle();

std::string htmlEscape(std::string_view text);

inline constexpr std::string_view LOGIN_PAGE_CSP =
    "default-src 'none'; style-src 'self'; form-action 'self' ferrowline:; base-uri 'none'; frame-ancestors 'none'";
inline constexpr std::string_view HELP_PAGE_CSP =
    "default-src 'none'; style-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
inline constexpr std::string_view SHARE_PAGE_CSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

}  // namespace fl::server
