/*
 * Exercises the Qt-side adapters under a real QApplication. QtExecutor is checked for running
 * posted items in due order, skipping cancelled ones, never running early, and, when driven by
 * runWithoutEventLoop, running only its own queue until a condition or a deadline. SingleInstance
 * is checked for claiming an owner-only socket, forwarding a later instance's request to the
 * first, dropping a bad frame while still serving, and choosing a per-user private folder.
 * QtAlerts must show text as plain characters with nothing clickable, and QtPasteboard must move
 * its change count by one per change.
 */
#include "qt_alerts.h"
#include "qt_executor.h"
#include "qt_pasteboard.h"
#include "single_instance.h"

#include <QFile>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace fl::shell {
namespace {

TEST(QtExecutor, RunsItemsInDueOrderLaterAndNotWhenCancelled) {
    QtExecutor executor;
    std::vector<std::string> ran;
    // Posted first but due 30 ms later, so it must still run after every item that is due at once.
    executor.postAfter(std::chrono::milliseconds(30), [&] { ran.push_back("late"); });
    executor.post([&] { ran.push_back("first"); });
    executor.post([&] { ran.push_back("second"); });
    const Cancelable dropped = executor.postAfter(std::chrono::milliseconds(10), [&] { ran.push_back("dropped"); });
    // Cancelled before any item has run, so "dropped" never appears and the wait below expects
    // four entries, not five.
    dropped.cancel();
    // Never inside postAfter.
    EXPECT_TRUE(ran.empty());
    // The thread is joined before the event loop spins, so its item is already queued behind
    // "first" and "second", which fixes the expected order.
    std::thread other([&] { executor.post([&] { ran.push_back("from another thread"); }); });
    other.join();
    // qWaitFor spins the Qt event loop, and only then do the queued items run.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ran.size() == 4; }, 5000));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "from another thread", "late"}));
}

TEST(QtExecutor, ADelayedItemDoesNotRunEarly) {
    QtExecutor executor;
    const TimePoint posted = executor.now();
    TimePoint ranAt{};
    executor.postAfter(std::chrono::milliseconds(50), [&] { ranAt = executor.now(); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return ranAt != TimePoint{}; }, 5000));
    // Both times come from the executor's own clock, so the gap measures the same time the delay
    // was set in.
    EXPECT_GE(ranAt - posted, std::chrono::milliseconds(50));
}

TEST(QtExecutor, WithoutTheEventLoopItRunsItsOwnItemsOnlyUntilDone) {
    QtExecutor executor;
    std::vector<std::string> ran;
    // Already on their way through the event loop when it is left.
    executor.post([&] {
        ran.push_back("queued before");
        executor.postAfter(std::chrono::milliseconds(20), [&] { ran.push_back("posted by an item, later"); });
        executor.post([&] { ran.push_back("posted by an item"); });
    });
    executor.postAfter(std::chrono::milliseconds(10), [&] { ran.push_back("delayed before"); });
    // Cancelled before it could run, so only five of the six items ever post to the list.
    const Cancelable dropped = executor.post([&] { ran.push_back("dropped"); });
    dropped.cancel();
    // Something else of the event loop's: it must stay untouched.
    QObject other;
    bool loopRan = false;
    // A zero-delay timer on an unrelated object; runWithoutEventLoop must not run it, as loopRan
    // checks at the end.
    QTimer::singleShot(0, &other, [&] { loopRan = true; });
    std::thread poster;

    // The condition is polled between items. The first time anything has run, it starts one thread
    // that posts from outside, and it reports done at five entries: the two from the first item,
    // the delayed one, the one from the thread and the later nested one.
    const bool done = executor.runWithoutEventLoop(
        [&] {
            if (!ran.empty() && !poster.joinable())
                poster = std::thread([&] { executor.post([&] { ran.push_back("from another thread"); }); });
            return ran.size() == 5;
        },
        executor.now() + std::chrono::seconds(10));
    // The thread captures the executor and the list by reference, so it is joined before they go
    // out of scope.
    if (poster.joinable()) poster.join();
    EXPECT_TRUE(done);
    ASSERT_EQ(ran.size(), 5u);
    EXPECT_EQ(ran[0], "queued before");
    EXPECT_EQ(ran[1], "posted by an item");
    // The nested delayed item is due 20 ms after the first item ran, later than any other item, so
    // it comes last.
    EXPECT_EQ(ran.back(), "posted by an item, later");
    EXPECT_NE(std::find(ran.begin(), ran.end(), "delayed before"), ran.end());
    EXPECT_NE(std::find(ran.begin(), ran.end(), "from another thread"), ran.end());
    // The other object's timer is still pending, which shows the event loop itself was not spun.
    EXPECT_FALSE(loopRan);
}

