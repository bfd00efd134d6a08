/*
 * Checks how errors are built up and taken apart again. Wrapping puts text in front and keeps the
 * inner error as the cause; the system error number, the code and the cancelled or deadline state
 * are then looked up along that chain. Tests elsewhere can therefore compare the text while
 * callers decide by structure.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.h"

namespace tarvinel {
namespace {

TEST(Error, WrappingKeepsTextAndFindsCodesAndCauses) {
  Error base = Error::sys("open", "/h/config.json", EACCES);
  EXPECT_EQ(base.text(), "open /h/config.json: permission denied");

  Error wrapped = wrap("read config", base);
  EXPECT_EQ(wrapped.text(), "read config: open /h/config.json: permission denied");
  EXPECT_EQ(errnoOf(wrapped), EACCES);
  // No error in this chain has a code of its own, so the general one is reported.
  EXPECT_EQ(errorCode(wrapped), "error");

  // A coded error's text is its message alone; codedWrap writes the cause into the message.
  Error network = codedWrap("network", "release service unavailable", Error("connection refused"));
  EXPECT_EQ(network.text(), "release service unavailable: connection refused");
  ASSERT_NE(network.cause(), nullptr);
  EXPECT_EQ(network.cause()->text(), "connection refused");

  Error outer = wrap("update", wrap("fetch release", network));
  // The code sits below two plain wrappings, and the search has to go down through both.
  EXPECT_EQ(errorCode(outer), "network");
  EXPECT_EQ(outer.text(), "update: fetch release: release service unavailable: connection refused");

  EXPECT_EQ(codedf("model_not_registered", "model %q is not registered", "x").text(), "model \"x\" is not registered");
  // The first code along the chain wins.
  EXPECT_EQ(errorCode(Error::coded("disk_full", "no room", std::make_shared<Error>(coded("network", "n")))),
            "disk_full");
}

TEST(Error, CancellationIsRecognisedThroughAnyWrapping) {
  Error canceled = wrap("pull", codedWrap("network", "download", Error::canceled()));
  EXPECT_TRUE(isCanceled(canceled));
  EXPECT_FALSE(isDeadlineExceeded(canceled));
  // One chain can carry both: the code says network while the cause is a cancellation. A caller
  // that treats cancellation differently must ask isCanceled, as the code does not reveal it.
  EXPECT_EQ(errorCode(canceled), "network");

  Error late = wrap("status", Error::deadlineExceeded());
  EXPECT_TRUE(isDeadlineExceeded(late));
  EXPECT_FALSE(isCanceled(late));
  EXPECT_FALSE(isCanceled(Error("context canceled")));  // the text alone is not a cancellation
}

}  // namespace
}  // namespace tarvinel
