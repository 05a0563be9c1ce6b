// In the test binary a fake's problem fails the test that set the fake up
// (or, for a fake that outlives every test, the run).
#include <gtest/gtest.h>

#include "fakes/fake_server.h"

namespace brask::fakes {

void reportFakeProblem(const std::string& problem) { ADD_FAILURE() << problem; }

}  // namespace brask::fakes
