#include "halbo/address.h"

#include <gtest/gtest.h>

TEST(Address, Placeholder) { EXPECT_EQ(1, 1); }
