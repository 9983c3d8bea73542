/*
 * Gives each web test a known starting state and takes it away again. SetUp binds named parameters
 * to the fields of one struct, loads them, installs hooks with fixed answers and registers the
 * documents last, once everything they show is in place. TearDown runs the other way round and
 * also resets the process-wide globals that tests write to. The plant functions store record
 * vectors as raw bytes in the working folder, and the two record builders fill such records with
 * values that can be worked out from an index.
 */
#pragma once
// The web server with the machine's pages and documents over a real application object in a temporary
// working folder: its data files are planted as files and loaded the way the program loads them, and the
// parameters the pages read or set are declared here.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/data/event_list.h"
#include "app/data/head_records.h"
#include "app/data/ink_table.h"
#include "app/data/print_job_list.h"
#include "app/kvr_app.h"
#include "machine/plotter.h"
#include "network/machine_web/machine_data.h"
#include "network/machine_web/machine_routes.h"
#include "printengine/job_start.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"
#include "web_fixture.h"

namespace webtest {

// The result is the memory image of the records, so Record has to be trivially copyable and laid
// out just as the file is. An empty vector gives an empty string.
template <class Record>
std::string bytesOf(const std::vector<Record>& records) {
    return std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(Record));
}

class MachineFixture : public BasicWebFixture<KvrApp> {
protected:
    // These fields are the storage the parameters are bound to. Their initial contents also serve
    // as the declared defaults, so changing one here changes both.
    struct Values {
        char printerName[QVFparm::kTextSize] = "Line 1";
        char address[QVFparm::kTextSize] = "192.168.10.100";
        char mask[QVFparm::kTextSize] = "255.255.255.0";
        char gateway[QVFparm::kTextSize] = "192.168.10.1";
        std::uint8_t disableJobList = 0, vluxtor = 0, powerControl = 0, enableDryer = 0;
        std::uint8_t enableLog = 0, powerOffReason = 0, idleJob = 0, remoteTimeout = 0;
        std::int16_t minimumPause = 20;
        char partNumber[8][QVFparm::kTextSize] = {};
        char waveform[8][QVFparm::kTextSize] = {};
    } values;
    std::vector<std::unique_ptr<QVFparm>> parms;

    // The parameters do not exist yet when the base SetUp runs, so loading is switched off there
    // and SetUp calls Load() after declaring them.
    MachineFixture() { loadParameters = false; }

    void SetUp() override {
        BasicWebFixture<KvrApp>::SetUp();
        // The default is copied into its own string first, so that it does not alias the bound
        // buffer during construction.
        auto text = [&](const char* name, char* bound, int id) {
            const std::string def = bound;
            parms.push_back(std::make_unique<QVFparm>(name, def.c_str(), bound, id, "%s", nullptr));
        };
        // Takes the field's present value as default and max as upper limit, so it also serves
        // small numbers such as the dryer type (7) and the remote timeout (99).
        auto flag = [&](const char* name, std::uint8_t* bound, int max, int id) {
            parms.push_back(std::make_unique<QVFparm>(name, 0, *bound, max, bound, id, nullptr, "%.0lf"));
        };
        text("Settings.PrinterName", values.printerName, 228);
        text("Settings.Network.Address", values.address, 229);
        text("Settings.Network.SubNetMask", values.mask, 230);
        text("Settings.Network.Gateway", values.gateway, 231);
        flag("Settings.DisablePrintjobList", &values.disableJobList, 1, 300);
        flag("Devices.Enable.Vluxtor", &values.vluxtor, 1, 301);
        flag("Devices.Enable.PowerControl", &values.powerControl, 1, 302);
        flag("Options.EnableDryer", &values.enableDryer, 7, 303);
        flag("Settings.EventLog.EnableLog", &values.enableLog, 1, 304);
        flag("Settings.EventLog.RequestPowerOffReason", &values.powerOffReason, 1, 305);
        flag("Settings.EventLog.CreateIdlePrintJob", &values.idleJob, 1, 306);
        flag("Settings.EventLog.RemoteModeTimeout", &values.remoteTimeout, 99, 307);
        parms.push_back(std::make_unique<QVFparm>("Settings.EventLog.MinimumPauseTime", 0, 20, 30000,
                                                  &values.minimumPause, 308, "%.0lf"));
        // Names count from 1 and arrays from 0: c = 2 declares InkSet.Color3 with ids 402 and 412.
        for (int c = 0; c < 8; ++c) {
            char name[64];
            std::snprintf(name, sizeof name, "InkSet.Color%d.InkPartNumber", c + 1);
            text(name, values.partNumber[c], 400 + c);
            std::snprintf(name, sizeof name, "InkSet.Color%d.InkWaveform", c + 1);
            text(name, values.waveform[c], 410 + c);
        }
        Load();
        machineweb::ResetHooks();
        machineweb::Hooks().statusText = [] { return std::string("Printing"); };
        machineweb::Hooks().printModeName = [](std::int32_t) { return std::string("600x600"); };
        machineweb::Hooks().machineStatus = [] { return 3; };
        // The comma expression counts the call and then returns true. The hook holds this, so it
        // must not outlive the fixture.
        machineweb::Hooks().enterLocalMode = [this] { return ++localModeCalls, true; };
        machineweb::Hooks().bufferFill = [] { return 0; };
        machineweb::Hooks().linesNeeded = [] { return 0; };
        machineweb::Hooks().linesReceived = [] { return 0; };
        // The record is cleared before it is published, otherwise the display would keep an
        // earlier job.
        JobRecord = PrintJobRecord{};
        printengine::PublishJobDisplay();
        app.LoadPrintJobs();
        app.LoadEventList();
        RegisterMachineWebDocuments();
    }

