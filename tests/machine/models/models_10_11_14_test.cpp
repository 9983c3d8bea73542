// The machine of model codes 10, 11 and 14 built by its builder against device models on the stepped bus:
// devices and addresses per roll kind and width, the media key, the vacuum zones, the phase check, the dryer
// and the IR lamps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "automation/fieldbus.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/models/machine_builders.h"
#include "models/roll_machine_fixture.h"

namespace {

using qv::sim::RollMechanics;
using roll_test::Placed;
using roll_test::RollMachine;

struct TableCase {
    const char* name;
    int option;
    double width;
    bool usb2can;
    std::vector<roll_test::Parm> enables;
    std::vector<Placed> placed;  // every device at the address (and with the dictionary) the builder must use
    const char* unwinderName;
    double unwinderGear, winderGear;
    bool unwinderSensorOnIo, winderSensorOnIo;
};

TEST(Models10_11_14, DevicesAndAddressesPerRollKindAndWidth) {
    const std::vector<TableCase> cases = {
        {"standard narrow behind the gateway", 0, 2300, false,
         {{"Devices.Enable.Carriage_VZB183", 1}, {"Devices.Enable.Wiper", 1}},
         {{"pelor_vzb:1->can0:1", "vzb112"}, {"pelor_vzb:1->can0:8", "vzb196"}, {"pelor_vzb:1->can0:10", "vzb183"},
          {"pelor_vzb:1->can0:11", "lxm32", "VA4'16-X-02"}, {"pelor_vzb:1->can0:12", "lxm32", "VA4'16-Y-02"},
          {"pelor_vzb:1->can0:14", "lxm32", "VA4'16-U-01"}, {"pelor_vzb:1->can0:15", "lxm32", "VA4'16-W2-03"}},
         "Unwinder", 40, 30, true, true},
        {"standard wide on direct CAN with a front winder", 0, 2301, true,
         {{"Devices.Enable.Carriage_VZB183", 1}, {"Devices.Enable.Wiper", 1}, {"Devices.Enable.FrontWinder", 1}},
         {{"ixxat_can:1", "vzb112"}, {"ixxat_can:8", "vzb196"}, {"ixxat_can:10", "vzb183"},
          {"ixxat_can:11", "lxm32", "VA4'16-X-02"}, {"ixxat_can:12", "lxm32", "VA4'16-YW-03"},
          {"ixxat_can:14", "lxm32", "VA4'16-UW-03"}, {"ixxat_can:15", "lxm32", "VA4'16-WW2-03"},
          {"ixxat_can:16", "lxm32", "VA4'16-WW-02"}},
         "Unwinder", 45, 45, true, true},
        {"big roll on direct CAN with a feeder", 1, 2300, true, {{"Devices.Enable.Feeder", 1}},
         {{"ixxat_can:1", "vzb112"}, {"ixxat_can:11", "lxm32", "VA4'16-X-02"},
          {"ixxat_can:12", "lxm32", "VA4'16-Y-02"}, {"pelor_vzb:1->can1:14", "lxm32", "VA4'16-UB-01"},
          {"ixxat_can:15", "lxm32", "VA4'16-WB-01"}, {"ixxat_can:16", "lxm32", "VA4'16-FB-01"}},
         "Unwinder", 45, 30, false, false},
        {"big roll wide behind the gateway", 1, 2301, false, {},
         {{"pelor_vzb:1->can0:1", "vzb112"}, {"pelor_vzb:1->can0:11", "lxm32", "VA4'16-X-02"},
          {"pelor_vzb:1->can0:12", "lxm32", "VA4'16-YW-03"}, {"pelor_vzb:1->can1:14", "lxm32", "VA4'16-UB-01"},
          {"pelor_vzb:1->can1:15", "lxm32", "VA4'16-WB-01"}},
         "Unwinder", 45, 45, false, false},
        {"dual unwinder on direct CAN", 2, 2300, true, {},
         {{"ixxat_can:1", "vzb112"}, {"ixxat_can:11", "lxm32", "VA4'16-X-02"},
          {"ixxat_can:12", "lxm32", "VA4'16-Y-02"}, {"pelor_vzb:1->can1:14", "lxm32", "VA4'16-UB-01"},
          {"pelor_vzb:1->can1:15", "lxm32", "VA4'16-WB-01"}, {"ixxat_can:15", "lxm32", "VA4'16-W2-03"}},
         "Unwinder 500", 45, 30, false, true},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<roll_test::Parm> extra = c.enables;
        extra.push_back({"Options.BuiltinWinderUnwinder", static_cast<double>(c.option)});
        extra.push_back({"Motion.Carriage.PrintingWidth", c.width});
        std::vector<std::string> switches;
        if (c.usb2can) switches.push_back("-usb2can");
        RollMachine t(extra, c.placed, switches);
        // A wrong address leaves a node without a model; a wrong configuration file makes the drive ask for a
        // dictionary download of a file that is not there: either fails the start.
        ASSERT_TRUE(t.BuildAndStart()) << FieldBus::GetError().code;
        EXPECT_TRUE(t.bus.unresolved().empty());
        for (int code : {10, 11, 14}) EXPECT_NE(BuilderForModel(code), nullptr) << code;
        for (const Placed& p : c.placed) EXPECT_NE(t.bus.node(p.address), nullptr) << p.address;
        PLOTTER& m = t.machine;
        EXPECT_EQ(m.DirectCan, c.usb2can);
        const bool wide = c.width > 2300;
        EXPECT_EQ(m.VacuumZoneCount, wide ? 5 : 3);
        EXPECT_EQ(m.slowThresholdMs, c.usb2can ? 10 : 25);  // 0 is the loop's default of 10 ms
        EXPECT_EQ(m.periodSelector, 0);
        EXPECT_EQ(m.BeltGearRatio, wide ? models_10_11_14::kWideBelt.gearRatio : models_10_11_14::kNarrowBelt.gearRatio);
        EXPECT_EQ(m.UnwinderKind, c.option == 0 ? 0 : c.option);
        EXPECT_EQ(m.WinderKind, c.option == 1 ? 1 : 0);
        ASSERT_NE(m.UnwinderUnit, nullptr);
        ASSERT_NE(m.WinderUnit, nullptr);
        t.RunMs(100);  // the roll task's first run reads the winder's motor
        EXPECT_STREQ(m.UnwinderUnit->name, c.unwinderName);
        EXPECT_STREQ(m.XAxisUnit->name, "Xaxis");
        EXPECT_EQ(m.ActiveWinderUnit, m.WinderUnit);
        EXPECT_EQ(m.UnwinderRoll.GearRatio, c.unwinderGear);
        EXPECT_EQ(m.WinderRoll.GearRatio, c.winderGear);
        EXPECT_EQ(m.WinderRoll.CountsPerRevolution, 32768 * c.winderGear);
        // Every drive but X counts 32768 a motor turn, as it was told: the rolls' counts per revolution, and with
        // them the rolls' diameter measure, rest on it (the drive's own scaling counts 131072).
        for (const auto& [address, drive] : t.drives) {
            if (address.ends_with(":11")) continue;
            SCOPED_TRACE(address);
            EXPECT_EQ(drive->value(0x3006, 0x07), 32768u);
            EXPECT_EQ(drive->value(0x3006, 0x08), 1u);
        }
        EXPECT_EQ(m.UnwinderRoll.MaxSpeed, 2000);
        EXPECT_EQ(m.WinderRoll.MaxDiameter, c.option == 1 ? 505 : 300);
        // The simulated drives carry a BMI1002P16A motor.
        EXPECT_EQ(m.WinderUnit->axes[0].maxCurrent, 4300);
        EXPECT_EQ(m.MediaAxisUnit->axes[0].maxJogSpeed, 1000);
        EXPECT_EQ(m.MediaAxisUnit->axes[0].minJogSpeed, 100);
        EXPECT_EQ(m.IoModule->FindIoPoint("Unwinder sens", qvfdrv::InputSection) != 0, c.unwinderSensorOnIo);
        EXPECT_EQ(m.IoModule->FindIoPoint("Winder sens", qvfdrv::InputSection) != 0, c.winderSensorOnIo);
        EXPECT_EQ(m.IoModule->FindIoPoint("Vacuum 5dx", qvfdrv::OutputSection) != 0, wide);
        if (c.option == 2) {
            EXPECT_STREQ(m.Unwinder1000Unit->name, "Unwinder 1000");
            EXPECT_STREQ(m.Unwinder500Unit->name, "Unwinder 500");
        }
        const std::uint8_t* topology = FieldBus::LineTopology(1, 0);
        ASSERT_NE(topology, nullptr);
        EXPECT_EQ(0, std::memcmp(topology, models_10_11_14::kLineTopology, 17));
        EXPECT_STREQ(FieldBus::GetGatewayName(1), "Plotter");
        for (auto [code, v1, v2] : t.app.Raised_()) ADD_FAILURE() << code << "/" << v1;
    }
}

// A rebuild (the machine's restart) makes new drives: the winder's motor is read again, so a wide machine's
// winder keeps its gear of 45 and its current.
TEST(Models10_11_14, RebuildReadsTheWinderMotorAgain) {
    std::vector<Placed> placed = roll_test::StandardMachine();
    placed[2].dictionary = "VA4'16-YW-03";
    placed[3].dictionary = "VA4'16-UW-03";
    placed[4].dictionary = "VA4'16-WW2-03";
    RollMachine t({{"Motion.Carriage.PrintingWidth", 2400}}, placed);
    for (int build = 1; build <= 2; ++build) {
        SCOPED_TRACE(build);
        if (build == 2) {
            FieldBus::Stop();
            CTRL_ReleaseCommandEvents();
            t.machine.DeleteUnits();
            FieldBus::DeleteNodes();
        }
        ASSERT_TRUE(t.BuildAndStart());
        t.RunMs(100);
        EXPECT_EQ(t.machine.WinderRoll.GearRatio, 45);
        EXPECT_EQ(t.machine.WinderRoll.CountsPerRevolution, 32768 * 45);
        EXPECT_EQ(t.machine.WinderUnit->axes[0].maxCurrent, 4300);
    }
}

struct KeyCase {
    int holdMs;
    bool feeding;
    std::int64_t posted;
};

// Media key: released within 2 s a forward feed, held 2 s a backward one, pressed during a feed a stop.
TEST(Models10_11_14, MediaKeyShortAndLongPress) {
    RollMachine t;
    ASSERT_TRUE(t.BuildAndStart());
    for (const KeyCase c : {KeyCase{500, false, 103}, KeyCase{1990, false, 103}, KeyCase{2000, false, 104},
                            KeyCase{3000, false, 104}, KeyCase{300, true, 105}}) {
        SCOPED_TRACE(c.holdMs);
        MediaFeeding = c.feeding ? 1 : 0;
        t.RunMs(50);
        (void)t.Posted();
        t.mechanics->setInput(RollMechanics::MediaFwdKey, true);
        ASSERT_TRUE(t.RunUntil([&] { return t.machine.ButtonInputs[0][models_10_11_14::MediaFwd] != 0; }, 100));
        t.RunMs(c.holdMs);
        t.mechanics->setInput(RollMechanics::MediaFwdKey, false);
        t.RunMs(100);
        const auto posted = t.Posted();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].first, c.posted);
        EXPECT_EQ(posted[0].second, c.posted == 105 ? 0 : 1);
        MediaFeeding = 0;
        t.RunMs(50);
    }
    // The pause key leaves remote mode once per press.
    t.mechanics->setInput(RollMechanics::PauseKey, true);
    t.RunMs(200);
    t.mechanics->setInput(RollMechanics::PauseKey, false);
    t.RunMs(50);
    EXPECT_EQ(t.Posted(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{9, 1}}));
}

