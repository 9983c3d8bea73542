// The legacy motion PLC's unit against its device model on the stepped bus, on stepped automation cycles.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "automation/fieldbus.h"
#include "legacy/legacy_machine.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/legacy/node_firmware.h"
#include "sim/bootloader/boot_node.h"
#include "sim/canopen/canopen_node.h"
#include "sim/canopen/model_boot_loader.h"
#include "test_util.h"

using namespace legacy_test;
using qv::sim::LegacyMotionPlc;
using qv::sim::PlcAction;
using qv::sim::PlcFault;

TEST(LegacyMotionPlc, InitialisesAndSendsItsParameterBlocksBigEndian) {
    struct Case {
        int model;
        const char* firmwareBase;
        bool block2;
    };
    // Model 4 sends the first block alone, while model 3 also sends the second one, and the two
    // use different firmware base names.
    for (Case c : {Case{4, "Motion1step2", false}, Case{3, "Motion3step2", true}}) {
        SCOPED_TRACE(c.model);
        LegacyMachine t(c.model);
        ASSERT_NE(t.unit, nullptr);
        EXPECT_STREQ(t.unit->FirmwareBaseName(), c.firmwareBase);
        // Set before Start, because the initialisation sends the blocks. The bytes of 0x1234 and
        // 0x01020304 all differ, so a swapped byte order would show in the comparison.
        t.unit->Set("Approach", "0", 0x1234);
        // One call fills two words of the Y axis: the value 700 becomes the fast torque and the
        // 300 in the index text becomes the slow torque.
        t.unit->Set("KeepPosition", "1,300", 700);
        t.unit->axes[0].maxPosition = 0x01020304;
        ASSERT_TRUE(t.Start()) << FieldBus::GetError().code;
        EXPECT_STREQ(t.unit->version, "VZB801 V1.05");
        EXPECT_GE(t.plc->statusReads(), 1);
        EXPECT_GE(t.plc->block1Writes(), 1);
        EXPECT_EQ(t.plc->block1(40, 2), 0x1234u);      // X approach
        EXPECT_EQ(t.plc->block1(28, 4), 0x01020304u);  // X maximum pulses
        EXPECT_EQ(t.plc->block1(52, 2), 700u);         // Y fast torque
        EXPECT_EQ(t.plc->block1(54, 2), 300u);         // Y slow torque
        EXPECT_EQ(t.plc->block1(7, 1), 0x35u);         // water flow 80: low nibble 5, high nibble 3
        // The 600 and the 100 below are HeatersTimeout and TempSensorRangeMax from
        // LegacyParameters, sent unscaled.
        EXPECT_EQ(t.plc->block1(74, 2), 600u);
        EXPECT_EQ(t.plc->block1(80, 1), 100u);
        EXPECT_EQ(t.plc->block1(99, 1), 0u);
        EXPECT_EQ(t.plc->block2Writes() > 0, c.block2);
        if (c.block2) {
            // MaxRange goes out as it is, Kspeed times 100 (1.25 gives 125) and PendulumSpeed
            // times ten (7 gives 70).
            EXPECT_EQ(t.plc->block2(4, 4), 70000u);
            EXPECT_EQ(t.plc->block2(20, 4), 125u);
            EXPECT_EQ(t.plc->block2(44, 2), 70u);
            EXPECT_EQ(t.plc->block2(99, 1), 1u);
        }
        // Nothing changed: no transfer is requested.
        int writes = t.plc->block1Writes();
        EXPECT_TRUE(t.unit->TransmitUnitParameters());
        EXPECT_EQ(t.plc->block1Writes(), writes);
    }
}

TEST(LegacyMotionPlc, StatusReadFailureAtInitIsAnInitialisationFailure) {
    LegacyMachine t;
    // Must be set before Start, since the status read happens during the initialisation.
    t.plc->failStatusReads(true);
    EXPECT_FALSE(t.Start());
    // The failed read itself is latched first; the start reports it.
    EXPECT_EQ(FieldBus::GetError().code, 413);
}

