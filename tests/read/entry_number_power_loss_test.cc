// Reserving an entry number (Número = "") survives a power loss: the counter's new value
// is on the disk before the number is handed out, so a machine that goes down right after
// a reservation never hands the same number out again.
#include <gtest/gtest.h>

#include <string>

#include "platform/fault_file_system.h"
#include "platform/platform.h"
#include "read/entry_reader.h"
#include "read/read_fixture_support.h"

namespace qv {
namespace {

class EntryNumberPowerLossTest : public testing::ReadFixture {};

TEST_F(EntryNumberPowerLossTest, AReservedNumberIsNeverHandedOutAgain) {
  testing::FaultFileSystem files(testing::FaultFileSystem::Syncs::kRecorded);
  PlatformServices services = Platform();
  services.files = &files;
  ScopedPlatform scoped(services);
  // A new company's counter holds 000001.
  ASSERT_EQ(ReserveEntryNumber(""), "000002");
  files.PowerLoss();
  EXPECT_EQ(ReserveEntryNumber(""), "000003");
  files.PowerLoss();
  EXPECT_EQ(ReserveEntryNumber(""), "000004");
}

}  // namespace
}  // namespace qv