// With "Options.EnableTUVAltRestore" the halt key (a contact that opens) halts the machine; the restore key
// brings it back to running once the key is closed again and no emergency is active.
TEST(Models10_11_14, HaltKeyHaltsAndRestoreKeyResumes) {
    RollMachine t({{"Options.EnableTUVAltRestore", 1}});
    t.mechanics->setInput(RollMechanics::HaltKey, true);
    ASSERT_TRUE(t.BuildAndStart());
    t.RunMs(100);
    EXPECT_EQ(t.app.PrinterState(), 3);
    t.mechanics->setInput(RollMechanics::HaltKey, false);
    t.RunMs(100);
    EXPECT_EQ(t.app.PrinterState(), 10);
    // A key press is not taken while halted.
    t.mechanics->setInput(RollMechanics::MediaFwdKey, true);
    t.RunMs(100);
    t.mechanics->setInput(RollMechanics::MediaFwdKey, false);
    t.mechanics->setInput(RollMechanics::RestoreHaltKey, true);
    t.RunMs(100);
    EXPECT_EQ(t.app.PrinterState(), 10) << "the halt key is still open";
    t.mechanics->setInput(RollMechanics::HaltKey, true);
    t.mechanics->setInput(RollMechanics::Emergency, true);
    t.RunMs(100);
    EXPECT_EQ(t.app.PrinterState(), 10) << "the emergency is active";
    t.mechanics->setInput(RollMechanics::Emergency, false);
    t.RunMs(100);
    EXPECT_EQ(t.app.PrinterState(), 3);
    EXPECT_TRUE(t.Posted().empty());
}