TEST(LegacyMotionPlc, RefusedParameterWritesAreRetriedFourTimesThenReported) {
    struct Case {
        int refusals;
        bool reported;
    };
    // The limit lies at four attempts. With three refusals the fourth write gets through and
    // nothing is reported; with four refusals error 414 is raised and the block is not written.
    for (Case c : {Case{3, false}, Case{4, true}}) {
        SCOPED_TRACE(c.refusals);
        LegacyMachine t;
        ASSERT_TRUE(t.Start()) << FieldBus::GetError().code;
        int writes = t.plc->block1Writes();
        t.plc->refuseWrites(c.refusals);
        t.unit->Set("Approach", "0", 77);
        // Succeeds in both cases, because it does not report the refusals; the retries run in the
        // cycles that follow.
        EXPECT_TRUE(t.unit->TransmitUnitParameters());
        t.RunMs(100);
        EXPECT_EQ(t.app.Has(414), c.reported);
        // The model's counter leaves refused writes out, so it rises by one in the first case and
        // stays put in the second.
        EXPECT_EQ(t.plc->block1Writes(), writes + (c.reported ? 0 : 1));
        // The request is cleared after giving up as well, so a failed block does not stay pending.
        EXPECT_EQ(t.unit->transmitBlock1, 0);
    }
}

TEST(LegacyMotionPlc, StatusWordAndEncodersAreReadThroughTheCycle) {
    LegacyMachine t;
    ASSERT_TRUE(t.Start()) << FieldBus::GetError().code;
    t.RunMs(200);
    // The top bit is set on purpose: the word has to come back as 51966, not as a negative 16-bit
    // number. No cycle runs before the status is asked for, so the request itself must see the new
    // value.
    t.plc->statusWord = 0xCAFE;
    EXPECT_EQ(CTRL_GetStatus(189), 0xCAFE);
    t.plc->encoders[0] = 1111;
    // The Z position comes from encoder 3, although Z is axis 2 in the unit's own numbering.
    t.plc->encoders[3] = 4444;
    EXPECT_TRUE(t.unit->UpdateEncoders());
    EXPECT_EQ(t.machine.XImage.Position, 1111);
    EXPECT_EQ(t.machine.ZImage.Position, 4444);
}

// The carriage runs at its speed word and the PLC's status word keeps the speed it measured on the last move;
// each direction has its own speed field and its own gain.
TEST(LegacyMotionPlc, XMoveRunsAtItsSpeedWordAndTheStatusWordKeepsTheMeasuredSpeed) {
    LegacyMachine t;
    ASSERT_TRUE(t.Start()) << FieldBus::GetError().code;
    // Different gains per direction make a mix-up visible: upwards, speed 200 gives 200 * 600 =
    // 120000 counts per second; downwards, speed 300 gives 300 * 550 = 165000.
    t.plc->xCountsPerSpeed[0] = 600;
    t.plc->xCountsPerSpeed[1] = 550;
    // The unit refuses X moves while the capping is closed, so it is opened and given some cycles
    // first.
    t.machine.CappingOpenRequest = 1;
    t.RunMs(100);
    QVFaxis& x = t.unit->axes[0];
    struct Case {
        int target, speed;
        int field;     // the block's speed field the move wrote
        int measured;  // status 189 after the move, counts per second
        int travelMs;  // |distance| / speed
    };
    // Each move starts where the previous one ended. The first covers 90000 counts at 120000 per
    // second, which takes 750 ms; the way back at 165000 takes 545 ms. Upward moves write the
    // speed field at offset 48, downward ones that at 68.
    const Case cases[] = {
        {90000, 200, 48, 120000, 750},
        {0, 300, 68, 165000, 545},
        {1000, 300, 48, 165000, 0},  // no window of full speed in 5 ms: the last measurement stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // The image holds the last position read, so it is refreshed before serving as the start
        // of the distance.
        ASSERT_TRUE(t.unit->UpdateEncoders());
        const int from = t.machine.XImage.Position;
        t.unit->Move(0, 0, c.target, c.speed, 10, 10, 0);
        // Busy must be seen first: before it rises the move has not begun, and half the travel
        // time would be counted from the wrong moment.
        ASSERT_TRUE(t.RunUntil([&] { return t.plc->inBit(29); }, 2000)) << "busy";
        EXPECT_EQ(t.plc->block1(c.field, 2), static_cast<std::uint32_t>(c.speed));
        // The short third move would be over before a midpoint could be sampled, so it skips this
        // check.
        if (c.travelMs > 300) {
            t.RunMs(c.travelMs / 2);
            const int halfway = t.plc->encoders[0];
            // For the first move, 375 ms at 120000 counts per second is 45000, the midpoint; a
            // tenth of the distance, 9000 counts, is allowed for starting and stepping.
            EXPECT_NEAR(halfway, (from + c.target) / 2, std::abs(c.target - from) / 10);
            EXPECT_TRUE(t.plc->inBit(29)) << "still running";
        }
        // The event alone is not enough: the move request must be cleared too, so that the next
        // move starts from an idle axis.
        ASSERT_TRUE(t.RunUntil([&] { return x.done.IsSet() && !t.unit->requests[0][1]; }, 5000));
        EXPECT_EQ(x.errorWord, 0u);
        ASSERT_TRUE(t.unit->UpdateEncoders());
        EXPECT_EQ(t.machine.XImage.Position, c.target);
        // The tolerance is a thousandth of the expected speed, 120 counts per second for the first
        // move.
        EXPECT_NEAR(CTRL_GetStatus(189), c.measured, c.measured / 1000);
    }
}

