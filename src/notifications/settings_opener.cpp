#include "notifications/settings_opener.h"

namespace fl {

void SettingsOpener::open(SettingsPane pane, const char* helpPath) {
    if (panes_ && panes_->open(pane)) return;
    std::string host = helpHost_;
    while (!host.empty() && host.back() == '/') host.pop_back();
    // Whether the browser opened is not reported: there is nothing else left to try.
    (void)workspace_.openURL(host + helpPath);
}

}  // namespace fl
