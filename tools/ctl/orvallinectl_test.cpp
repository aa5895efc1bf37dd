#include <gtest/gtest.h>
TEST(Orvallinectl, Placeholder) {}
