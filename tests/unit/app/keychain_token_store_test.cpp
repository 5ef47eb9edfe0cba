/*
 * Checks that the token store hands back the keychain's status together with any value it reads,
 * and that save and delete reach the simulated keychain through the keychain helper. KeychainWorld
 * wires a virtual executor, the simulated platform, the helper and the store. Its `run` drives one
 * store task to completion before returning its result. Failures are forced by injecting a status
 * for one keychain operation.
 */
#include "app/keychain_token_store.h"
#include "diagnostics/local_logger.h"
#include "recording_telemetry_reporter.h"
#include "runtime/async.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

struct KeychainWorld {
    VirtualExecutor ex;
    sim::SimPlatform sim{ex};
    CapturingConsole console;
    LocalLogger localLog{LocalLogger::directoryIn(sim.paths.root() / "data")};
    RecordingTelemetryReporter telemetry;
    KeychainHelper helper{sim.keychain, sim.bundle, sim.processInfo, localLog, telemetry, console, ex, nullptr};
    KeychainTokenStore store{helper, sim.keychain};

    // Spawns the task on the virtual executor and runs until nothing is left, so get() reads a
    // finished result.
    template <typename T>
    T run(Task<T> task) {
        auto handle = spawn(ex, std::move(task));
        ex.runUntilIdle();
        return handle.get();
    }
};

TEST(KeychainTokenStore, ReadPassesOnTheKeychainStatus) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<KeychainStatus> injected;
        std::optional<std::string> value;
        KeychainStatus status;
    };
    // A saved value comes back with SUCCESS, an unsaved one gives no value and ITEM_NOT_FOUND, and
    // a refused copyMatching gives no value with INTERACTION_NOT_ALLOWED passed on unchanged
    // rather than turned into not-found.
    for (const Case& c : {Case{"stored", "tok", std::nullopt, "tok", keychain_status::SUCCESS},
                          Case{"missing", std::nullopt, std::nullopt, std::nullopt, keychain_status::ITEM_NOT_FOUND},
                          Case{"refused", "tok", keychain_status::INTERACTION_NOT_ALLOWED, std::nullopt,
                               keychain_status::INTERACTION_NOT_ALLOWED}}) {
        // A fresh world per case, so one case's saved item or injected status cannot reach the
        // next.
        KeychainWorld w;
        if (c.stored) {
            w.run(w.store.save("FerrowToken", *c.stored));
        }
        if (c.injected) w.sim.keychain.injectStatus(sim::KeychainOp::copyMatching, *c.injected, -1);
        const TokenRead read = w.run(w.store.read("FerrowToken"));
        EXPECT_EQ(read.value, c.value) << c.name;
        EXPECT_EQ(read.status, c.status) << c.name;
    }
}

TEST(KeychainTokenStore, SaveAndDeleteGoThroughTheHelper) {
    KeychainWorld w;
    EXPECT_EQ(w.run(w.store.save("FerrowToken", "abc")), keychain_status::SUCCESS);
    EXPECT_EQ(w.run(w.store.read("FerrowToken")).value, "abc");
    w.run(w.store.deleteItem("FerrowToken"));
    EXPECT_EQ(w.run(w.store.read("FerrowToken")).status, keychain_status::ITEM_NOT_FOUND);
    // Both add and update fail, so the save fails whether it would add a new item or update the
    // existing one; only "not SUCCESS" is checked.
    w.sim.keychain.injectStatus(sim::KeychainOp::add, keychain_status::AUTH_FAILED, -1);
    w.sim.keychain.injectStatus(sim::KeychainOp::update, keychain_status::AUTH_FAILED, -1);
    EXPECT_NE(w.run(w.store.save("FerrowToken", "abc")), keychain_status::SUCCESS);
}

}  // namespace
}  // namespace fl
