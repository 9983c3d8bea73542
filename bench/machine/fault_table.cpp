// The fault table of model 12, end to end against its device models: for a device of each kind, silence, a
// lost heartbeat, its own fault report (EMCY), SDO aborts and a stuck handshake bit, once at rest and once
// during the motion the device concerns. Prints one line per case: the error raised, how long the command took
// to come back, whether the motion stopped, what the loop did and whether the machine started again.
//   bench_fault_table [device name...]   (default: one device of every kind)
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/machine/bench_machine.h"
#include "sim/machines/belt_rig.h"
#include "sim/machines/fault_campaign.h"
#include "tests/common/log_capture.h"

int main(int argc, char** argv) {
    benchmachine::EnterNetwork(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<const faults::Kind*> kinds;
    for (int i = 1; i < argc; ++i) {
        if (const faults::Kind* k = faults::FindKind(argv[i])) kinds.push_back(k);
        else std::fprintf(stderr, "no device \"%s\" in the fault table\n", argv[i]);
    }
    if (argc == 1)
        for (const faults::Kind& k : faults::Kinds()) kinds.push_back(&k);

    std::printf("fault table of model 12, %s\n", benchmachine::MachineLoad().c_str());
    // The drives hold their dictionaries and the gateways' waits are those of the tests, so that the restarts
    // after the faults take seconds, not a minute.
    beltrig::ShortWaits waits;
    benchmachine::BenchMachine bench({12, 1800, 2, 2, true, true}, "-minitessa", false);
    const benchmachine::Bringup b = bench.Start();
    if (!b.ready) {
        std::printf("the machine did not start\n");
        for (const std::string& e : bench.app().Errors()) std::printf("  %s\n", e.c_str());
        return 1;
    }
    faults::Campaign campaign(
        bench.rig(), [&] { return bench.app().Errors(); }, [&] { bench.app().ClearErrors(); });
    int failed = 0, ran = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const faults::Kind* kind : kinds) {
        std::printf("%s (%s)\n", kind->label, kind->device);
        for (faults::Fault fault : faults::AllFaults()) {
            for (faults::Phase phase : {faults::Phase::Idle, faults::Phase::Moving}) {
                const auto t0 = std::chrono::steady_clock::now();
                qvtest::LogRingCapture log;
                const faults::Outcome o = campaign.Run(*kind, fault, phase);
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                std::printf("  %-20s %-7s %s [%.0f s]\n", faults::Name(fault), faults::Name(phase),
                            o.Summary().c_str(), s);
                if (o.injected) ++ran;
                if (!o.ok()) {
                    ++failed;
                    // What the machine logged meanwhile tells why.
                    for (const std::string& line : log.Lines()) std::printf("    | %s\n", line.c_str());
                }
            }
        }
    }
    const double minutes =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60.0;
    std::printf("%d cases run, %d failed, %.1f min; %s\n", ran, failed, minutes, benchmachine::MachineLoad().c_str());
    benchmachine::DumpLog("");
    bench.Stop();
    return failed ? 1 : 0;
}
