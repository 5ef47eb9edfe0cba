#pragma once

// Headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe): one
// page, navigation, script evaluation, real key presses and mouse clicks, screenshots, and the
// page's Content-Security-Policy violations.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fl::test {

class HeadlessBrowser {
public:
    explicit HeadlessBrowser(const std::string& chromium, int width = 800, int height = 600);
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // Loads the address and waits until the document has loaded.
    void open(const std::string& url);
    void reload();
    // The page's own scripts stop running (as with JavaScript turned off).
    void disableScripts();
    // The value of a JavaScript expression (promises are awaited).
    nlohmann::json eval(const std::string& expression);
    // Waits until the expression is true; false when `limit` passes first.
    bool waitFor(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(15));
    // A key as the keyboard sends it: "Tab", "Enter", or one printable character.
    void press(const std::string& key, bool shift = false);
    void type(const std::string& text);
    void clickOn(const std::string& selector);
    // The id (or tag) of the focused element.
    std::string focused();
    // PNG bytes of the viewport.
    std::string screenshot();
    // The share of pixels (0..1) that differ clearly between two PNG images of one size; 1 when
    // their sizes differ.
    double differingPixels(const std::string& pngA, const std::string& pngB);
    // Violations reported by the page so far, as "directive: blocked URI" lines.
    std::vector<std::string> cspViolations();
    // Navigations the page asked for to addresses the browser cannot open itself (ferrowline://).
    const std::vector<std::string>& externalNavigations() const { return external_; }
    // Waits for the next such navigation (one not returned here before), as a browser's handler of
    // external links sees it; nothing when `limit` passes first.
    std::optional<std::string> nextExternalNavigation(std::chrono::milliseconds limit = std::chrono::seconds(15));

private:
    nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object(), bool page = true);
    nlohmann::json callIn(const std::string& session, const std::string& method, nlohmann::json params);
    void handleEvent(const nlohmann::json& message);
    void waitForLoad();

    int pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    int nextId_ = 1;
    std::string buffer_;
    std::string session_;
    std::string scratch_;  // a blank tab for image comparison
    std::filesystem::path profile_;
    std::vector<std::string> external_;
    std::size_t externalTaken_ = 0;
};

}  // namespace fl::test