TEST(QtExecutor, WithoutTheEventLoopItGivesUpAtTheDeadline) {
    QtExecutor executor;
    bool late = false;
    // Due long after the deadline, so the queue is never empty of pending work and the condition
    // never holds.
    executor.postAfter(std::chrono::seconds(30), [&] { late = true; });
    const TimePoint deadline = executor.now() + std::chrono::milliseconds(30);
    // With a condition that never holds, the call returns false once the deadline passes and does
    // not return early.
    EXPECT_FALSE(executor.runWithoutEventLoop([] { return false; }, deadline));
    EXPECT_GE(executor.now(), deadline);
    // The 30-second item stays pending and is not run when the deadline is reached.
    EXPECT_FALSE(late);
}

TEST(SingleInstance, TheFirstListensOwnerOnlyAndALaterOneForwardsItsRequest) {
    QTemporaryDir dir;
    SingleInstance first(dir.path());
    ASSERT_EQ(first.claim("one", false), SingleInstance::Role::primary) << first.error().toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(first.socketPath().toLocal8Bit().constData(), &st), 0);
    // Only the owner's read, write and execute bits may be set on the socket.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    QSignalSpy received(&first, &SingleInstance::requestReceived);

    std::atomic<int> role{-1};
    // The later instance runs on another thread because its claim waits for an answer that the
    // first instance can only give while this thread spins the event loop in qWaitFor.
    std::thread second([&] {
        SingleInstance later(dir.path());
        role = static_cast<int>(later.claim(R"({"signIn":true})", false));
    });
    // The running instance answers from its event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return role.load() >= 0; }, 10000));
    second.join();
    EXPECT_EQ(role.load(), static_cast<int>(SingleInstance::Role::forwarded));
    // The signal may already have arrived during the wait above, in which case wait times out, so
    // the count check covers that case.
    EXPECT_TRUE(received.wait(2000) || received.count() == 1);
    ASSERT_EQ(received.count(), 1);
    // The forwarded request arrives as the exact bytes the later instance passed to claim.
    EXPECT_EQ(received.at(0).at(0).toByteArray(), QByteArray(R"({"signIn":true})"));
}

TEST(SingleInstance, ASocketLeftByACrashedInstanceIsReplaced) {
    QTemporaryDir dir;
    // A file where the socket belongs that nobody answers on, and no lock holder.
    QFile leftover(dir.filePath("ferrowline.socket"));
    // An empty regular file at the socket path stands where a crashed instance's socket would be.
    // claim must remove it and listen rather than fail or forward.
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();
    SingleInstance instance(dir.path());
    EXPECT_EQ(instance.claim("{}", false), SingleInstance::Role::primary) << instance.error().toStdString();
}