// Every action of the PLC against every way it can go wrong.
TEST(LegacyMotionPlc, SequencesAnswerEachPlcBehaviour) {
    QVTEST_COST(14);
    // The order has to match the actions array below, which is indexed with these values.
    enum class What { XHome, XMove, YMove, ZMove, XJog, Wiping, WiperMove };
    struct Case {
        What what;
        PlcFault fault;
        int code;    // axis error of the sequence, 0 none
        int axis;
        bool event;  // the completion event (or the wiper event) is set at the end
        bool failed;  // a waiter sees a failure
    };
    // The error code follows from the kind of sequence: if busy does not rise, a jog gives 501, a
    // homing 502 and a move 503; if it does not fall, they give 504, 505 and 506. An error during
    // the motion raises none of these. It leaves homing, Y and Z without their completion event
    // and marked as failed, while the X move, the jog and both wiper sequences end normally.
    const std::vector<Case> cases = {
        {What::XHome, PlcFault::None, 0, 0, true, false},
        {What::XHome, PlcFault::BusyNeverRises, 502, 0, true, true},
        {What::XHome, PlcFault::BusyNeverFalls, 505, 0, true, true},
        {What::XHome, PlcFault::ErrorDuringMove, 0, 0, false, true},
        {What::XMove, PlcFault::None, 0, 0, true, false},
        {What::XMove, PlcFault::BusyNeverRises, 503, 0, true, true},
        {What::XMove, PlcFault::BusyNeverFalls, 506, 0, true, true},
        {What::XMove, PlcFault::ErrorDuringMove, 0, 0, true, false},
        {What::YMove, PlcFault::None, 0, 1, true, false},
        {What::YMove, PlcFault::BusyNeverRises, 503, 1, true, true},
        {What::YMove, PlcFault::BusyNeverFalls, 506, 1, true, true},
        {What::YMove, PlcFault::ErrorDuringMove, 0, 1, false, true},
        {What::ZMove, PlcFault::None, 0, 2, true, false},
        {What::ZMove, PlcFault::BusyNeverRises, 503, 2, true, true},
        {What::ZMove, PlcFault::BusyNeverFalls, 506, 2, true, true},
        {What::ZMove, PlcFault::ErrorDuringMove, 0, 2, false, true},
        {What::XJog, PlcFault::None, 0, 0, true, false},
        {What::XJog, PlcFault::BusyNeverRises, 501, 0, true, false},  // the release clears the mark
        {What::XJog, PlcFault::BusyNeverFalls, 504, 0, true, true},
        {What::XJog, PlcFault::ErrorDuringMove, 0, 0, true, false},
        {What::Wiping, PlcFault::None, 0, 4, true, false},
        {What::Wiping, PlcFault::BusyNeverRises, 503, 4, true, true},
        {What::Wiping, PlcFault::BusyNeverFalls, 506, 4, true, true},
        {What::Wiping, PlcFault::ErrorDuringMove, 0, 4, true, false},
        {What::WiperMove, PlcFault::None, 0, 4, true, false},
        {What::WiperMove, PlcFault::BusyNeverRises, 503, 4, true, true},
        {What::WiperMove, PlcFault::BusyNeverFalls, 506, 4, true, true},
        {What::WiperMove, PlcFault::ErrorDuringMove, 0, 4, true, false},
    };
    const PlcAction actions[] = {PlcAction::XHome, PlcAction::XMove, PlcAction::YMove, PlcAction::ZMove,
                                 PlcAction::XJog,  PlcAction::Wiping, PlcAction::WiperMove};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "action " << int(c.what) << " fault " << int(c.fault));
        LegacyMachine t;
        ASSERT_TRUE(t.Start()) << FieldBus::GetError().code;
        // The fault is set for the tested action alone, and before the action is requested.
        t.plc->fault[static_cast<int>(actions[static_cast<int>(c.what)])] = c.fault;
        t.plc->setErrorCode(30);  // a PLC code that raises nothing of its own
        // Needed for the X actions, which are refused with the capping closed; the other actions
        // run under the same condition.
        t.machine.CappingOpenRequest = 1;
        t.RunMs(100);
        QVFaxis& ax = t.unit->axes[c.axis];
        bool wiper = c.what == What::Wiping || c.what == What::WiperMove;
        switch (c.what) {
        case What::XHome: t.unit->Home(0, qvfdrv::kKeep, qvfdrv::kKeep); break;
        case What::XMove: t.unit->Move(0, 0, 5000, 100, 10, 10, 0); break;
        case What::YMove: t.unit->Move(1, 1, 800, 50, 10, 10, 0); break;
        case What::ZMove: t.unit->Move(2, 0, 1500, 10, 0, 0, 0); break;
        case What::XJog: t.unit->Jog(0, 1, 1, 100, 10, 10); break;
        case What::Wiping:
            // The event is reset before the request is made, so that finding it set later proves
            // this sequence ended.
            t.machine.WiperEvent.Reset();
            t.machine.WipingRequest = 1;
            break;
        case What::WiperMove:
            t.machine.WiperEvent.Reset();
            t.machine.WiperTarget = 1;
            t.machine.WiperRequest = 1;
            break;
        }
        if (c.what == What::XJog) {
            // Hold the jog for a while, then let go.
            t.RunMs(2000);
            // Direction 0 releases the jog. In the case where busy never rises, this call also
            // clears the error mark set during the hold, which is why that row expects no failure.
            t.unit->Jog(0, 0, 1, 0, 0, 0);
        }
        // An axis has ended when its event is set and none of its three request slots is still
        // pending; the wiper sequences have only their event to go by.
        auto ended = [&] {
            if (wiper) return t.machine.WiperEvent.IsSet();
            return ax.done.IsSet() && !t.unit->requests[c.axis][1] && !t.unit->requests[c.axis][0] &&
                   !t.unit->requests[c.axis][2];
        };
        // The error word ends the wait too, because some faulty sequences never set the event. The
        // result is ignored: the checks below judge the outcome, even after a timeout.
        t.RunUntil([&] { return ended() || ax.errorWord != 0; }, 100000);
        t.RunMs(3000);  // the error-reset handshake, where there is one
        EXPECT_EQ(wiper ? t.machine.WiperEvent.IsSet() : ax.done.IsSet(), c.event);
        EXPECT_EQ(ax.errorWord != 0, c.failed);
        bool sawCode = false;
        for (auto& r : t.app.Raised_())
            if (r.code == c.code && r.axis == c.axis) sawCode = true;
        if (c.code) {
            EXPECT_TRUE(sawCode) << c.code;
        }
        // No other sequence error may appear beside the expected one. With an expected code of 0,
        // any code from 501 to 506 fails the test.
        for (auto& r : t.app.Raised_())
            if (r.code >= 501 && r.code <= 506) {
                EXPECT_EQ(r.code, c.code);
            }
        EXPECT_FALSE(t.unit->OutBit(16)) << "the reset bit is dropped again";
    }
}

