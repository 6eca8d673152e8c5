/*
 * Checks that the last recorded error is kept per thread: a new thread starts at 0, and its
 * failure leaves the first thread's intact.
 */
#include "core/errslot.h"

#include <gtest/gtest.h>

#include <thread>

TEST(ErrSlot, KeepsLastFailurePerThread) {
    VLIBCErrSet(ERR_OPEN_FAILED, "kvfile.cpp", 42);
    std::thread other([] {
        EXPECT_EQ(VLIBCErrGet(), 0u);
        VLIBCErrSet(ERR_LOCK_FAILED, "filelock.cpp", 7);
    });
    other.join();
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
    EXPECT_STREQ(VLIBCErrGetFile(), "kvfile.cpp");
    EXPECT_EQ(VLIBCErrGetLine(), 42);
}