TEST(SingleInstance, AMalformedFrameIsDroppedAndTheInstanceStillServes) {
    QTemporaryDir dir;
    SingleInstance first(dir.path());
    ASSERT_EQ(first.claim("{}", false), SingleInstance::Role::primary);
    QSignalSpy received(&first, &SingleInstance::requestReceived);
    QLocalSocket bad;
    bad.connectToServer(first.socketPath());
    ASSERT_TRUE(bad.waitForConnected(2000));
    // After a length that large, the server closes the connection without emitting anything.
    bad.write(QByteArray::fromHex("7fffffff01"));  // claims a frame far over the limit
    bad.flush();
    EXPECT_TRUE(QTest::qWaitFor([&] { return bad.state() == QLocalSocket::UnconnectedState; }, 5000));
    EXPECT_EQ(received.count(), 0);

    QLocalSocket good;
    good.connectToServer(first.socketPath());
    ASSERT_TRUE(good.waitForConnected(2000));
    // frame builds the same bytes a forwarding instance would send, so a well-formed request is
    // still delivered after the bad connection.
    good.write(SingleInstance::frame(SingleInstance::REQUEST, "hello"));
    good.flush();
    EXPECT_TRUE(received.wait(3000));
    EXPECT_EQ(received.at(0).at(0).toByteArray(), QByteArray("hello"));
}

