/*
 * Tests two simulated services. SimKeychain keeps items keyed by a query of a name, an optional
 * service and a group, and returns keychain status codes from async tasks. It lets tests inject
 * statuses ahead of the store, records every call, and has a gate that can hold lookups.
 * SimNotificationCenter tracks authorization, delivers added requests after their delay on the
 * executor's virtual clock, and hands presentations and user responses to a delegate. Both
 * fixtures run each task by spawning it and draining the executor before reading the result.
 */
#include "runtime/async.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

namespace fl::sim {
namespace {

// Turns a string into its raw bytes so stored item data can be compared.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

class SimKeychainTest : public ::testing::Test {
protected:
    VirtualExecutor executor;
    SimKeychain keychain;
    // value and hash differ only in the service: one has a service and the other has none, and the
    // store treats them as separate items.
    KeychainQuery value{"FerrowToken", std::string("com.mornvale.Ferrowline"), "GROUP.com.mornvale.Ferrowline"};
    KeychainQuery hash{"FerrowToken", std::nullopt, "GROUP.com.mornvale.Ferrowline"};

    // Spawns the task and drains the executor before reading the result, so it suits only tasks
    // that finish without a clock advance or an opened gate.
    template <typename T>
    T run(Task<T> task) {
        auto h = spawn(executor, std::move(task));
        executor.runUntilIdle();
        return h.get();
    }
};

// Adding under the service does not let the service-less query find anything, and deleting the
// service-less item leaves the other item in place.
TEST_F(SimKeychainTest, itemsWithAndWithoutServiceAreSeparate) {
    EXPECT_EQ(run(keychain.add(value, {bytes("token"), {}, {}})), keychain_status::SUCCESS);
    EXPECT_EQ(run(keychain.copyMatching(hash)).status, keychain_status::ITEM_NOT_FOUND);
    EXPECT_EQ(run(keychain.add(hash, {bytes("abc"), {}, {}})), keychain_status::SUCCESS);
    EXPECT_EQ(run(keychain.copyMatching(value)).data, bytes("token"));
    EXPECT_EQ(run(keychain.copyMatching(hash)).data, bytes("abc"));
    EXPECT_EQ(run(keychain.deleteItem(hash)), keychain_status::SUCCESS);
    EXPECT_EQ(keychain.itemValue(value), "token");
}

// Statuses follow the store: updating a missing item gives ITEM_NOT_FOUND and a second add gives
// DUPLICATE_ITEM. An update injection with count 1 fails one call and leaves the item alone. An
// injection with count -1 makes all three lookups below fail and return no data.
TEST_F(SimKeychainTest, statusesFollowTheStoreAndInjectionsComeFirst) {
    EXPECT_EQ(run(keychain.update(value, {bytes("x"), {}, {}})), keychain_status::ITEM_NOT_FOUND);
    EXPECT_EQ(run(keychain.add(value, {bytes("x"), {}, {}})), keychain_status::SUCCESS);
    EXPECT_EQ(run(keychain.add(value, {bytes("y"), {}, {}})), keychain_status::DUPLICATE_ITEM);
    EXPECT_EQ(run(keychain.deleteItem(hash)), keychain_status::ITEM_NOT_FOUND);

    keychain.injectStatus(KeychainOp::update, keychain_status::INVALID_OWNER_EDIT, 1, std::string("FerrowToken"));
    EXPECT_EQ(run(keychain.update(value, {bytes("z"), {}, {}})), keychain_status::INVALID_OWNER_EDIT);
    EXPECT_EQ(keychain.itemValue(value), "x") << "an injected failure leaves the item alone";
    EXPECT_EQ(run(keychain.update(value, {bytes("z"), {}, {}})), keychain_status::SUCCESS);
    EXPECT_EQ(keychain.itemValue(value), "z");

    keychain.injectStatus(KeychainOp::copyMatching, keychain_status::INTERACTION_NOT_ALLOWED, -1);
    EXPECT_EQ(run(keychain.copyMatching(value)).status, keychain_status::INTERACTION_NOT_ALLOWED);
    EXPECT_EQ(run(keychain.copyMatching(value)).status, keychain_status::INTERACTION_NOT_ALLOWED);
    EXPECT_FALSE(run(keychain.copyMatching(value)).data);
    EXPECT_EQ(keychain.errorMessage(keychain_status::ITEM_NOT_FOUND),
              "The specified item could not be found in the keychain.");
    // An unknown code yields no message.
    EXPECT_FALSE(keychain.errorMessage(-1));
    // Nine calls: four store calls, two updates and three lookups. errorMessage is not counted.
    EXPECT_EQ(keychain.calls().size(), 9u);
}

// With the gate closed, the lookup is parked while other posted work still runs, and heldCount
// shows one waiter. Opening the gate lets the next drain finish the lookup with the stored data.
TEST_F(SimKeychainTest, theGateHoldsALookupWithoutBlockingTheExecutor) {
    keychain.putItem(value, "token");
    keychain.gate().close();
    auto h = spawn(executor, keychain.copyMatching(value));
    bool otherWorkRan = false;
    executor.post([&] { otherWorkRan = true; });
    executor.runUntilIdle();
    EXPECT_TRUE(otherWorkRan);
    EXPECT_FALSE(h.done());
    EXPECT_EQ(keychain.gate().heldCount(), 1);
    keychain.gate().open();
    executor.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.get().data, bytes("token"));
}

// Test delegate that records presented identifiers and responses, and calls completion at once so
// the center can count completed responses.
class Delegate : public NotificationCenterDelegate {
public:
    NotificationPresentation willPresent(const NotificationRequest& r) override {
        presented.push_back(r.identifier);
        return {true, true, true, false};
    }
    void didReceive(const NotificationResponse& r, std::function<void()> completion) override {
        responses.push_back(r);
        completion();
    }
    std::vector<std::string> presented;
    std::vector<NotificationResponse> responses;
};

class SimNotificationTest : public ::testing::Test {
protected:
    VirtualExecutor executor;
    SimPlatform platform{executor};
    SimNotificationCenter& center = platform.notifications;
    Delegate delegate;

