#include "linux/x11_keys.h"

#include <gtest/gtest.h>

namespace fl::linux_port {
namespace {

TEST(X11Keys, KeysymsAndVirtualKeysTranslateBothWays) {
    struct Case {
        std::uint32_t keysym;
        KeyCode key;
    };
    for (auto c : {Case{keysym::RETURN, key_code::RETURN}, Case{keysym::KP_ENTER, key_code::KEYPAD_ENTER},
                   Case{keysym::G_LOWER, key_code::G}, Case{keysym::V_LOWER, key_code::V},
                   Case{keysym::U_LOWER, key_code::U}, Case{keysym::SPACE, key_code::SPACE}}) {
        EXPECT_EQ(virtualKeyForKeysym(c.keysym), c.key);
        EXPECT_EQ(keysymForVirtualKey(c.key), c.keysym);
    }
    EXPECT_EQ(virtualKeyForKeysym(0x0047), key_code::G) << "upper-case G is still the G key";
    // A is only ever posted (the remedies' select-all), never held: the tap does not know it.
    EXPECT_EQ(virtualKeyForKeysym(0x0061), std::nullopt);
    EXPECT_EQ(keysymForVirtualKey(key_code::A), keysym::A_LOWER);
    EXPECT_EQ(keysymForVirtualKey(1), std::nullopt);
}

TEST(X11Keys, ModifierStateBecomesTheCoresFlags) {
    EXPECT_EQ(flagsForModifierState(0, false), 0u);
    EXPECT_EQ(flagsForModifierState(xmask::SHIFT, false), modifier_flag::SHIFT);
    EXPECT_EQ(flagsForModifierState(SHORTCUT_MODIFIERS, false), 0x1C0000u);
    // NumLock carries no flag, so the shortcut still matches exactly with NumLock on.
    EXPECT_EQ(flagsForModifierState(SHORTCUT_MODIFIERS | xmask::MOD2, false), 0x1C0000u);
    // Caps Lock and Shift do show, which defeats the shortcut's exact match in the core.
    EXPECT_EQ(flagsForModifierState(SHORTCUT_MODIFIERS | xmask::LOCK, false), 0x1D0000u);
    EXPECT_EQ(flagsForModifierState(0, true), modifier_flag::NUMERIC_PAD);
}

TEST(X11Keys, FlagsBecomeModifierKeysToHoldAndLockVariantsCoverTheLocks) {
    EXPECT_TRUE(modifierKeysymsForFlags(0).empty());
    EXPECT_EQ(modifierKeysymsForFlags(modifier_flag::SHIFT), std::vector<std::uint32_t>{keysym::SHIFT_L});
    EXPECT_EQ(modifierKeysymsForFlags(modifier_flag::CONTROL | modifier_flag::COMMAND),
              (std::vector<std::uint32_t>{keysym::CONTROL_L, keysym::SUPER_L}));
    // Caps Lock is a state, not a key to press around the event.
    EXPECT_TRUE(modifierKeysymsForFlags(modifier_flag::CAPS_LOCK).empty());

    auto v = withLockVariants(SHORTCUT_MODIFIERS);
    EXPECT_EQ(v, (std::vector<std::uint32_t>{SHORTCUT_MODIFIERS, SHORTCUT_MODIFIERS | xmask::LOCK,
                                             SHORTCUT_MODIFIERS | xmask::MOD2,
                                             SHORTCUT_MODIFIERS | xmask::LOCK | xmask::MOD2}));
}

TEST(X11Keys, TheCorePasteBecomesTheTerminalPasteAndOtherKeysKeepTheirModifiers) {
    EXPECT_EQ(modifierKeysymsForKey(key_code::V, modifier_flag::COMMAND),
              (std::vector<std::uint32_t>{keysym::CONTROL_L, keysym::SHIFT_L}));
    // The core's select-all is Ctrl+A here, not Super+A.
    EXPECT_EQ(modifierKeysymsForKey(key_code::A, modifier_flag::COMMAND), std::vector<std::uint32_t>{keysym::CONTROL_L});
    // The erase-line key and plain V are left as asked.
    EXPECT_EQ(modifierKeysymsForKey(key_code::U, modifier_flag::CONTROL), std::vector<std::uint32_t>{keysym::CONTROL_L});
    EXPECT_TRUE(modifierKeysymsForKey(key_code::V, 0).empty());
    EXPECT_EQ(modifierKeysymsForKey(key_code::RETURN, modifier_flag::COMMAND),
              std::vector<std::uint32_t>{keysym::SUPER_L});
}

}  // namespace
}  // namespace fl::linux_port
