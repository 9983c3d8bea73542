#include <gtest/gtest.h>

#include "state/machine_model.h"

TEST(MachineModel, LastMatchingOptionWins) {
    struct Case {
        const char* commandLine;
        int code;
        const char* name;
    };
    for (const Case& c : {Case{"ORUfw64", 0, "ZOD"}, Case{"ORUfw64 -va4", 7, "VA4"}, Case{"ORUfw64 -va4x", 9, "VA4x"},
                          Case{"ORUfw64 -va4_16 -window", 10, "VA4'16"}, Case{"ORUfw64 -va4evo17", 11, "VA4evo'17"},
                          Case{"ORUfw64 -zod2", 2, "ZOD2"}, Case{"ORUfw64 -zod20", 13, "ZOD'20"},
                          Case{"ORUfw64 -vu6evo", 5, "VU6evo"}, Case{"ORUfw64 -re3 -minitessa", 12, "MiniTessa"},
                          Case{"ORUfw64 -minitessa -re3", 12, "MiniTessa"}, Case{"ORUfw64 -VA4", 0, "ZOD"}}) {
        SCOPED_TRACE(c.commandLine);
        std::int8_t code = SelectMachineModel(c.commandLine);
        EXPECT_EQ(code, c.code);
        EXPECT_STREQ(MachineModelName(code), c.name);
    }
    EXPECT_EQ(MachineModelName(15), nullptr);
    // Every code 0 to 14 has exactly one row, listed in code order.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(kMachineModels[i].code, i);
    EXPECT_EQ(kMachineModels[15].option, nullptr);
}