struct ZoneCase {
    double width;
    int vacuum, power;
    std::vector<int> zones;
};

TEST(Models10_11_14, VacuumZonesFollowTheTable) {
    const std::vector<ZoneCase> cases = {
        {1800, 1, 0, {1, 0, 0}},       {1800, 1, 1, {1, 1, 0}},       {1800, 1, 2, {1, 1, 1}},
        {1800, 0, 2, {0, 0, 0}},       {1800, 1, 4, {1, 1, 1}},       {2400, 1, 0, {1, 0, 0, 0, 0}},
        {2400, 1, 1, {1, 0, 1, 0, 0}}, {2400, 1, 2, {1, 1, 1, 0, 0}}, {2400, 1, 3, {1, 1, 1, 1, 0}},
        {2400, 1, 4, {1, 1, 1, 1, 1}}, {2400, 0, 4, {0, 0, 0, 0, 0}},
    };
    for (const ZoneCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " vacuum " << c.vacuum << " power " << c.power);
        std::vector<Placed> placed = roll_test::StandardMachine();
        if (c.width > 2300) placed[2].dictionary = "VA4'16-YW-03", placed[3].dictionary = "VA4'16-UW-03",
                            placed[4].dictionary = "VA4'16-WW2-03";
        RollMachine t({{"Motion.Carriage.PrintingWidth", c.width}, {"Settings.VacuumPlate.Power", double(c.power)}},
                      placed);
        ASSERT_TRUE(t.BuildAndStart());
        CTRL_SetOutput(69, c.vacuum);
        t.RunMs(100);
        // Each zone drives its left and right output; zones 4 and 5 sit on the fourth module.
        for (std::size_t z = 0; z < c.zones.size(); ++z) {
            EXPECT_EQ(t.machine.VacuumZones[z], c.zones[z]) << z;
            const std::uint16_t module = z < 3 ? 0x2203 : 0x2204;
            const int bit = z < 3 ? static_cast<int>(z) : static_cast<int>(z) - 3;
            EXPECT_EQ((t.io->value(module, 1).value_or(0) >> bit) & 1, static_cast<unsigned>(c.zones[z])) << z;
            EXPECT_EQ((t.io->value(module, 2).value_or(0) >> bit) & 1, static_cast<unsigned>(c.zones[z])) << z;
        }
        // The outputs are written when the index changes, not every cycle.
        if (c.vacuum) {
            t.machine.VacuumZones[0] = 0;
            t.RunMs(50);
            EXPECT_EQ(t.machine.VacuumZones[0], 0);
        }
    }
}