// A homing that ended leaves its axis referenced, as the PLC reports it (the heads wait for the carriage's).
TEST(LegacyMotionPlc, HomingLeavesTheAxisReferenced) {
    struct Case {
        const char* what;
        int axis;
    };
    for (const Case& c : {Case{"X", 0}, Case{"Z", 2}}) {
        // A new machine for each axis, so the reference mark of the first homing cannot carry over
        // into the second.
        LegacyMachine t;
        ASSERT_TRUE(t.Start()) << FieldBus::GetError().code;
        t.machine.CappingOpenRequest = 1;
        t.RunMs(100);
        QVFaxis& ax = t.unit->axes[c.axis];
        EXPECT_EQ(ax.refDone, 0) << c.what;
        t.unit->Home(c.axis, qvfdrv::kKeep, qvfdrv::kKeep);
        t.RunUntil([&] { return ax.done.IsSet() && !t.unit->requests[c.axis][0]; }, 100000);
        t.RunMs(100);
        EXPECT_EQ(ax.refDone, 1) << c.what;
        // Picks the other axis of the pair, Z when X was homed and X when Z was.
        EXPECT_EQ(t.unit->axes[c.axis == 0 ? 2 : 0].refDone, 0) << c.what << ": the other axis is not homed";
    }
}

TEST(LegacyMotionPlc, PlcErrorCodesAreRaisedAsTheirMachineErrors) {
    struct Case {
        int plcCode;
        std::vector<Raised> raised;  // the errors of the unit's decoding
    };
    // In the rows from 103 to 302, the axis is the hundreds digit minus one: 208 belongs to axis 1
    // and 302 to axis 2. Codes 30, 112 and 418 raise nothing, and codes without a decoding, such
    // as 42 or -150, come out as error 500 with the PLC's number as first value.
    const std::vector<Case> cases = {
        {3, {{508, 0, 3, 0}}},
        {22, {{508, 2, 22, 0}}},
        {59, {{508, 3, 59, 0}}},
        {30, {}},
        {201, {{512, 1, 1, 201}}},
        {302, {{512, 2, 2, 302}}},
        {107, {{514, 0, 0, 0}}},
        {208, {{514, 1, 1, 0}}},
        {112, {}},
        {215, {{511, 1, 215, 0}}},
        {418, {}},
        {599, {{500, -1, 2, 99}}},
        {103, {{500, 0, 103, 0}}},
        {42, {{500, -1, 42, 0}}},
        {-150, {{500, -1, -150, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plcCode);
        LegacyMachine t;
        ASSERT_TRUE(t.Start()) << FieldBus::GetError().code;
        t.RunMs(100);
        t.plc->raiseError(static_cast<std::int16_t>(c.plcCode));
        t.RunMs(50);
        // The reset is started for every row, including those that raise no machine error.
        EXPECT_EQ(t.machine.ErrorResetPending, 1);
        std::vector<Raised> seen;
        // Keeps the range the unit's decoding uses, so unrelated errors of the machine do not
        // disturb the comparison of the full list.
        for (auto& r : t.app.Raised_())
            if (r.code >= 500 && r.code < 600) seen.push_back(r);
        EXPECT_EQ(seen, c.raised);
        // The reset handshake clears the flag after 1600 ms.
        t.RunMs(2000);
        EXPECT_EQ(t.machine.ErrorResetPending, 0);
        EXPECT_FALSE(t.plc->inBit(30));
    }
}

TEST(LegacyMotionPlc, RefusalsRaiseRegisteredErrorsAndDriveNothing) {
    LegacyMachine t;
    ASSERT_TRUE(t.Start()) << FieldBus::GetError().code;
    t.RunMs(100);
    // The capping is closed: the X move is refused with a text of the unit's own.
    t.machine.CappingOpenRequest = 0;
    // Gives the cycles time to act on the closed capping before the move is tried.
    t.RunMs(50);
    t.unit->Move(0, 0, 5000, 100, 10, 10, 0);
    t.RunMs(50);
    EXPECT_TRUE(t.app.Has(24));
    // A refused move still sets its event, so a caller waiting for it is not left hanging.
    EXPECT_TRUE(t.unit->axes[0].done.IsSet());
    // The refused target of 5000 must not have reached the PLC's outputs.
    EXPECT_EQ(t.plc->outLong(1, 0), 0);
    EXPECT_NE(t.app.Message(24).find("Capping engaged before moving"), std::string::npos) << t.app.Message(24);

    // A wiper target above 3 drives no wiper bit and releases the waiter after the error.
    t.machine.WiperEvent.Reset();
    t.machine.WiperTarget = 5;
    t.machine.WiperRequest = 1;
    t.RunMs(50);
    EXPECT_TRUE(t.app.Has(514));
    EXPECT_TRUE(t.machine.WiperEvent.IsSet());
    for (int bit : {37, 38, 39}) EXPECT_FALSE(t.plc->outBit(bit)) << bit;

    // Zero ramps divide nothing.
    t.machine.CappingOpenRequest = 1;
    t.RunMs(50);
    // Both ramp arguments are 0 here; the move must still be carried out and reach its target.
    t.unit->Move(0, 0, 3000, 100, 0, 0, 0);
    EXPECT_TRUE(t.RunUntil([&] { return t.unit->axes[0].done.IsSet(); }, 5000));
    EXPECT_EQ(t.machine.XImage.Position, 3000);
}

// The real flash tool writes a newer file into the PLC model's boot loader; srecord compares the node's image.
TEST(LegacyMotionPlc, InitWritesANewerFirmwareThroughTheFlashTool) {
    using namespace std::chrono_literals;
    qvtest::TempDir dir;
    ::setenv("QV_CANBUS_DIR", (dir / "bus").c_str(), 1);
    ::setenv("QV_FLASH_RECV_STEP_MS", "40", 1);
    std::map<std::uint32_t, std::uint8_t> image;
    std::string bytes = qvtest::randomBytes(600, 7);
    // Maps the 600 random bytes to consecutive addresses, from 0x2000 to 0x2257.
    for (std::size_t i = 0; i < bytes.size(); ++i) image[0x2000 + static_cast<std::uint32_t>(i)] = static_cast<std::uint8_t>(bytes[i]);
    ASSERT_TRUE(qv::sim::writeSrecFile((dir / "lf.srec").string(), image, 2, 0x2000));
    std::string crlf;
    // Rewrites the line ends as CR LF, so the update file is read with those endings.
    for (char c : qvtest::readFile(dir / "lf.srec")) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::filesystem::create_directories(dir / "fw" / "Updates");
    // The name joins the firmware base name of model 4 with 106, which is newer than the V1.05 the
    // PLC model reports.
    std::string file = (dir / "fw" / "Updates" / "Motion1step2-106.mhx").string();
    SetNodeFlashToolPath(QV_BINARY_DIR "/flashtool/PelorFlash");

    // The PLC the tool writes to: the same model on the CAN bus, with its boot loader.
    std::shared_ptr<qv::sim::DeviceModel> wired = qv::sim::makeModel("legacy_motion_plc", LegacyMotionPlc::kNode);
    qv::sim::CanopenNode can("can0", wired);
    ASSERT_TRUE(can.start());
    qv::sim::BootSettings settings;
    settings.readyInterval = 20ms;
    qv::sim::ModelBootLoader node(can, settings);
    {
        // The update folder is still empty at this point, so Start finds nothing to write and the
        // unit comes up normally; the file is added afterwards.
        LegacyMachine t(4, {"-framework_path=" + (dir / "fw").string()});
        ASSERT_TRUE(t.Start()) << FieldBus::GetError().code;
        // A newer file: the next initialisation has the tool write it.
        qvtest::writeFile(file, crlf);
        // The initialisation is called directly and must ask for a restart, because the node has
        // just been rewritten.
        EXPECT_EQ(t.unit->InitDevice(), qvfdrv::InitRestart);
        EXPECT_EQ(MachineStatusLine.Text, "Update done: reconnecting...");
    }
    // One reset request means the tool entered the boot loader once, without a second attempt.
    EXPECT_EQ(node.resetRequests(), 1);
    // Dumps the memory of the wired node, not of the model on the stepped bus, in the same record
    // form as the source. The comparison is then about data, not line ends.
    ASSERT_TRUE(qv::sim::writeSrecFile((dir / "node.srec").string(), node.memory(), 2, 0x2000));
    auto cmp = qvtest::run("srec_cmp '" + file + "' -motorola '" + (dir / "node.srec").string() + "' -motorola 2>&1");
    EXPECT_EQ(cmp.exitCode, 0) << cmp.output;
    // The tool path and the environment are global to the process, so they are cleared for the
    // tests that follow.
    SetNodeFlashToolPath("");
    ::unsetenv("QV_CANBUS_DIR");
    ::unsetenv("QV_FLASH_RECV_STEP_MS");
}

// Both PLC kinds run in the device_node program with their boot loader: the flash tool writes them there.
TEST(LegacyPlcModels, DeviceNodeTakesFirmwareFromTheFlashTool) {
    qvtest::TempDir dir;
    std::map<std::uint32_t, std::uint8_t> image;
    std::string bytes = qvtest::randomBytes(300, 11);
    // Here the image begins at 0x1000, and its 300 bytes end at 0x112B.
    for (std::size_t i = 0; i < bytes.size(); ++i) image[0x1000 + static_cast<std::uint32_t>(i)] = static_cast<std::uint8_t>(bytes[i]);
    ASSERT_TRUE(qv::sim::writeSrecFile((dir / "fw.srec").string(), image, 2, 0x1000));
    for (auto [kind, node] : {std::pair{"legacy_motion_plc", 103}, {"legacy_ink_supply_plc", 104}}) {
        SCOPED_TRACE(kind);
        // Starts the node in the background, polls its log up to 1500 times at 0.02 s, then
        // flashes it. Exit code 97 marks a node that did not come up. The tool's exit code is
        // saved before the node is killed, since kill and wait would overwrite it. Doubled braces
        // are literal ones for the shell.
        const std::string script = fmt::format(
            "export QV_CANBUS_DIR='{0}/bus'; cd '{0}';"
            "'{1}/sim/devices/device_node' --bus can0 --node {2} --model {3} > node.log 2>&1 & pid=$!;"
            // On the bus once it prints its banner.
            "for i in $(seq 1500); do grep -q device_node node.log && break; sleep 0.02; done;"
            "grep -q device_node node.log || {{ echo 'device_node not on the bus after 30 s:'; cat node.log; "
            "kill $pid; exit 97; }};"
            "'{1}/flashtool/PelorFlash' -reset -node={2} fw.srec; code=$?;"
            "kill $pid; wait $pid; exit $code",
            dir.str(), QV_BINARY_DIR, node, kind);
        // Written to a file so that the quotes inside the script need no second level of escaping.
        qvtest::writeFile(dir / "run.sh", script);
        auto result = qvtest::run("sh '" + (dir / "run.sh").string() + "' 2>&1");
        EXPECT_EQ(result.exitCode, 0) << result.output;
    }
}
