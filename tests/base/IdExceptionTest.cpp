/*
 * Checks the fixed message of several exception classes, that each is caught as its parent, and
 * that Toss raises the very class it is called on.
 */
#include "base/IdException.h"

#include <gtest/gtest.h>

#include "base/IdExceptionCore.h"

namespace lanvex {
namespace {

TEST(IdExceptionTest, SharedClassesCarryTheirMessagesAndParents) {
  EXPECT_EQ(EIdConnClosedGracefully().Message(), u"Connection Closed Gracefully.");
  EXPECT_EQ(EIdCouldNotBindSocket().Message(),
            u"Could not bind socket. Address and port are already in use.");
  EXPECT_EQ(EIdReadTimeout().Message(), u"Read timed out.");
  EXPECT_EQ(EIdNotConnected().Message(), u"Not Connected");
  EXPECT_EQ(EIdSchedulerMaxThreadsExceeded().Message(),
            u"The maximum number of threads for this scheduler is exceeded.");
  try {
    // EIdConnClosedGracefully is caught as EIdSilentException, and what() gives the message in
    // narrow characters.
    throw EIdConnClosedGracefully();
  } catch (const EIdSilentException& e) {
    EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
  }
  // Each throw must be caught as the named parent class.
  EXPECT_THROW(throw EIdNoDataToRead(), EIdTCPConnectionError);
  EXPECT_THROW(throw EIdCouldNotBindSocket(), EIdSocketHandleError);
}

TEST(IdExceptionTest, TossRaisesTheClassItIsCalledOn) {
  try {
    EIdException::Toss(u"Not Connected");
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"Not Connected");
  }
  EXPECT_THROW(TossAs<EIdReadTimeout>(u"x"), EIdReadTimeout);
  // Called on EIdSilentException, Toss raises that class.
  EXPECT_THROW(EIdSilentException::Toss(u"x"), EIdSilentException);
  try {
    EIdNotConnected::Toss(u"Not Connected");
  } catch (const EIdNotConnected& e) {
    EXPECT_EQ(e.Message(), u"Not Connected");
  } catch (...) {
    ADD_FAILURE() << "Toss raised the parent class";
  }
}

}  // namespace
}  // namespace lanvex
