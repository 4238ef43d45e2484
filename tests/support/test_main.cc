// The main of every gtest program: gtest's own, and in CI (RunningInCi) a skipped test
// fails. A test that cannot run on the CI machine is a fault of the machine or of the
// test, never a pass.
//
// The failure is added when the test ends, before gtest's printer hears of the end (end
// events reach the listeners in the reverse of their order): the test is then reported
// failed, not skipped, so nothing prints gtest's "[  SKIPPED ]", on which ctest marks a
// test discovered by gtest_discover_tests as skipped whatever its program's exit status.
#include <gtest/gtest.h>

#include "support/child_status.h"

namespace {

class SkipFailsInCi : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (test.result()->Skipped()) {
      ADD_FAILURE() << "skipped, which fails in CI (CI is set): a test that cannot run on "
                       "the CI machine is a fault of the machine or of the test";
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qv::testing::RunningInCi()) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipFailsInCi);
  }
  return RUN_ALL_TESTS();
}
