// The status port's request 3 (the parameter backup) for the model-12 parameters: a client on one end of a
// socket pair asks, the session on the other end builds the image from the parameter and data files of a
// fresh model-12 machine and sends it. Counters: the image size and its files.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/kvr_app.h"
#include "app/parameters/declare_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "network/rip/netw_ports.h"
#include "network/rip/netw_settings.h"
#include "network/rip/status_port.h"
#include "state/machine_model.h"

namespace {
constexpr int kModel = 12;
constexpr int kMediaPresets = 20;
constexpr int kJobRecords = 500;

// A stream socket may deliver less than asked for, so this reads on until the size is reached. It
// returns false when the peer closes or an error comes first; a size of zero succeeds without
// touching the socket.
bool readExact(int s, void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::recv(s, out, size, 0);
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

class BenchApp : public KvrApp {
public:
    explicit BenchApp(const std::string& folder) {
        ParseCommandLine({"ORUfw64"});
        // The model is set before the names are built and the parameters declared, and the
        // registry is emptied before it is filled. Loading comes after the declarations, when
        // there are parameters to load into.
        MachineModelCode = kModel;
        BuildMachineModelNames();
        ResetParmRegistry();
        SetParmFolder(folder);
        DeclareApplicationParameters();
        NETW_DeclareSettings();
        ::Load();
        // Every group file written, as on a machine that has run: each value touched once.
        for (const char* key : {"Settings.PrinterName", "Motion.Carriage.PrintingWidth", "HeadsLayout.NumberOfColors",
                                "InkSet.Color1.InkWaveform", "InkSupply.Cleaning.Load2TankDuringPurge", "Options.EnableDryer",
                                "Devices.Enable.Vluxtor", "HeadsAlignment.Color1Row1.ForwardAlignment",
                                "HeadsParms.Color1Row1.StdSpeed.XT"}) {
            QVFparm* p = QVFparm::Find(key);
            // The text written back is the parameter's own, so its value stays what it was. A key
            // this model lacks yields the shared fallback object, which must not be written to.
            if (p != &ParmFallback) p->SetText(p->TextCopy(false).c_str(), true);
        }
        QVFparm::Save(true);
        SaveCounters();
        SaveInfo();
    }
    bool SetError(const ErrorRecord&) override { return false; }
};

void writeBytes(const std::string& path, std::size_t size, char fill) {
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
    // is complete when the next one is written.
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}
}  // namespace

static void BM_StatusBackupModel12(benchmark::State& state) {
    // The process number keeps two runs at the same time out of each other's folder.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("qvbench-status-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "Media");
    const auto previous = std::filesystem::current_path();
    // The data files below are written under relative names, so the working directory has to be
    // the new folder before they are made.
    std::filesystem::current_path(folder);
    {
        BenchApp app(folder.string());
        // 1024 * 500 = 512,000 bytes of job records; the log adds 256,000, the head file 65,536
        // and the twenty presets 4,000.
        writeBytes("printjobs5.dat", 1024 * kJobRecords, 'j');
        writeBytes("events.log", 128 * 2000, 'e');
        writeBytes("heads.dat", 64 * 1024, 'h');
        for (int m = 0; m < kMediaPresets; ++m) writeBytes("Media/Preset" + std::to_string(m), 200, 'm');

        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        // The session needs a thread of its own, since the client below blocks until the answer
        // arrives. The descriptor is captured by value and closed by the benchmark after the join.
        std::thread server([s = pair[1]] {
            rip::MachineStatusSource source;
            rip::StatusPortSession session(source, rip::SocketReader(s), rip::SocketWriter(s));
            session.Run();
        });
        std::vector<std::uint8_t> image;
        std::uint32_t size = 0;
        for (auto _ : state) {
            const std::uint8_t request = 3;
            ::send(pair[0], &request, 1, 0);
            // The answer starts with a 4-byte length, read straight into the integer in the
            // machine's own byte order. It tells how many image bytes have to be taken off the
            // socket before the next request.
            if (!readExact(pair[0], &size, sizeof size)) state.SkipWithError("no size");
            // The vector keeps its memory between rounds, so an image of unchanged size costs an
            // allocation only the first time.
            image.resize(size);
            if (size && !readExact(pair[0], image.data(), size)) state.SkipWithError("no image");
        }
        state.counters["image_bytes"] = size;
        // Counts the entries of the folder itself; Media counts as one, whatever it holds.
        state.counters["parameter_files"] = static_cast<double>(std::distance(
            std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator{}));
        ::shutdown(pair[0], SHUT_RDWR);
        // The shutdown above ends the session's wait for another request, and without it this join
        // would not return.
        server.join();
        ::close(pair[0]);
        ::close(pair[1]);
    }
    // The application object is gone by now, its block having ended. The process leaves the folder
    // before removing it.
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_StatusBackupModel12)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
