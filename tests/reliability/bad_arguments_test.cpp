// Arguments a careless host passes to the NVRAM and EEPROM exports: null
// pointers and requests outside the 60-byte window are refused before any
// device access, leaving the last error code and the EEPROM as they were.
#include <gtest/gtest.h>

#include <cstdint>

#include "support/sim_fixture.h"
#include "zeltold.h"

namespace zelto::reliability {
namespace {

class BadArguments : public ::testing::TestWithParam<simtest::AccessKind>, public simtest::SimFixture {
 protected:
  void SetUp() override {
    Start(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    // Refused arguments must leave the last error code as it is.
    code_ = Status();
    trace().Clear();
  }
  void ExpectUntouched(const char* what) {
    EXPECT_EQ(Status(), code_) << what;
    EXPECT_EQ(trace().CallCount(), 0u) << what << "\n" << trace().Dump();
  }
  uint32_t code_ = 0;
};

TEST_P(BadArguments, NullPointersAreRefusedWithoutDeviceAccess) {
  uint8_t data[8] = {};
  uint32_t count = 2;
  EXPECT_EQ(WriteNVRAM(nullptr, 0, &count), 0);
  ExpectUntouched("WriteNVRAM without data");
  EXPECT_EQ(ReadNVRAM(nullptr, 0, &count), 0);
  ExpectUntouched("ReadNVRAM without data");
  EXPECT_EQ(WriteNVRAM(data, 0, nullptr), 0);
  EXPECT_EQ(ReadNVRAM(data, 0, nullptr), 0);
  ExpectUntouched("NVRAM without a count");
  EXPECT_EQ(LD_EEPROMControl(46, nullptr, 1), 0);
  EXPECT_EQ(LD_EEPROMControl(46, nullptr, 2), 0);
  ExpectUntouched("EEPROM without a word");
}

TEST_P(BadArguments, RequestsOutsideTheWindowAreRefused) {
  struct Case {
    uint32_t offset;
    uint32_t count;
  };
  const Case cases[] = {{0, 0}, {0, 61}, {60, 1}, {59, 2}, {30, 31}, {0xFFFFFFFF, 2}, {0, 0x80000000u},
                        {0, 0xFFFFFFFF}, {1, 60}};
  for (const Case& c : cases) {
    uint8_t data[64] = {};
    uint32_t count = c.count;
    EXPECT_EQ(WriteNVRAM(data, c.offset, &count), 0) << c.offset << "+" << c.count;
    EXPECT_EQ(ReadNVRAM(data, c.offset, &count), 0) << c.offset << "+" << c.count;
    EXPECT_EQ(count, c.count);
    ExpectUntouched("outside the window");
  }
  // The edges of the window itself are accepted.
  uint8_t data[60] = {};
  uint32_t count = 60;
  EXPECT_EQ(ReadNVRAM(data, 0, &count), 1);
  count = 1;
  EXPECT_EQ(ReadNVRAM(data, 59, &count), 1);
}

ZELTO_INSTANTIATE_OVER_ACCESS_METHODS(BadArguments);

}  // namespace
}  // namespace zelto::reliability
