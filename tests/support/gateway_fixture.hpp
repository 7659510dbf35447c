// A GoogleTest fixture with a started test gateway per test.
#pragma once

#include <gtest/gtest.h>

#include "support/test_gateway.hpp"

namespace ostrel::testing {

class TestGatewayFixture : public ::testing::Test {
protected:
    void SetUp() override { gateway.start(); }

    TestGateway gateway;
};

}  // namespace ostrel::testing
