#include "engine/detect/text_offsets.h"

#include <gtest/gtest.h>

namespace fl::detect {
namespace {

TEST(TextOffsets, utf8ValidationIsStrict) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"plain ascii, long enough to take the eight-byte path", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // é € 😀
        {"\xC0\xAF", false},                                   // overlong '/'
        {"\xE0\x80\xAF", false},                               // overlong, three bytes
        {"\xED\xA0\x80", false},                               // UTF-16 surrogate
        {"\xF4\x90\x80\x80", false},                           // above U+10FFFF
        {"\xF0\x9F\x98", false},                               // truncated at the end
        {"abc\xE2\x82", false},                                // truncated after ASCII
        {"\x80", false},                                       // lone continuation byte
        {"\xFF", false},
        {std::string("nul\0inside", 10), true},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
}

TEST(TextOffsets, utf16CountsSurrogatePairsAsTwoUnits) {
    // "😀 é 中 k": 😀 is 4 bytes / 2 units, é 2 bytes / 1 unit, 中 3 bytes / 1 unit.
    const std::string text = "\xF0\x9F\x98\x80 \xC3\xA9 \xE4\xB8\xAD k";
    const std::vector<std::size_t> bytes = {text.size(), 0, 4, 5, 7, 8, 11, 12};
    const std::vector<std::size_t> expected = {8, 0, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(utf16Offsets(text, bytes), expected);
}

TEST(TextOffsets, lineAndColumnCountCharactersFromOne) {
    const std::string text = "ab\n\xC3\xA9x key\n\nz";
    const auto positions = lineColumns(text, {0, 3, 5, 7, 12});
    ASSERT_EQ(positions.size(), 5u);
    EXPECT_EQ(positions[0].line, 1u);
    EXPECT_EQ(positions[0].column, 1u);
    EXPECT_EQ(positions[1].line, 2u);
    EXPECT_EQ(positions[1].column, 1u);
    EXPECT_EQ(positions[2].column, 2u);  // after the two-byte é
    EXPECT_EQ(positions[3].column, 4u);
    EXPECT_EQ(positions[4].line, 4u);
}

}  // namespace
}  // namespace fl::detect
