// The gateway tests run in a network namespace of their own, where the machine addresses of the gateways exist.
#include <gtest/gtest.h>

#include "netns.h"

int main(int argc, char** argv) {
    qvtest::EnterPrivateNetwork(argc, argv, {"2.1.1.1/32", "2.1.1.2/32", "2.1.1.3/32"});
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
