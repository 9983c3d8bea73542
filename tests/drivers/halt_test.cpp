// A halt reaches the drive: a homing halted in each of its stages stops the simulated drive within a few cycles (as
// the drive model's own motion and position show, read twice apart), and ends as ended: no error, no fault, no
// reference or homed marker left, the axis reported standing only once the drive stands. On every drive kind: the
// LXM32 and the MKT servo drives, the carriage board's search homing, the wiper board's homing.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drivers/vzb183.h"
#include "drivers/vzb196.h"
#include "lxm32_fixture.h"
#include "mkt_fixture.h"
#include "vzb_board_fixture.h"

namespace halttest {

// What a case needs of a drive and its driver, whatever their kind.
class HaltBench {
public:
    virtual ~HaltBench() = default;
    // The homing asked for, on a powered drive.
    virtual void startHoming() = 0;
    // The homing is in the case's stage.
    virtual bool inStage() = 0;
    virtual void cycles(int n) = 0;
    // The drive model's own view.
    virtual double position() = 0;
    virtual bool moves() = 0;
    virtual bool homedMarker() = 0;
    virtual QVFdrv& driver() = 0;
    virtual std::vector<int> codes() = 0;
};

class Lxm32Halt : public HaltBench {
public:
    void startHoming() override {
        ASSERT_EQ(b.start(), qvfdrv::InitOk);
        b.power();
        // 600 r/min, stopped within 2 ms by its deceleration.
        b.driver->axes[0].homeAcceleration = b.driver->axes[0].homeDeceleration = 400000;
        b.driver->Home(0, 60, 600);
    }
    bool inStage() override { return b.driver->state() == lxm32::State::HOME_WAIT_END && b.drive->velocity() != 0; }
    void cycles(int n) override { b.stepper.run(n); }
    double position() override { return b.drive->position(); }
    bool moves() override { return b.drive->velocity() != 0; }
    bool homedMarker() override {
        return (b.model->value(0x6041, 0).value_or(0) & 0x8000) != 0 || b.driver->axes[0].refDone;
    }
    QVFdrv& driver() override { return *b.driver; }
    std::vector<int> codes() override { return b.codes(); }

    lxm32test::Lxm32Bench b;
};

class MktHalt : public HaltBench {
public:
    void startHoming() override {
        ASSERT_EQ(b.start(), qvfdrv::InitOk);
        b.power();
        b.driver->Home(0, 100, 200);
    }
    bool inStage() override { return b.driver->state() == mkt::State::HOME_WAIT_END && b.drive->velocity() != 0; }
    void cycles(int n) override { b.stepper.run(n); }
    double position() override { return b.drive->position(); }
    bool moves() override { return b.drive->velocity() != 0; }
    bool homedMarker() override {
        return b.drive->value(mkt::kMarkerObject, 0) == mkt::kHomed || b.driver->axes[0].refDone;
    }
    QVFdrv& driver() override { return *b.driver; }
    std::vector<int> codes() override { return b.codes(); }

    mkttest::MktBench b;
};

// A VZB axis board on the stepped bus; the board model's "Execute" is its own motion.
template <class Driver>
class BoardHalt : public HaltBench {
public:
    using Kind = vzbtest::VzbMotionBoard::Kind;
    BoardHalt(Kind kind, int node, std::function<bool(BoardHalt&)> stage) : stage_(std::move(stage)) {
        model = rig.addModel(kind, node);
        board.reset(Driver::Create(kind == Kind::Wiper ? "Wiper" : "Carriage", node, vzbtest::address(node).c_str()));
        rig.automation.AddDevice(board.get());
    }
    void startHoming() override {
        ASSERT_TRUE(FieldBus::Start(nullptr));
        board->axes[0].motionTimeoutMs = 20000;
        board->axes[0].power = 1;
        rig.run(*board, 5);
        board->Home(0, 200, 1000);
    }
    bool inStage() override { return stage_(*this); }
    void cycles(int n) override { rig.run(*board, n); }
    double position() override { return model->position(); }
    bool moves() override { return (model->statusWord() & vzbtest::VzbMotionBoard::kExecute) != 0; }
    bool homedMarker() override {
        return (model->statusWord() & vzbtest::VzbMotionBoard::kRefDone) != 0 || board->axes[0].refDone;
    }
    QVFdrv& driver() override { return *board; }
    std::vector<int> codes() override {
        std::vector<int> out;
        for (const std::string& e : rig.errors()) out.push_back(std::stoi(e));
        return out;
    }