TEST(Models10_11_14, PhaseLossIsReportedOncePerLoss) {
    RollMachine t;
    ASSERT_TRUE(t.BuildAndStart());
    t.RunMs(100);
    EXPECT_EQ(t.app.Count(65), 0);
    for (int loss = 1; loss <= 2; ++loss) {
        t.mechanics->setInput(RollMechanics::PhasesOk, false);
        t.RunMs(500);
        EXPECT_EQ(t.app.Count(65), loss) << "once while the phases stay lost";
        t.mechanics->setInput(RollMechanics::PhasesOk, true);
        t.RunMs(100);
    }
}

struct DryerCase {
    int power;
    double minOnShare, maxOnShare;
};

// Time-proportional dryer over two 30 s periods: 0 % never heats, 100 % heats all the time.
TEST(Models10_11_14, DryerHeatsItsShareOfThePeriod) {
    for (const DryerCase c : {DryerCase{0, 0, 0}, DryerCase{20, 0.19, 0.21}, DryerCase{50, 0.49, 0.51},
                              DryerCase{100, 0.99, 1.0}}) {
        SCOPED_TRACE(c.power);
        RollMachine t({{"Options.EnableDryer", 1}});
        ASSERT_TRUE(t.BuildAndStart());
        t.stepper.setPeriodUs(10'000);
        t.machine.DryerState.Power = c.power;
        CTRL_SetOutput(72, 1);
        t.RunMs(100);
        int on = 0, cycles = 0;
        for (int i = 0; i < 6000; ++i, ++cycles) {
            t.stepper.run(1);
            on += t.machine.DryerHeater;
        }
        const double share = static_cast<double>(on) / cycles;
        EXPECT_GE(share, c.minOnShare);
        EXPECT_LE(share, c.maxOnShare);
        EXPECT_EQ(t.machine.DryerFan, c.power ? 1 : 0);
        // Off: the heater at once, the fan 30 s later.
        CTRL_SetOutput(72, 0);
        t.RunMs(100);
        EXPECT_EQ(t.machine.DryerHeater, 0);
        if (c.power) {
            EXPECT_EQ(t.machine.DryerFan, 1);
            t.RunMs(30100);
            EXPECT_EQ(t.machine.DryerFan, 0);
        }
    }
}

TEST(Models10_11_14, DryerThermalSwitchesStopTheHeater) {
    RollMachine t({{"Options.EnableDryer", 1}});
    ASSERT_TRUE(t.BuildAndStart());
    t.machine.DryerState.Power = 100;
    CTRL_SetOutput(72, 1);
    t.RunMs(200);
    ASSERT_EQ(t.machine.DryerHeater, 1);
    for (RollMechanics::Input s : {RollMechanics::FanThermalSwitch, RollMechanics::HeaterThermalSwitch}) {
        SCOPED_TRACE(s);
        t.mechanics->setInput(s, true);
        t.RunMs(1000);
        EXPECT_EQ(t.machine.DryerHeater, 0);
        EXPECT_EQ(t.app.Count(63, s == RollMechanics::FanThermalSwitch ? 2 : 3), 1) << "once per opening";
        t.mechanics->setInput(s, false);
        t.RunMs(200);
        EXPECT_EQ(t.machine.DryerHeater, 1);
    }
}

// IR lamps not ready while enabled: one error per occurrence; the enable runs on 15 s after printing.
TEST(Models10_11_14, IrNotReadyOncePerOccurrence) {
    RollMachine t({{"Options.EnableIRlamps", 1}});
    ASSERT_TRUE(t.BuildAndStart());
    CTRL_SetOutput(74, 1);
    PrintingON = true;
    t.RunMs(100);
    EXPECT_EQ(t.machine.IrEnable, 1);
    EXPECT_EQ(t.machine.IrPower.Raw(), static_cast<std::uint16_t>(50 * 0xFFFF / 100));
    for (int occurrence = 1; occurrence <= 2; ++occurrence) {
        t.mechanics->setInput(RollMechanics::IrLampsOk, false);
        t.RunMs(5000);
        EXPECT_EQ(t.app.Count(68, 1), occurrence);
        t.mechanics->setInput(RollMechanics::IrLampsOk, true);
        t.RunMs(100);
    }
    PrintingON = false;
    t.RunMs(100);
    EXPECT_EQ(t.machine.IrPower.Raw(), 0);
    EXPECT_EQ(t.machine.IrEnable, 1);
    t.RunMs(15000);
    EXPECT_EQ(t.machine.IrEnable, 0);
}

}  // namespace