    template <typename T>
    T run(Task<T> task) {
        auto h = spawn(executor, std::move(task));
        executor.runUntilIdle();
        return h.get();
    }
    // Builds a request with a 500 ms delay, the value the delivery test steps around.
    NotificationRequest request(const std::string& id) {
        return NotificationRequest{id, "Title", "Body", true, "DEFAULT_CATEGORY",
                                   NotificationInterruptionLevel::timeSensitive, std::chrono::milliseconds(500)};
    }
};

// Adding while the status is notDetermined returns an error value and posts nothing. A denied
// answer sets denied, and a later request keeps the decided status without granting, though both
// requests are counted. An answer that carries an error grants nothing and leaves the status
// notDetermined.
TEST_F(SimNotificationTest, nothingIsPostedUntilAuthorisedAndTheUserAnswersOnce) {
    EXPECT_EQ(run(center.authorizationStatus()), NotificationAuthorizationStatus::notDetermined);
    EXPECT_TRUE(run(center.add(request("1"))).has_value());
    center.setRequestAnswer(false);
    EXPECT_FALSE(run(center.requestAuthorization({})).granted);
    EXPECT_EQ(center.status(), NotificationAuthorizationStatus::denied);
    center.setRequestAnswer(true);
    EXPECT_FALSE(run(center.requestAuthorization({})).granted) << "a decided status is not asked again";
    EXPECT_EQ(center.authorizationRequestCount(), 2);
    EXPECT_TRUE(center.added().empty());

    center.setAuthorizationStatus(NotificationAuthorizationStatus::notDetermined);
    center.setRequestAnswer(true, std::string("The operation couldn't be completed."));
    auto failed = run(center.requestAuthorization({}));
    EXPECT_FALSE(failed.granted);
    EXPECT_TRUE(failed.error);
    EXPECT_EQ(center.status(), NotificationAuthorizationStatus::notDetermined);
}

// A request is delivered at exactly 500 ms on the virtual clock, not at 499. Delivery is recorded
// either way, but willPresent runs only while this app is frontmost. Removing the pending c before
// the advance leaves only b presented.
TEST_F(SimNotificationTest, deliveryWaitsForTheDelayAndPresentsOnlyWhileWeAreFrontmost) {
    center.setAuthorizationStatus(NotificationAuthorizationStatus::authorized);
    center.setDelegate(&delegate);
    EXPECT_FALSE(run(center.add(request("a"))));
    executor.advance(std::chrono::milliseconds(499));
    EXPECT_TRUE(center.delivered().empty());
    executor.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(center.delivered().size(), 1u);
    EXPECT_TRUE(delegate.presented.empty()) << "another app is frontmost";

    platform.workspace.activateSelf(true);
    EXPECT_FALSE(run(center.add(request("b"))));
    EXPECT_FALSE(run(center.add(request("c"))));
    center.removePending({"c"});
    executor.advance(std::chrono::seconds(1));
    EXPECT_EQ(delegate.presented, std::vector<std::string>{"b"});
    EXPECT_EQ(center.delivered().size(), 2u);

    // failNextAdd makes the next add return the given message as its error.
    center.failNextAdd("boom");
    EXPECT_EQ(run(center.add(request("d"))), "boom");
}

// respond returns true for a known identifier and false otherwise, but the delegate is called only
// when the executor runs. The response keeps the request's category and the chosen action, and the
// delegate's completion call is counted.
TEST_F(SimNotificationTest, theUsersClickReachesTheDelegateOnTheExecutor) {
    center.setAuthorizationStatus(NotificationAuthorizationStatus::provisional);
    center.setDelegate(&delegate);
    auto r = request("n1");
    r.categoryIdentifier = "MODEL_UPDATE_CATEGORY";
    EXPECT_FALSE(run(center.add(r)));
    EXPECT_TRUE(center.respond("n1", "APPLY_MODEL_UPDATE_ACTION"));
    EXPECT_FALSE(center.respond("nope", NotificationResponse::DEFAULT_ACTION));
    EXPECT_TRUE(delegate.responses.empty());
    executor.runUntilIdle();
    ASSERT_EQ(delegate.responses.size(), 1u);
    EXPECT_EQ(delegate.responses[0].categoryIdentifier, "MODEL_UPDATE_CATEGORY");
    EXPECT_EQ(delegate.responses[0].actionIdentifier, "APPLY_MODEL_UPDATE_ACTION");
    EXPECT_EQ(center.completedResponses(), 1);
}

}  // namespace
}  // namespace fl::sim