// Where the socket may live. A shared temporary folder is never used directly: without a private
// runtime folder the program makes its own, and any doubt about that one ends the start with an
// error instead of talking to a socket someone else may have put there.
TEST(SingleInstance, TheSocketLivesOnlyInAFolderOfThisUserAlone) {
    QTemporaryDir tmp;
    const QString base = tmp.path();
    // The fallback folder is made under the shared base with the effective user id in its name.
    const QString own = base + QStringLiteral("/ferrowline-") + QString::number(::geteuid());
    const QByteArray runtime = (base + QStringLiteral("/runtime")).toLocal8Bit();
    ASSERT_EQ(::mkdir(runtime.constData(), 0700), 0);
    const QByteArray openRuntime = (base + QStringLiteral("/open-runtime")).toLocal8Bit();
    ASSERT_EQ(::mkdir(openRuntime.constData(), 0700), 0);
    // Mode 0755 leaves the folder readable by group and others, which is enough for privateFolder
    // to pass it over.
    ASSERT_EQ(::chmod(openRuntime.constData(), 0755), 0);

    struct Case {
        const char* name;
        QByteArray xdg;
        // Sets up what already sits at the fallback path before privateFolder is called.
        std::function<void()> before;  // what is in the shared folder already
        // nullopt means privateFolder must refuse and report an error.
        std::optional<QString> folder;
    };
    const std::vector<Case> cases = {
        {"a private runtime folder is used", runtime, [] {}, QString::fromLocal8Bit(runtime)},
        {"none: a folder of our own is made", "", [] {}, own},
        {"one open to others is passed over", openRuntime, [] {}, own},
        {"a link where our folder belongs",
         "",
         [&] { ASSERT_EQ(::symlink(runtime.constData(), own.toLocal8Bit().constData()), 0); },
         std::nullopt},
        {"our folder left open to others",
         "",
         [&] {
             ASSERT_EQ(::mkdir(own.toLocal8Bit().constData(), 0700), 0);
             ASSERT_EQ(::chmod(own.toLocal8Bit().constData(), 0777), 0);
         },
         std::nullopt},
        {"a file where our folder belongs",
         "",
         [&] {
             QFile f(own);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         },
         std::nullopt},
    };
    // Both the unlink and the rmdir run so that a file, a link or an empty folder left by the
    // previous case is cleared; whichever call does not fit fails and is ignored.
    for (const auto& c : cases) {
        ::unlink(own.toLocal8Bit().constData());
        ::rmdir(own.toLocal8Bit().constData());
        c.before();
        QString error;
        // An empty first argument means no runtime folder was given, so the folder under base is
        // used.
        const auto folder = SingleInstance::privateFolder(c.xdg, base, &error);
        EXPECT_EQ(folder, c.folder) << c.name << ": " << error.toStdString();
        // A refusal must always come with a message.
        if (!c.folder) EXPECT_FALSE(error.isEmpty()) << c.name;
        if (folder) {
            struct stat st {};
            // lstat reports a link itself, not its target, so a link returned as the folder would
            // fail the directory check.
            ASSERT_EQ(::lstat(folder->toLocal8Bit().constData(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
            // A folder that privateFolder made or accepted must be private, 0700, whatever state
            // it was found in.
            EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
        }
    }
    // Someone else's folder under our name (only root can make one here).
    if (::geteuid() == 0) {
        ::unlink(own.toLocal8Bit().constData());
        ::rmdir(own.toLocal8Bit().constData());
        ASSERT_EQ(::mkdir(own.toLocal8Bit().constData(), 0700), 0);
        // Only root can hand the folder to another owner, so this case runs only when the
        // effective user id is 0.
        ASSERT_EQ(::chown(own.toLocal8Bit().constData(), 65534, 65534), 0);
        QString error;
        EXPECT_EQ(SingleInstance::privateFolder("", base, &error), std::nullopt);
        // An owner mismatch must be reported as such, not as a generic failure.
        EXPECT_NE(error.indexOf(QStringLiteral("another user")), -1) << error.toStdString();
    }
}

// An update feed's notes with a link and an image: the alert shows them as the characters they
// are, and nothing in it can be clicked through to an address.
TEST(QtAlerts, TextsAreShownAsPlainTextWithNoLinkToFollow) {
    QtExecutor executor;
    // Built on a QtExecutor, which it is given at construction.
    QtAlerts alerts(executor);
    AlertRequest request;
    request.title = "A new version of <b>Ferrowline</b> is available";
    request.message = "<a href=\"http://evil.example/setup.run\">security update</a><img src=\"file:///etc/passwd\">";
    // The answer callback is never used here; the box is only inspected and then dismissed.
    alerts.show(request, [](AlertAnswer) {});
    QMessageBox* box = nullptr;
    // show must have created the box by the time it returns, since it is looked up without
    // spinning the event loop.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w)) box = b;
    ASSERT_NE(box, nullptr);
    int texts = 0;
    for (QLabel* label : box->findChildren<QLabel*>()) {
        // Labels with no text are skipped, so only the text-bearing ones are counted and checked.
        if (label->text().isEmpty()) continue;
        ++texts;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        EXPECT_FALSE(label->openExternalLinks());
        EXPECT_FALSE(label->textInteractionFlags().testFlag(Qt::LinksAccessibleByMouse));
    }
    // Exactly two labels carry text, and each must be plain text with links neither opened nor
    // mouse-accessible.
    EXPECT_EQ(texts, 2);
    // The informative text keeps the message exactly as given, markup characters included.
    EXPECT_EQ(box->informativeText().toStdString(), request.message);
    // Boxes may close only later, so the check below spins the event loop until none remains.
    alerts.dismissAll();
    EXPECT_TRUE(QTest::qWaitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w)) return false;
        return true;
    }, 5000));
}

TEST(QtPasteboard, TextInTextOutAndTheChangeCountMovesOncePerChange) {
    QtPasteboard pasteboard;
    const auto start = pasteboard.changeCount();
    // setString reports success, and the new text reads back unchanged.
    EXPECT_TRUE(pasteboard.setString("secret-free text"));
    EXPECT_EQ(pasteboard.string(), "secret-free text");
    EXPECT_EQ(pasteboard.changeCount(), start + 1);
    const auto cleared = pasteboard.clearContents();
    // clearContents returns the count after its own change: two changes since start, so start + 2.
    EXPECT_EQ(cleared, start + 2);
    // An empty pasteboard reads as nullopt, not as an empty string.
    EXPECT_EQ(pasteboard.string(), std::nullopt);
}

}  // namespace
}  // namespace fl::shell

int main(int argc, char** argv) {
    // The QApplication must exist before any test makes widgets, timers, local sockets or uses the
    // clipboard, and it outlives all of them.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
