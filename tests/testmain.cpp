// SPDX-License-Identifier: Apache-2.0
// The test binary's own main: the same verdicts whether CTest runs a test or a developer runs
// the binary by hand with a --gtest_filter.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Exceptions are not caught by the framework: a child forked by the code under test (to ask
    // an authorization library that throws) must end there, as it does in the agent, rather than
    // be caught by the test body it was forked from and go on running the test as a second copy.
    // Set before the command line is read, which may still say otherwise.
#ifdef GTEST_FLAG_SET
    GTEST_FLAG_SET(catch_exceptions, false);
#else
    ::testing::GTEST_FLAG(catch_exceptions) = false;
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
