#include <gtest/gtest.h>

#include <cstdint>

#include "dsutil_api.h"

namespace {

TEST(DSunilen, CountsUnitsBeforeTheFirstZeroUnitAtAnyAlignment) {
  // A zero low or high byte alone does not end the string; bytes start at an odd address.
  alignas(2) const uint8_t bytes[] = {0xFF, 'a', 0, 0, 0x01, 'c', 0, 0, 0, 'x', 'x'};
  EXPECT_EQ(DSunilen(bytes + 1), 3u);  // 'a', 0x0100, 'c'
  EXPECT_EQ(DSunilen(bytes + 7), 0u);
}

}  // namespace
