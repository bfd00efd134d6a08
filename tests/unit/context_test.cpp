/*
 * Checks how cancellation and deadlines travel from a context to the ones derived from it, how
 * they wake a sleeper, and how a process signal is turned into a cancel. The signal test depends
 * on order: the canceller must exist before the signal is sent.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "core/context.h"
#include "platform/signals.h"

namespace tarvinel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParents) {
  Context root;
  Context mid = root.child();
  Context leaf = mid.withTimeout(1h);
  mid.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(mid.done());
  ASSERT_TRUE(leaf.done());
  EXPECT_TRUE(isCanceled(leaf.check().error()));
  // A child of an ended context starts ended.
  EXPECT_TRUE(mid.child().done());
}

TEST(Context, DeadlinesAreInheritedAndReported) {
  Context root;
  Context parent = root.withTimeout(50ms);
  Context kid = parent.withTimeout(1h);  // cannot outlive its parent's deadline
  ASSERT_TRUE(kid.deadline());
  EXPECT_LE(*kid.deadline(), *parent.deadline());
  auto slept = kid.sleep(5s);
  ASSERT_FALSE(slept);
  EXPECT_TRUE(isDeadlineExceeded(slept.error()));
  EXPECT_FALSE(root.done());
  // Once the deadline has passed, the remaining time stops at zero instead of going negative.
  EXPECT_EQ(kid.remaining(), Clock::duration::zero());
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  Context ctx;
  auto start = Clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto slept = ctx.sleep(30s);
  canceller.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(isCanceled(slept.error()));
  // The 10s bound lies far above the 50ms delay and well below the 30s sleep, so a slow machine
  // passes while a missed wake-up fails.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(ctx.sleep(0ms).error().kind() == Error::Kind::Canceled);
}

TEST(Context, CancelCallbacksRunOnceAndStopWithTheirRegistration) {
  Context ctx;
  int fired = 0, dropped = 0;
  auto keep = ctx.onCancel([&] { ++fired; });
  {
    auto gone = ctx.onCancel([&] { ++dropped; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto immediate = ctx.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(SignalCanceller, TerminateSignalCancelsInsteadOfKilling) {
  Context ctx;
  {
    platform::SignalCanceller signals(ctx);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    // The cancel may arrive a little after kill() returns, so this polls for up to 200 × 10ms =
    // 2s.
    for (int i = 0; i < 200 && !ctx.done(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ctx.done());
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);  // a second signal only cancels again
    std::this_thread::sleep_for(20ms);
  }
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  // Leaving the block destroyed the canceller, which has to put the default action back.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace tarvinel