    vzbtest::Rig rig;
    std::shared_ptr<vzbtest::VzbMotionBoard> model;
    std::unique_ptr<Driver> board;

private:
    std::function<bool(BoardHalt&)> stage_;
};

using Carriage = BoardHalt<VZB183>;
using Wiper = BoardHalt<VZB196>;

bool executes(vzbtest::VzbMotionBoard& m) { return (m.statusWord() & vzbtest::VzbMotionBoard::kExecute) != 0; }

struct Case {
    const char* name;
    std::function<std::unique_ptr<HaltBench>()> make;
    bool moving;  // the drive moves in the stage halted
};

// A board's case: its board model with the axis where the homing begins, and the homing's stage to halt.
template <class Board>
std::function<std::unique_ptr<HaltBench>()> board(typename Board::Kind kind, int node, std::int32_t position,
                                                   std::function<bool(Board&)> stage) {
    return [=] {
        auto b = std::make_unique<Board>(kind, node, stage);
        b->model->setPosition(position);
        return b;
    };
}

TEST(HaltedHoming, StopsTheDriveWithinAFewCyclesAndEndsAsEnded) {
    using vzb183::State;
    using Kind = vzbtest::VzbMotionBoard::Kind;
    const std::vector<Case> cases = {
        {"LXM32, its homing run", [] { return std::make_unique<Lxm32Halt>(); }, true},
        {"MKT, its homing run", [] { return std::make_unique<MktHalt>(); }, true},
        {"carriage board, before its search",
         board<Carriage>(Kind::Carriage, 10, 3000,
                         [](Carriage& c) { return c.board->boardState() == State::HOME_SET_PARMS; }),
         false},
        {"carriage board, in its search",
         board<Carriage>(Kind::Carriage, 10, 3000,
                         [](Carriage& c) {
                             return c.board->boardState() == State::HOME_SEARCH_WAIT && executes(*c.model);
                         }),
         true},
        {"carriage board, its search stopping",
         board<Carriage>(Kind::Carriage, 10, 300,
                         [](Carriage& c) { return c.board->boardState() == State::HOME_SEARCH_END; }),
         false},
        {"carriage board, in the board's home",
         board<Carriage>(Kind::Carriage, 10, -5,
                         [](Carriage& c) {
                             // The switch's edge lies further on than where the search stopped: the board's home
                             // moves.
                             if (c.board->boardState() == State::HOME_EXECUTE) c.model->setHomeSwitchAt(-100'000);
                             return c.board->boardState() == State::HOME_WAIT_END && executes(*c.model);
                         }),
         true},
        {"wiper board, its homing run",
         board<Wiper>(Kind::Wiper, 8, 3000,
                      [](Wiper& w) {
                          return w.board->boardState() == vzb196::State::HOME_WAIT_END && executes(*w.model);
                      }),
         true},
    };
    constexpr int kFewCycles = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<HaltBench> b = c.make();
        b->startHoming();
        if (HasFatalFailure()) return;
        for (int i = 0; i < 5000 && !b->inStage(); ++i) b->cycles(1);
        ASSERT_TRUE(b->inStage()) << "the homing never reached the stage";
        if (c.moving) {
            const double before = b->position();
            b->cycles(2);
            ASSERT_NE(b->position(), before) << "the drive did not move in the stage";
        }
        QVFdrv& d = b->driver();
        d.Halt(0);
        // The driver says the axis stands only once the drive does.
        bool standingWhileMoving = false;
        for (int i = 0; i < kFewCycles; ++i) {
            b->cycles(1);
            if (d.IsStanding(0) && b->moves()) standingWhileMoving = true;
        }
        EXPECT_FALSE(b->moves()) << "the drive still moves " << kFewCycles << " cycles after the halt";
        const double stopped = b->position();
        for (int i = 0; i < 5000 && !d.IsStanding(0); ++i) {
            b->cycles(1);
            if (d.IsStanding(0) && b->moves()) standingWhileMoving = true;
        }
        b->cycles(20);
        EXPECT_EQ(b->position(), stopped) << "the drive moved on after the halt";
        EXPECT_FALSE(standingWhileMoving) << "the axis was reported standing while the drive moved";
        // Ended as ended: the request over, no error, no fault, no reference.
        EXPECT_TRUE(d.IsStanding(0));
        EXPECT_FALSE(d.IsBusy(0));
        EXPECT_TRUE(d.axes[0].done.IsSet());
        EXPECT_EQ(b->codes(), std::vector<int>{});
        EXPECT_EQ(d.axes[0].errorWord, 0u);
        EXPECT_EQ(d.axes[0].fault, 0);
        EXPECT_FALSE(b->homedMarker()) << "a halted homing left a reference";
    }
}

}  // namespace halttest
