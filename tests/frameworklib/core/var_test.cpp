// Shared variables: type codes, publishing and the shared-variable list.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "frameworklib/core/var/handle_table.h"
#include "frameworklib/core/var/qvfvar.h"

namespace {

// The type code and the size come from the template argument alone: a double gives code 13 and 8
// bytes. Before it is published a variable is not shared, and its name is an empty string, not
// null.
TEST(VarTypes, CodesAndSizesFollowTheValueType) {
    struct Case {
        std::unique_ptr<QVFshvar> variable;
        std::uint8_t code, size;
    };
    Case cases[] = {
        {std::make_unique<QVFvar<bool>>(), 1, 1},          {std::make_unique<QVFvar<unsigned char>>(), 3, 1},
        {std::make_unique<QVFvar<short>>(), 4, 2},         {std::make_unique<QVFvar<int>>(), 6, 4},
        {std::make_unique<QVFvar<float>>(), 12, 4},        {std::make_unique<QVFvar<double>>(), 13, 8},
        {std::make_unique<QVFvar<long long>>(), 10, 8},    {std::make_unique<QVFvar<unsigned short>>(), 5, 2},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.variable->TypeCode(), c.code);
        EXPECT_EQ(c.variable->Size(), c.size);
        EXPECT_FALSE(c.variable->Shared());
        EXPECT_STREQ(c.variable->Name(), "");
    }
}

TEST(VarValues, AssignGetAndSetWithoutBroadcast) {
    QVFvar<double> d;
    EXPECT_EQ(d = 2.5, 2.5);
    double out = 0;
    d.get(&out);
    EXPECT_EQ(out, 2.5);
    double in = -7.25;
    d.set(&in);
    EXPECT_EQ(static_cast<double>(d), -7.25);
    QVFvar<unsigned char> b;
    // 200 does not fit a signed char, so a signed conversion on the way would bring it back as
    // -56.
    b = static_cast<unsigned char>(200);
    EXPECT_EQ(static_cast<unsigned char>(b), 200);
    QVFvar<float> f;
    f = std::nanf("");
    // NaN differs from itself, so an equality check could not confirm it.
    EXPECT_TRUE(std::isnan(static_cast<float>(f)));
}

// Machine-wide variables live until exit, and the shared list and handle table may go before them; their
// destructors must still find both.
QVFvar<int> g_publishedUntilExit;

TEST(VarPublish, KeepsValueListsOnceAndLeavesWhenDestroyed) {
    QVFshvar::Publish(g_publishedUntilExit, "VarTest.UntilExit", false);
    EXPECT_EQ(QVFshvar::Find("VarTest.UntilExit"), &g_publishedUntilExit);
    // This also enters the global in the handle table, so its destructor at exit has both the
    // table and the list to deal with.
    EXPECT_NE(qvf::share::IssueHandle(&g_publishedUntilExit, qvf::share::HandleKind::Variable), 0u);

    QVFvar<int> speed;
    speed = 42;
    QVFshvar::Publish(speed, "VarTest.Speed", true);
    EXPECT_EQ(static_cast<int>(speed), 42);  // a value assigned before publishing is kept
    EXPECT_TRUE(speed.Shared());
    EXPECT_TRUE(speed.Writable());
    // Publishing again and sharing again must not add a second entry, so the loop counts how often
    // this address is listed.
    QVFshvar::Publish(speed, "VarTest.Speed", false);
    speed.SetShared(true);
    int listed = 0;
    for (auto* v : QVFshvar::SharedVariables()) listed += v == &speed;
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(QVFshvar::Find("VarTest.Speed"), &speed);

    {
        auto first = std::make_unique<QVFvar<short>>();
        first->Init("VarTest.Twice", false, true);
        QVFvar<short> second;
        second.Init("VarTest.Twice", false, true);
        EXPECT_EQ(QVFshvar::Find("VarTest.Twice"), first.get());  // the first with the name
        // Names need not be unique. Find returns the earlier variable until it is destroyed, then
        // the later one, and null once the block has ended.
        first.reset();
        EXPECT_EQ(QVFshvar::Find("VarTest.Twice"), &second);
    }
    EXPECT_EQ(QVFshvar::Find("VarTest.Twice"), nullptr);

    QVFvar<int> init;
    init = 9;
    // Unlike Publish, Init resets the value, here from 9 to 0. A name longer than 79 characters is
    // cut to 79.
    init.Init(std::string(100, 'n').c_str(), false, false);
    EXPECT_EQ(static_cast<int>(init), 0);
    EXPECT_EQ(std::string(init.Name()), std::string(79, 'n'));
}

}  // namespace
