#pragma once
// What the test-print tests share: the job application with the advanced-tests settings, a head layout, and a
// capture of every line a print commits (the rows of the first lines, which columns got data on every line).
#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/data/head_records.h"
#include "job_fixture.h"
#include "printengine/test_draw.h"
#include "printengine/test_prints.h"

namespace prints_test {
using namespace printengine;

struct PrintsApp : engine_test::EngineApp {
    PrintsApp() : EngineApp({}, false, declare) {}
    static void declare() {
        job_test::JobApp::declare();
        auto keyless = [](std::int32_t id, double min, double def, double max) {
            KeepParmInRegistry(new QVFparm(PARM_INT32, nullptr, min, def, max, nullptr, id, "%d"));
        };
        for (int c = 0; c < 8; ++c) keyless(ID_TESTCOLOR1 + c, 0, 0, 1);
        keyless(ID_TESTDOTSIZE, 0, 0, 16);
        keyless(ID_FULLDENSITY_PRINTMODE, 0, 0, 100);
        keyless(ID_FULLDENSITY_PRINTDIR, 0, 1, 3);
        keyless(ID_TESTWIDTH, 50, 1500, 3200);
        keyless(ID_TESTLENGTH, 50, 1000000, 1000000000);
        keyless(ID_X_ALIGN_DIRECTION, 0, 0, 1);
        KeepParmInRegistry(
            new QVFparm(PARM_FLOAT, kFeedStepKey, 0, 50, 870, nullptr, ID_FEEDING_STEP_ADVANCE, "%.2lf"));
        // What the alignment and head prints read besides.
        keyless(593, 0, 0, 7);  // the heads-voltages page's test colour
        for (int s = 0; s < 4; ++s) keyless(187 + s, -1000, 0, 1000);
        for (const char* key : {"Motion.Carriage.JogSpeed", "Motion.Carriage.MaxSpeedRange"})
            KeepParmInRegistry(new QVFparm(PARM_INT32, key, 0, 0, 1000000, nullptr, 0, "%d"));
        KeepParmInRegistry(new QVFparm("Settings.PrinterName", "", 0, "%s", ""));
        for (int c = 1; c <= 8; ++c) {
            const std::string key = "InkSet.Color" + std::to_string(c) + ".InkWaveform";
            KeepParmInRegistry(new QVFparm(key.c_str(), "", 0, "%s", ""));
        }
    }
};

inline void SetById(std::int32_t id, double value) {
    QVFparm* p = QVFparm::GetById(id);
    ASSERT_NE(p, nullptr) << id;
    p->SetValue(value, false);
}

// The lines a print committed. Rows are kept for the first kKeptLines lines; for every line, which columns got
// a row and whether it held any drop.
class LineCapture {
public:
    static constexpr int kKeptLines = 6000;
    LineCapture() {
        SetTestLineTap([this](const std::array<const std::uint8_t*, kTestCanvases>& slots, int bytes) {
            std::lock_guard lock(mutex_);
            Line line;
            const bool keep = lines_.size() < kKeptLines;
            if (keep)
                for (auto& rows : rows_) rows.resize(lines_.size() + 1);
            for (int c = 0; c < kTestCanvases; ++c) {
                if (!slots[c]) continue;
                line.columns |= 1u << c;
                bool inked = false;
                for (int i = 0; i < bytes && !inked; ++i) inked = slots[c][i] != 0;
                if (inked) line.inked |= 1u << c;
                if (keep) rows_[c].back().assign(slots[c], slots[c] + bytes);
            }
            if (!first_) {
                first_ = true;
                job_ = Job;
                skipStartMove_ = JobSkipStartMove.load();
            }
            lines_.push_back(line);
        });
    }
    ~LineCapture() { SetTestLineTap({}); }

    struct Line {
        std::uint32_t columns = 0;  // bit c: column c got a row
        std::uint32_t inked = 0;    // bit c: that row held a drop
    };
    std::vector<Line> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The 2-bit pixel x of kept line y of a column (0 when the column got no row there).
    int Pixel(int column, int y, int x) {
        std::lock_guard lock(mutex_);
        const auto& rows = rows_[column];
        if (y >= static_cast<int>(rows.size()) || rows[y].empty() || x / 4 >= static_cast<int>(rows[y].size())) return 0;
        return (rows[y][x / 4] >> (6 - 2 * (x % 4))) & 3;
    }
    // The bytes of kept line y of a column (empty when the column got no row there).
    std::vector<std::uint8_t> Row(int column, int y) {
        std::lock_guard lock(mutex_);
        const auto& rows = rows_[column];
        return y < static_cast<int>(rows.size()) ? rows[y] : std::vector<std::uint8_t>{};
    }
    bool Started() const { return first_; }
    // The job header as the first line was committed, and the start-move skip flag then.
    const JobHeader& JobAtFirstLine() const { return job_; }
    int SkipStartMove() const { return skipStartMove_; }

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
    std::array<std::vector<std::vector<std::uint8_t>>, kTestCanvases> rows_;
    bool first_ = false;
    JobHeader job_{};
    int skipStartMove_ = 0;
};

// Runs a print on a thread of its own; false (after aborting its job) when it has not ended within the limit.
inline bool RunPrint(void (*print)(int), int reference, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto done = std::async(std::launch::async, print, reference);
    if (done.wait_for(limit) == std::future_status::ready) return true;
    JOB_Abort(0, 0, 0);
    done.wait();
    return false;
}

class PrintsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetTimeScale(50);
        for (auto& ink : ColumnInks) ink = {};
    }
    void TearDown() override {
        job_test::Finish();
        HoldLineConsumer(false);
        MachineModelCode = 0;
        ResetPrintModes();
        SetTimeScale(1);
    }
    // A model's heads, colours x rows, every row active.
    void Heads(int model, int colours, int rows) {
        HeadDpiX = 600;
        job_test::Layout(model, colours, rows);
        HEAD_UpdateBanks(rows, 0);
        ColumnCount = colours;
    }
    PrintsApp app;
};

}  // namespace prints_test
