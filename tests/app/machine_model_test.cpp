/*
 * Checks how the command line selects the machine model, that the model table is in order, and
 * which dryer kind follows from a model and an option number.
 */
#include <gtest/gtest.h>

#include "app/machine_model.h"

TEST(MachineModel, LastMatchingOptionWins) {
    struct Case {
        const char* commandLine;
        int code;
        const char* name;
    };
    // The place in the table decides, not the place on the command line: -re3 and -minitessa give
    // 12 in either order. A longer option is not taken for its beginning (-va4x is 9, not the 7 of
    // -va4), case matters, and without a match the code is 0.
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
    // The row after the last model has a null option and ends the table.
    EXPECT_EQ(kMachineModels[15].option, nullptr);
}

TEST(MachineModel, DryerKind) {
    struct Case {
        int model, option;
        std::uint8_t kind;
    };
    // The same option gives different kinds on different models: option 1 is 6 on model 12, 3 on
    // model 0 and 1 on model 8. Models -1 and 15 and options such as 0, 8 or -1 give 0.
    for (const Case& c : {Case{12, 1, 6}, Case{13, 2, 7}, Case{12, 4, 0}, Case{0, 1, 3}, Case{9, 4, 6}, Case{7, 2, 0},
                          Case{8, 1, 1}, Case{8, 2, 2}, Case{8, 4, 0}, Case{10, 1, 3}, Case{14, 1, 3}, Case{11, 4, 0},
                          Case{3, 0, 0}, Case{-1, 1, 0}, Case{15, 1, 0}, Case{12, 8, 0}, Case{12, -1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.model << "/" << c.option);
        EXPECT_EQ(GetMachineType(c.model, c.option), c.kind);
    }
}