    void TearDown() override {
        // The pages go before the server stops, so that the other suites of this program meet their own routes.
        RemoveMachineWebDocuments();
        // Hooks set by a test may refer to its local variables, which are gone by now, so they are
        // dropped as soon as no page can call them.
        machineweb::ResetHooks();
        JobRecord = PrintJobRecord{};
        printengine::PublishJobDisplay();
        JobState = 0;
        JobFlags = 0;
        MachineModelCode = 0;
        MachineOptionsText.clear();
        for (auto& ink : ColumnInks) ink = ColumnInk{};
        for (auto& low : Plotter().Ink.InkTankLow) low = 0;
        {
            // The positions point into records, so both are cleared under one lock; a reader that
            // takes the mutex then finds no pointer to a removed record.
            std::lock_guard lock(InstalledHeadList.mutex);
            InstalledHeadList.records.clear();
            InstalledHeadList.count = 0;
            for (auto& column : InstalledHeadList.atPosition)
                for (auto& p : column) p = nullptr;
            InstalledHeadList.rows = 1;
        }
        // The saver thread stops before the parameters it may be writing go.
        ResetParmRegistry();
        parms.clear();
        BasicWebFixture<KvrApp>::TearDown();
    }

    // The print-job list: written as "printjobs5.dat" (and "jobs.bin" for the Python readers) and loaded.
    void plant(const std::vector<PrintJobRecord>& records) {
        qvtest::writeFile(dir / PrintJobList::kFile, bytesOf(records));
        qvtest::writeFile(dir / "jobs.bin", bytesOf(records));
        app.LoadPrintJobs();
    }
    // Writes the file without calling a loader, unlike the other two plant functions; the tests
    // rely on the page reading the log itself.
    void plantEvents(const std::vector<EventRecord>& events) { qvtest::writeFile(dir / EventList::kLogFile, bytesOf(events)); }
    void plantInkUsage(const std::vector<InkUsageRecord>& rows) {
        qvtest::writeFile(dir / InkTable::kUsageFile, bytesOf(rows));
        app.LoadInkUsage();
    }

    int localModeCalls = 0;
};

// For i = 3 the printed length is 36000, shown as 36.0 in the CSV, and the duration is 1800
// seconds, shown as 00:30:00. A null name becomes "Job 3", while an empty one stays empty.
inline PrintJobRecord jobRecord(int i, const char* name, std::int64_t start) {
    PrintJobRecord r{};
    const std::string text = name ? name : "Job " + std::to_string(i);
    std::strncpy(r.Name, text.c_str(), sizeof r.Name - 1);
    r.PrintMode = 0x3450;
    r.Direction = 1;
    r.Width = 1600 + i;
    r.RequestedLength = 10000 * (i + 1);
    r.PrintedLength = 9000 * (i + 1);
    r.StartTime = start;
    r.EndTime = r.StartTime + 1800;
    // Index 2 is the failed job. The error numbers are set in every record, so the status decides
    // whether they are shown.
    r.Status = static_cast<std::uint8_t>(i == 2 ? 4 : 1);
    r.Error[0] = 7;
    r.Error[1] = 8;
    r.Error[2] = 9;
    r.ColorCount = 2;
    return r;
}

// The code is narrowed to one byte, so 300 would become 44, and a long description is cut so that
// the zeroed last byte still ends it.
inline EventRecord eventRecord(std::int64_t time, int code, const char* description, int duration = 0, float meters = 0) {
    EventRecord e{};
    e.Time = static_cast<std::int32_t>(time);
    e.Code = static_cast<std::uint8_t>(code);
    std::strncpy(e.Description, description, sizeof e.Description - 1);
    e.Duration = duration;
    e.Meters = meters;
    return e;
}

}  // namespace webtest
