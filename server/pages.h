#pragma once

// The server's few web pages: the sign-in form and the secure-link page with its script. Pages
// carry no inline script or style, so a strict Content-Security-Policy can forbid both.

#include <string>
#include <string_view>

namespace fl::server {

std::string loginPage(std::string_view error, std::string_view username);
std::string secretSharePage();
std::string_view secretShareScript();
std::string_view pageStyle();

std::string htmlEscape(std::string_view text);

inline constexpr std::string_view LOGIN_PAGE_CSP =
    "default-src 'none'; style-src 'self'; form-action 'self' ferrowline:; base-uri 'none'; frame-ancestors 'none'";
inline constexpr std::string_view SHARE_PAGE_CSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

}  // namespace fl::server
