// The machine's data files are read back after crashes, power cuts and restores from other machines: any
// bytes in any of them must load as whole records (or nothing), without reading past a field or a file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/event_list.h"
#include "app/data/ink_table.h"
#include "app/data/print_job_list.h"
#include "app/data/record_file.h"
#include "app/data/usage_counters.h"
#include "fuzz_util.h"

namespace {

constexpr const char* kFiles[] = {
    EventList::kFile,   EventList::kLegacyFile, EventList::kLogFile,   InkTable::kUsageFile, counters::kFile,
    counters::kLegacyFile, counters::kInfoFile, PrintJobList::kFile, "printjobs4.dat",   "printjobs3.dat",
    "printjobs2.dat",
};

// Reads every text of a record to its end, so that a text without its zero shows as an overread.
std::size_t touch(const PrintJobRecord& r) {
    std::size_t n = std::strlen(r.Name) + std::strlen(r.User) + std::strlen(r.Media) + std::strlen(r.Order) +
                    std::strlen(r.UUID);
    for (const PrintJobInk& ink : r.Inks) n += std::strlen(ink.Type) + std::strlen(ink.PartNumber);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    static const bool once = [] { return ::chdir(fuzzutil::scratch().c_str()) == 0; }();
    if (!once) return 0;
    for (const char* f : kFiles) std::remove(f);
    const std::size_t which = data[0] % std::size(kFiles);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    fuzzutil::writeScratch(kFiles[which], bytes);
    volatile std::size_t sink = 0;
    switch (which) {
    case 0:
    case 1: {
        EventList list;
        list.Load();
        for (int i = 0; i < EventList::kRows; ++i) sink = sink + std::strlen(list.EntryAt(i)->Description);
        break;
    }
    case 2: {
        EventList list;
        for (const EventRecord& e : list.ReadLog()) sink = sink + datafile::TextOf(e.Notes).size();
        // An append after whatever the log holds lands on a whole record's place.
        const std::int32_t index = list.AppendText(1, "fuzz", "fuzz");
        if (index >= 0 && static_cast<std::size_t>(index) != list.ReadLog().size() - 1) __builtin_trap();
        break;
    }
    case 3: {
        InkTable inks;
        inks.LoadUsage({});
        for (const InkUsageRecord& r : inks.Usage()) sink = sink + std::strlen(r.Name);
        break;
    }
    case 4:
    case 5:
    case 6: {
        UsageCounters c;
        MachineInfo info;
        counters::Read(counters::kFile, c);
        counters::ReadLegacy(counters::kLegacyFile, c);
        if (counters::ReadInfo(counters::kInfoFile, info)) {
            std::string order = datafile::TextOf(info.OrderID);
            NormalizeOrderId(order);
            sink = sink + std::strlen(info.ManufacturingID) + order.size();
        }
        break;
    }
    default: {
        static const std::vector<std::string> inkList = {"Not set", "[A] Ink"};
        PrintJobList jobs;
        jobs.Load(inkList);
        for (const PrintJobRecord& r : jobs.Copy(false)) {
            sink = sink + touch(r);
            if (r.StartTime <= 0 || r.StartTime >= (std::int64_t{1} << 32)) __builtin_trap();
        }
        break;
    }
    }
    (void)sink;
    return 0;
}
