#include <gtest/gtest.h>

#include "tests/common/netns.h"

int main(int argc, char** argv) {
    // The PLCs sit at fixed machine-network addresses: the program runs in a network of its own.
    qvtest::EnterPrivateNetwork(argc, argv,
                                {"2.1.1.52/32", "2.1.3.52/32", "2.1.1.53/32", "2.1.1.54/32", "2.1.1.61/32"});
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
