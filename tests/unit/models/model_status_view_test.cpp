/*
 * Checks how model status snapshots become the status pill's icon, text and colour. It first uses
 * a table of direct inputs, then follows a live view through a real update from 1.0 to 1.1.
 */
#include "model_test_support.h"

#include "models/model_status_view.h"

#include <gtest/gtest.h>

namespace fl::test {
namespace {

using S = ModelUpdateStatus;

TEST(ModelStatusView, ThePillShowsRetryingThenUpdatingThenTheVersion) {
    const ModelStatusColour busy{1.0, 0.7, 0.2};
    const ModelStatusColour idle{0.2, 0.85, 0.5};
    struct Case {
        S status;
        std::optional<std::string> version;
        bool retrying;
        const char* icon;
        const char* value;
        ModelStatusColour colour;
    };
    // Retrying wins over the status, even for failed. Otherwise downloading reads Updating,
    // upToDate shows v plus the version, and a missing version shows an em dash.
    for (const auto& c : {Case{S::downloading, "1.0", true, "arrow.down.circle", "Retrying\u2026", busy},
                          Case{S::downloading, "1.0", false, "arrow.down.circle", "Updating\u2026", busy},
                          Case{S::upToDate, "2.10", false, "cube", "v2.10", idle},
                          Case{S::unknown, std::nullopt, false, "cube", "\u2014", idle},
                          Case{S::failed, std::nullopt, true, "arrow.down.circle", "Retrying\u2026", busy}}) {
        const auto s = makeModelStatusSnapshot(c.status, c.version, c.retrying, 0);
        EXPECT_EQ(s.pillIcon, c.icon);
        EXPECT_EQ(s.pillValue, c.value);
        EXPECT_EQ(s.pillColour, c.colour);
    }
    // 0.429 gives 42%, so the fraction is scaled and cut down, not rounded up to 43.
    EXPECT_EQ(makeModelStatusSnapshot(S::downloading, std::nullopt, false, 0.429).downloadPercent, "42%");
    EXPECT_EQ(makeModelStatusSnapshot(S::downloading, std::nullopt, false, 1.0).downloadPercent, "100%");
}

TEST(ModelStatusView, FollowsTheCheckerThroughAnUpdate) {
    ModelWorld w;
    ModelFiles installed;
    w.installDirectly(installed);
    ModelFiles next;
    next.version = "1.1";
    w.publish(next);
    ModelStatusView view(w.ex, w.checker());
    std::vector<std::string> values;
    auto sub = view.snapshot().subscribe([&](const ModelStatusSnapshot& s) { values.push_back(s.pillValue); });
    w.run(w.checker().checkForUpdate());
    ASSERT_FALSE(values.empty());
    // The first recorded value is the em dash, before any version is shown, although 1.0 is
    // installed.
    EXPECT_EQ(values.front(), "\u2014");
    EXPECT_NE(std::find(values.begin(), values.end(), "Updating\u2026"), values.end());
    EXPECT_EQ(values.back(), "v1.1");
    // After the update the download percent stays at its final 100%.
    EXPECT_EQ(view.snapshot().value().downloadPercent, "100%");
}

}  // namespace
}  // namespace fl::test
