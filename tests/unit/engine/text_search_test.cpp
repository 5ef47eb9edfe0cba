// The remembered searches answer exactly as fresh ones would, whatever order the questions come in.

#include "engine/detect/text_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace fl::detect {
namespace {

TEST(TextSearch, remembersWithoutEverAnsweringDifferentlyFromAFreshSearch) {
    std::mt19937 random(7);
    const std::string alphabet = "ab\n-----END Private-MAC: ";
    for (int round = 0; round < 50; ++round) {
        std::string text;
        const std::size_t size = random() % 400;
        // Long stretches without a line feed, as one-line texts have.
        for (std::size_t i = 0; i < size; ++i) {
            text += random() % 8 == 0 ? alphabet.substr(random() % alphabet.size(), 12) : std::string(1, 'x');
        }
        TextSearch search(text);
        for (int q = 0; q < 300; ++q) {
            // Mostly ascending, as matches arrive, with jumps back.
            const std::size_t pos = random() % 4 == 0 ? random() % (text.size() + 1) : std::min(text.size(), q * text.size() / 300);
            const std::size_t nl = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
            ASSERT_EQ(search.lineStart(pos), nl == std::string::npos ? 0 : nl + 1) << text << " @" << pos;
            const std::size_t next = text.find('\n', pos);
            ASSERT_EQ(search.lineEnd(pos), next == std::string::npos ? text.size() : next) << text << " @" << pos;
            ASSERT_EQ(search.nextBlockEnd(pos), text.find("-----END ", pos)) << text << " @" << pos;
            ASSERT_EQ(search.nextPuttyMac(pos), text.find("Private-MAC: ", pos)) << text << " @" << pos;
        }
    }
}

}  // namespace
}  // namespace fl::detect
