// Checking that a client request got an answer before its fields are read.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

namespace veltrix::test {

// For ASSERT_TRUE: a request that got no answer fails with the library's reason
// instead of ending the test binary on a null answer.
inline ::testing::AssertionResult answered(const httplib::Result& result) {
    if (result)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no answer: " << httplib::to_string(result.error());
}

}  // namespace veltrix::test
