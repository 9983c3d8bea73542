// The motion diagnostics page, its status indicators and the two-motor height page, on the stepped machines of
// the models (their device models behind the program's own machine) and in simulation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/widget_flags.h"
#include "log_capture.h"
#include "machine/models/belt_machine.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "pages/advanced_zdiag_page.h"
#include "pages/diagnostics_page.h"
#include "pages/page_helpers.h"
#include "sim/devices/cia402_drive.h"
#include "sim/devices/flexi.h"
#include "stepped_machine.h"

namespace {

using pagetest::PageBench;
using Parameters = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The page's rows as declared: each group box "y caption col=n" (the "Inputs" column last), the listed control
// ids of the page (without the side bar's and the jog bar's), and the LEDs bound to status codes "id:code".
struct Inventory {
    Lines groups;
    std::string ids;
    std::string bindings;
};

// Reads the page in two ways: the group boxes from the table the page declared, and the ids from
// the widgets that exist on the panel. A missing page gives no groups and no bindings, so the test
// fails on a difference and not on a null pointer.
Inventory inventory(PageBench& bench) {
    Inventory inv;
    QVFpage* page = QVFpage::Find("Diagnostics");
    for (int i = 0; page && page->table && i < page->rowCount; ++i) {
        // A group box is a frame with id 0 and a caption; frames with an id or without text are
        // left out. The text joins the row's place, its caption and its LED colour bits, so "0.5
        // Feeding (Y) - Ready col=1" fixes all three.
        const PageControl& row = page->table[i];
        if ((row.flags & UI_KIND_MASK) == UI_FRAME && row.id == 0 && row.caption && row.caption[0])
            inv.groups.push_back(fmt::format("{:.1f} {} col={}", row.y, row.caption, row.flags & UI_LED_MASK));
    }
    // Ids below 1347 are dropped, and so are 1444, 1476 and 1478 to 1481. The ids keep the order
    // of Dump and are joined by single blanks, so a button added, lost or moved in that order
    // changes the string.
    for (const pagetest::WidgetState& w : bench.Dump())
        if (w.id >= 1347 && w.id != 1444 && w.id != 1476 && !(w.id >= 1478 && w.id <= 1481))
            inv.ids += (inv.ids.empty() ? "" : " ") + std::to_string(w.id);
    auto* diag = dynamic_cast<UI_PAGE_Diagnostics*>(page);
    for (int i = 0; diag && i < diag->Indicators().Count(); ++i)
        inv.bindings += fmt::format("{}{}:{}", i ? " " : "", diag->Indicators().Row(i).id, diag->Indicators().Row(i).code);
    return inv;
}

UI_PAGE_Diagnostics& page() { return *dynamic_cast<UI_PAGE_Diagnostics*>(QVFpage::Find("Diagnostics")); }

struct InventoryCase {
    const char* name;
    const char* model;
    bool stepped;
    Parameters parameters;
    Lines groups;
    std::string ids;
    std::string bindings;
};

class DiagnosticsInventory : public ::testing::TestWithParam<InventoryCase> {};

TEST_P(DiagnosticsInventory, RowsButtonsAndLedsFollowTheModelAndTheDrives) {
    const InventoryCase& c = GetParam();
    PageBench bench({.model = c.model, .level = 5, .stepped = c.stepped, .parameters = c.parameters});
    ASSERT_TRUE(bench.Show("Diagnostics"));
    bench.Tick();
    const Inventory inv = inventory(bench);
    EXPECT_EQ(inv.groups, c.groups);
    EXPECT_EQ(inv.ids, c.ids);
    EXPECT_EQ(inv.bindings, c.bindings);
    // A page can have the right rows and still have raised an error dialog on the way, so the
    // trace is checked too.
    EXPECT_EQ(bench.Trace().Lines("ErrorDialog"), Lines{});
}

// In the groups col=1 stands with Ready, col=2 with an error and col=0 with an offline unit or a
// row without a drive state. Rows are 1.2 apart from 0.5 on. The ids from 1484 up go to the inputs
// in turn, so one code can sit on different ids: code 61 is on 1489 for model 3 and on 1486 for
// model 8. Taking the carriage board from model 8 brings in 1360, drops 1364 and leaves the
// bindings as they were.
const InventoryCase kInventory[] = {
        {"model 0", "0", true, {},
         {"0.5 Feeding (Y) - Ready col=1",
          "1.7 Carriage (X) - Ready col=1",
          "2.9 Carriage Height (Z) - Ready col=1",
          "4.1 Wiper col=0",
          "5.3 Washer col=0",
          "6.5 Capping col=0",
          "7.7 Signals col=0",
          "0.5 Inputs col=0"},
         "1348 1349 1350 1351 1353 1354 1355 1356 1357 1358 1359 1361 1362 1371 1373 1401 1402 1403 1404 1406 1407 1413 1420 1423 1424 1434 1437 1438 1439 1451 1484 1485 1486 1487 1488 1489 1490 1491 1492 1493 1494 1495 1496 1497",
         "1354:25 1349:22 1350:24 1351:23 1362:15 1357:12 1358:14 1359:13 1413:40 1403:35 1402:36 1406:33 1407:34 1484:92 1485:86 1486:84 1487:93 1488:94 1489:61 1490:97 1491:62 1492:63 1493:184 1494:185 1495:186 1496:187 1497:188"},
        {"model 3", "3", true, {},
         {"0.5 Feeding (Y) - Ready col=1",
          "1.7 Carriage (X) - Ready col=1",
          "2.9 Carriage Height (Z) - Ready col=1",
          "4.1 Wiper col=0",
          "5.3 Washer col=0",
          "6.5 Capping col=0",
          "7.7 Signals col=0",
          "0.5 Inputs col=0"},
         "1348 1349 1350 1351 1353 1354 1355 1356 1357 1358 1359 1361 1362 1371 1373 1402 1403 1404 1405 1410 1411 1412 1417 1419 1420 1421 1423 1424 1434 1437 1438 1439 1451 1484 1485 1486 1487 1488 1489 1490 1491 1492 1493 1494 1495 1496 1497",
         "1354:25 1349:22 1350:24 1351:23 1362:15 1357:12 1358:14 1359:13 1412:39 1410:37 1411:38 1403:35 1402:36 1484:92 1485:86 1486:84 1487:93 1488:94 1489:61 1490:97 1491:62 1492:63 1493:184 1494:185 1495:186 1496:187 1497:188"},
        {"model 5", "5", true, {},
         {"0.5 Feeding (Y) - Ready col=1",
          "1.7 Carriage (X) - Ready col=1",
          "2.9 Carriage Height (Z) - Ready col=1",
          "4.1 Wiper col=0",
          "5.3 Washer col=0",
          "6.5 Capping col=0",
          "7.7 Signals col=0",
          "0.5 Inputs col=0"},
         "1348 1349 1350 1351 1353 1354 1355 1356 1357 1358 1359 1361 1362 1371 1373 1402 1403 1404 1405 1410 1411 1412 1417 1419 1420 1421 1423 1424 1434 1437 1438 1439 1451 1484 1485 1486 1487 1488 1489 1490 1491 1492 1493 1494 1495 1496 1497",
         "1354:25 1349:22 1350:24 1351:23 1362:15 1357:12 1358:14 1359:13 1412:39 1410:37 1411:38 1403:35 1402:36 1484:92 1485:86 1486:84 1487:93 1488:94 1489:61 1490:97 1491:62 1492:63 1493:184 1494:185 1495:186 1496:187 1497:188"},
        {"model 8", "8", true, {},
         {"0.5 Feeding (Y) - Ready col=1",
          "1.7 Carriage (X) - Ready col=1",
          "2.9 Carriage Height (Z) - Ready col=1",
          "4.1 Wiper col=0",
          "5.3 Capping col=0",
          "0.5 Inputs col=0"},
         "1348 1349 1353 1354 1355 1356 1357 1361 1362 1363 1364 1371 1373 1374 1402 1403 1404 1405 1412 1414 1415 1418 1419 1420 1451 1484 1485 1486 1487",
         "1374:69 1354:25 1349:22 1362:15 1363:18 1357:12 1412:39 1414:41 1415:42 1403:35 1402:36 1484:172 1485:171 1486:61 1487:63"},
        {"model 8 without carriage board", "8", true, {{"Devices.Enable.Carriage_VZB183", "0"}},
         {"0.5 Feeding (Y) - Ready col=1",
          "1.7 Carriage (X) - Ready col=1",
          "2.9 Carriage Height (Z) - Offline col=0",
          "4.1 Wiper col=0",
          "5.3 Capping col=0",
          "0.5 Inputs col=0"},
         "1348 1349 1353 1354 1355 1356 1357 1360 1361 1362 1363 1371 1373 1374 1402 1403 1404 1405 1412 1414 1415 1418 1419 1420 1451 1484 1485 1486 1487",
         "1374:69 1354:25 1349:22 1362:15 1363:18 1357:12 1412:39 1414:41 1415:42 1403:35 1402:36 1484:172 1485:171 1486:61 1487:63"},
        {"model 10 big roll", "10", true, {{"Options.BuiltinWinderUnwinder", "1"}, {"Devices.Enable.Feeder", "1"}},
         {"0.5 Feeding (Y) - Ready col=1",
          "1.7 Carriage (X) - Ready col=1",
          "2.9 Carriage Height (Z) - Ready col=1",
          "4.1 Wiper - Ready col=1",
          "5.3 Capping col=0",
          "6.5 Unwinder - Ready col=1",
          "7.7 Winder - Ready col=1",
          "8.9 Media feeder - Ready col=1",
          "0.5 Inputs col=0"},
         "1348 1349 1350 1351 1353 1354 1355 1356 1357 1361 1362 1363 1364 1371 1373 1374 1377 1378 1379 1382 1383 1384 1387 1388 1389 1402 1403 1404 1405 1408 1412 1414 1415 1416 1417 1419 1420 1451 1484 1485 1486 1487 1488 1489 1490 1491",
         "1374:69 1354:25 1349:22 1350:24 1351:23 1362:15 1363:18 1357:12 1416:32 1412:39 1414:41 1415:42 1403:35 1402:36 1484:174 1485:176 1486:173 1487:175 1488:177 1489:64 1490:65 1491:75"},
        {"model 10 front winder", "10", true, {{"Devices.Enable.FrontWinder", "1"}},
         {"0.5 Feeding (Y) - Ready col=1",
          "1.7 Carriage (X) - Ready col=1",
          "2.9 Carriage Height (Z) - Ready col=1",
          "4.1 Wiper - Ready col=1",
          "5.3 Capping col=0",
          "6.5 Unwinder - Ready col=1",
          "7.7 Winder - Ready col=1",
          "8.9 Front winder - Ready col=1",
          "0.5 Inputs col=0"},
         "1348 1349 1350 1351 1353 1354 1355 1356 1357 1361 1362 1363 1364 1371 1373 1374 1377 1378 1379 1382 1383 1384 1392 1393 1394 1402 1403 1404 1405 1408 1412 1414 1415 1416 1417 1419 1420 1451 1484 1485 1486 1487 1488",
         "1374:69 1354:25 1349:22 1350:24 1351:23 1362:15 1363:18 1357:12 1416:32 1412:39 1414:41 1415:42 1403:35 1402:36 1484:174 1485:173 1486:64 1487:65 1488:75"},
        {"model 12", "12", true, {},
         {"0.5 Feeding (Y) - Ready col=1",
          "1.7 Carriage (X) - Ready col=1",
          "2.9 Carriage Height (Z) - Ready col=1",
          "4.1 Wiper - Ready col=1",
          "5.3 Washer - Error: brushes thermal switch off col=2",
          "6.5 Capping col=0",
          "7.7 Pressure roll - Offline col=0",
          "8.9 Unwinder - Ready col=1",
          "0.5 Inputs col=0"},
         "1348 1349 1353 1354 1355 1356 1357 1362 1366 1367 1368 1369 1371 1373 1382 1383 1384 1395 1396 1399 1400 1402 1403 1404 1405 1408 1412 1414 1416 1417 1419 1420 1423 1424 1425 1427 1429 1430 1431 1432 1433 1434 1435 1436 1451 1484 1485 1486",
         "1354:25 1349:22 1362:15 1357:12 1416:32 1412:39 1414:41 1403:35 1402:36 1396:91 1399:95 1400:96 1484:92 1485:86 1486:84"},
        {"model 12 in simulation", "12", false, {},
         {"0.5 Feeding (Y) - Offline col=0",
          "1.7 Carriage (X) - Offline col=0",
          "2.9 Carriage Height (Z) - Offline col=0",
          "4.1 Wiper - Offline col=0",
          "5.3 Washer - Offline col=0",
          "6.5 Capping col=0",
          "7.7 Pressure roll - Offline col=0",
          "8.9 Unwinder - Offline col=0",
          "0.5 Inputs col=0"},
         "1348 1349 1353 1354 1355 1356 1357 1362 1366 1367 1368 1369 1371 1373 1382 1383 1384 1395 1396 1397 1399 1400 1402 1403 1404 1405 1408 1412 1414 1416 1417 1419 1420 1423 1424 1427 1428 1429 1430 1431 1432 1433 1434 1435 1436 1451 1484 1485 1486",
         "1354:25 1349:22 1362:15 1357:12 1416:32 1412:39 1414:41 1403:35 1402:36 1397:89 1396:91 1399:95 1400:96 1484:92 1485:86 1486:84"},
        {"model 13", "13", true, {},
         {"0.5 Feeding (Y) - Ready col=1",
          "1.7 Carriage (X) - Ready col=1",
          "2.9 Carriage Height (Z) - Ready col=1",
          "4.1 Wiper - Ready col=1",
          "5.3 Washer - Error: brushes thermal switch off col=2",
          "6.5 Capping col=0",
          "7.7 Pressure roll - Offline col=0",
          "8.9 Unwinder - Ready col=1",
          "0.5 Inputs col=0"},
         "1348 1349 1353 1354 1355 1356 1357 1361 1362 1371 1373 1382 1383 1384 1395 1396 1399 1400 1402 1403 1404 1405 1408 1412 1414 1416 1417 1419 1420 1423 1424 1425 1427 1434 1435 1436 1451 1484 1485 1486",
         "1354:25 1349:22 1362:15 1357:12 1416:32 1412:39 1414:41 1403:35 1402:36 1396:91 1399:95 1400:96 1484:92 1485:86 1486:84"},
};

INSTANTIATE_TEST_SUITE_P(Models, DiagnosticsInventory, ::testing::ValuesIn(kInventory), [](const auto& info) {
    std::string name = info.param.name;
    // GoogleTest accepts only letters, digits and underscores in a parameter's name, so other
    // characters are replaced: "model 10 big roll" becomes "model_10_big_roll". The names must
    // also be unique. The cast is needed because isalnum is undefined for a negative char.
    std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    return name;
});

// A drive that becomes ready rebuilds the page within one update: Reset goes, Enable, Home and Move To come, the
// row's LED turns green; the reverse as it falls out.
TEST(DiagnosticsPage, ADriveMadeReadyInItsModelRebuildsThePageWithinOneTick) {
    PageBench bench({.model = "12", .level = 5, .stepped = true});
    std::shared_ptr<qv::sim::DeviceModel> x = bench.Machine()->Device("Xaxis");
    // Object 0x6041 is the CiA 402 status word and 0x08 its fault bit. The bit is held on before
    // the page is first shown, so the page starts from a drive that is not ready.
    x->stickBits(0x6041, 0, 0x08, 0x08);
    bench.Tick();
    ASSERT_TRUE(bench.Show("Diagnostics"));
    // Gives the carriage's row followed by those of the ids 1352 to 1355 that exist. Widgets that
    // appear and vanish are therefore compared together with the caption and the colour: a row
    // ending in "col=0 1352" means that Reset is there and the other three are not.
    auto carriage = [&] {
        std::string row;
        for (const std::string& g : inventory(bench).groups)
            if (has(g, "Carriage (X)")) row = g;
        for (int id : {1352, 1353, 1354, 1355}) row += bench.Widget(id) ? fmt::format(" {}", id) : "";
        return row;
    };
    EXPECT_EQ(carriage(), "1.7 Carriage (X) - Not ready! col=0 1352");
    x->release(0x6041, 0);
    // A single tick has to be enough for the rebuild; further ticks here would hide a late one.
    bench.Tick();
    EXPECT_EQ(carriage(), "1.7 Carriage (X) - Ready col=1 1353 1354 1355");
    x->stickBits(0x6041, 0, 0x08, 0x08);
    bench.Tick();
    EXPECT_EQ(carriage(), "1.7 Carriage (X) - Not ready! col=0 1352");
}

// What the buttons send, in order, on the running machine.
TEST(DiagnosticsPage, OutputsOfTheResetEnableAndSignalButtons) {
    struct Step {
        int id;
        Lines outputs;
    };
    struct Case {
        const char* name;
        const char* model;
        std::vector<Step> steps;
    };
    // Where a button appears several times in a case, its steps depend on each other. Carriage
    // enable goes through three states: the first touch sets outputs 4 and 27, the second adds 28,
    // the third clears 27 and 28 but not 4, and the fourth begins again with 4 and 27.
    const std::vector<Case> cases = {
        {"carriage enable on the motion board: power, release, both off", "3",
         {{1353, {"CTRL_SetOutput(4, 1)", "CTRL_SetOutput(27, 1)"}},
          {1353, {"CTRL_SetOutput(28, 1)"}},
          {1353, {"CTRL_SetOutput(27, 0)", "CTRL_SetOutput(28, 0)"}},
          {1353, {"CTRL_SetOutput(4, 1)", "CTRL_SetOutput(27, 1)"}}}},
        {"feed enable on the motion board", "5",
         {{1373, {"CTRL_SetOutput(4, 1)", "CTRL_SetOutput(8, 1)"}},
          {1373, {"CTRL_SetOutput(9, 1)"}},
          {1373, {"CTRL_SetOutput(8, 0)", "CTRL_SetOutput(9, 0)"}}}},
        {"vacuum plate toggles 69", "10",
         {{1374, {"CTRL_SetOutput(69, 1)"}}, {1374, {"CTRL_SetOutput(69, 0)"}}}},
        {"capping unlock toggles 44", "0",
         {{1401, {"CTRL_SetOutput(44, 1)"}}, {1401, {"CTRL_SetOutput(44, 0)"}}}},
        {"capping water from its holder", "3",
         {{1405, {"CTRL_SetOutput(43, 2)"}}, {1405, {"CTRL_SetOutput(43, 0)"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bench for each case starts the toggles from off; within a case the bench stays,
        // because the steps build on each other.
        PageBench bench({.model = c.model, .level = 5, .stepped = true});
        ASSERT_TRUE(bench.Show("Diagnostics"));
        bench.Tick(4);
        for (const Step& s : c.steps) {
            bench.Trace().Clear();
            ASSERT_TRUE(bench.Touch(s.id)) << s.id;
            bench.Tick();
            EXPECT_EQ(bench.Trace().Lines("CTRL_SetOutput"), s.outputs) << s.id;
        }
    }
}

// The resets and the signals, in simulation: what each sends at once.
TEST(DiagnosticsPage, ResetsAndSignalsInSimulation) {
    PageBench bench({.model = "3", .level = 5});
    ASSERT_TRUE(bench.Show("Diagnostics"));
    const std::vector<std::pair<int, Lines>> cases = {
        {1372, {"CTRL_SetOutput(4, 1)", "CTRL_SetOutput(7, 1)"}},
        {1352, {"CTRL_SetOutput(4, 1)", "CTRL_SetOutput(26, 1)"}},
        {1360, {"CTRL_SetOutput(4, 1)", "CTRL_SetOutput(16, 1)"}},
        {1347, {"CTRL_SetOutput(4, 1)"}},
    };
    for (const auto& [id, outputs] : cases) {
        bench.Trace().Clear();
        // The handler is called directly and the trace read with no tick or wait between, so the
        // outputs must have been sent by the time it returns. 1372, 1352 and 1360 switch output 4
        // on before their own, and 1347 switches on 4 alone.
        EXPECT_TRUE(page().OnCommand(id, false));
        EXPECT_EQ(bench.Trace().Lines("CTRL_SetOutput"), outputs) << id;
    }
    // The beep sounds while held: 81 and 82 first, then 80 with the button's state.
    bench.Trace().Clear();
    ASSERT_TRUE(bench.Hold(1437, 300));
    EXPECT_EQ(bench.Trace().Lines("CTRL_SetOutput"),
              (Lines{"CTRL_SetOutput(81, 10000)", "CTRL_SetOutput(82, 0)", "CTRL_SetOutput(80, 1)"}));
    bench.Trace().Clear();
    ASSERT_TRUE(bench.Release(1437));
    EXPECT_EQ(bench.Trace().Lines("CTRL_SetOutput"),
              (Lines{"CTRL_SetOutput(81, 10000)", "CTRL_SetOutput(82, 0)", "CTRL_SetOutput(80, 0)"}));
    // The lamps follow their holders.
    for (const auto& [id, on, off] : {std::tuple{1438, "CTRL_SetOutput(76, 1)", "CTRL_SetOutput(76, 0)"},
                                      std::tuple{1439, "CTRL_SetOutput(77, 1)", "CTRL_SetOutput(77, 0)"}}) {
        bench.Trace().Clear();
        // The first touch must switch the lamp on and the second off. The trace is cleared once
        // for both, so their order is checked as well.
        bench.Touch(id);
        bench.Touch(id);
        EXPECT_EQ(bench.Trace().Lines("CTRL_SetOutput"), (Lines{on, off})) << id;
    }
}

// "Move To": the target of each choice, then the page rebuilt.
TEST(DiagnosticsPage, MoveToTargetsOfTheCarriage) {
    PageBench bench({.model = "12",
                     .level = 5,
                     .parameters = {{"Motion.Carriage.MaintenancePosition", "-5000"},
                                    {"Motion.Carriage.PrintingPosition", "1200"},
                                    {"Motion.Carriage.CappingPosition", "300"},
                                    {"Motion.Carriage.WipingPosition", "80000"},
                                    {"Motion.Carriage.EncoderResolution", "2540"},
                                    {"Motion.Carriage.JogSpeed", "50"},
                                    {"Motion.Carriage.MaxSpeedRange", "3001"},
                                    {"HeadsLayout.Color1Row1.Offset", "10"},
                                    {"HeadsLayout.Color3Row1.Offset", "55"}}});
    ASSERT_TRUE(bench.Show("Diagnostics"));
    // Wiper 3: 80000 - trunc(10 x 2540 / 25.4) + trunc(55 x 2540 / 25.4).
    const std::vector<std::pair<int, int>> cases = {{0, -5000}, {1, 1200}, {2, 300}, {3, 80000}, {5, 84500}};
    // For choice 5 the offsets come to 10 x 2540 / 25.4 = 1000 and 55 x 2540 / 25.4 = 5500, so the
    // target is 80000 - 1000 + 5500 = 84500. Choice 3 gives the wiping position itself. The 1500
    // in the expected command equals 50 percent of 3001 with the half dropped.
    for (const auto& [choice, target] : cases) {
        // The handler is not given the choice, so the parameter must hold it before the call.
        // WaitCommands has to come before the trace is read: the move is carried out by the
        // command thread, and output 28 is switched off after it.
        QVFparm::GetById(1355)->SetValue(choice, false);
        bench.Trace().Clear();
        ASSERT_TRUE(page().OnCommand(1355, false));
        ASSERT_TRUE(bench.WaitCommands());
        // The carriage's drive powered for the move and the power given back.
        EXPECT_EQ(bench.Trace().Lines("CTRL_"),
                  (Lines{"CTRL_SetOutput(28, 1)",
                         fmt::format("CTRL_ExecuteCommand(CMD_X_POSITION|CMD_WAIT, {}, 0, 1500)", target),
                         "CTRL_SetOutput(28, 0)"}))
            << choice;
        EXPECT_EQ(bench.Trace().Lines("ShowPage"), Lines{"ShowPage(null)"}) << choice;
    }
}

// The heads-down arrow needs access level 3 except on models 0 to 2.
TEST(DiagnosticsPage, HeadsDownArrowByModelAndLevel) {
    const std::vector<std::tuple<const char*, int, bool>> cases = {
        {"0", 2, true}, {"2", 0, true}, {"3", 2, false}, {"12", 2, false}, {"14", 2, false}, {"12", 3, true}};
    for (const auto& [model, level, shown] : cases) {
        PageBench bench({.model = model, .level = level});
        ASSERT_TRUE(bench.Show("Diagnostics"));
        // A hidden arrow is one that was not declared, so its widget is null and not merely
        // disabled. 183 is checked in each case to show that the page itself was built.
        EXPECT_EQ(bench.Widget(184) != nullptr, shown) << model << " level " << level;
        EXPECT_NE(bench.Widget(183), nullptr);
    }
}

// The X home resets the heads' encoder only after a home that completed.
TEST(DiagnosticsPage, HomeOfXResetsTheEncoderOnlyOnSuccess) {
    // The carriage height counts as clear of the wiper.
    PageBench bench({.model = "10", .level = 5, .stepped = true,
                     .parameters = {{"Motion.Carriage.WipingPositionZ", "-100000"},
                                    {"Motion.CarriageHeight.Offset", "-100000"}}});
    ASSERT_TRUE(bench.Show("Diagnostics"));
    bench.Tick(4);
    bench.Trace().Clear();
    ASSERT_TRUE(bench.Touch(1354));
    ASSERT_TRUE(bench.WaitCommands(60000));
    EXPECT_EQ(bench.Trace().Lines("ResetEncoder").size(), 1u) << ::testing::PrintToString(bench.Trace().Lines());
    // A drive that stalls never completes its home: no encoder reset.
    std::dynamic_pointer_cast<qv::sim::Cia402Drive>(bench.Machine()->Device("Xaxis"))->setStalled(true);
    bench.Trace().Clear();
    ASSERT_TRUE(bench.Touch(1354));
    // A stalled home does not complete and ends when it is given up, so this wait is twice the
    // first. It must still return true, which shows that the command thread is not left hanging.
    ASSERT_TRUE(bench.WaitCommands(120000));
    // The home command itself must be in the trace; without this line a home refused before it
    // began would also pass, as it resets nothing either.
    EXPECT_EQ(bench.Trace().Lines("CTRL_ExecuteCommand"), Lines{"CTRL_ExecuteCommand(CMD_X_HOME|CMD_WAIT, 1)"});
    EXPECT_EQ(bench.Trace().Lines("ResetEncoder"), Lines{});
}

// The X home's settle and the heads' encoder reset are one action: a restart's request for the machine back (the
// window's command thread holds it on loan) 200 ms into the settle cuts neither, and the encoder is reset from the
// position read after the whole settle (500 ms).
TEST(DiagnosticsPage, HomeOfXEndedInItsSettleResetsTheEncoderAfterTheWholeSettle) {
    PageBench bench({.model = "10", .level = 5, .stepped = true,
                     .parameters = {{"Motion.Carriage.WipingPositionZ", "-100000"},
                                    {"Motion.CarriageHeight.Offset", "-100000"}}});
    ASSERT_TRUE(bench.Show("Diagnostics"));
    bench.Tick(4);
    bench.Trace().Clear();
    // The record kept by the cycles' callback, with times in microseconds of the stepper's clock
    // and -1 for not yet. homing says the axis was seen under way, homedUs is the first cycle that
    // found it done again, atUs the moment of the request, resetUs the first cycle that found the
    // encoder reset and lastUs the last one before that. token is what MachineLiftCut needs to
    // withdraw the request.
    struct Request {
        bool homing = false;
        std::int64_t homedUs = -1, atUs = -1, resetUs = -1, lastUs = -1;
        std::uint64_t token = 0;
    };
    auto request = std::make_shared<Request>();  // the cycles' callback outlives this test's locals
    // Runs in the machine's cycles and works in stages: wait for the home command, see the axis
    // start and finish, ask for the machine 700 ms later, then watch for the encoder's reset.
    // request is captured by value, so the shared record lives as long as the callback.
    bench.Machine()->Stepper().add([request, &trace = bench.Trace()](std::int64_t now) {
        // Leaves at once when the reset has been seen, and also while the home command is not yet
        // in the trace. Once homing is set, the trace is no longer searched for the command.
        if (request->resetUs >= 0 || (request->atUs < 0 && !request->homing && trace.Lines("CTRL_ExecuteCommand").empty()))
            return;
        if (request->atUs >= 0) {
            if (!trace.Lines("ResetEncoder").empty()) request->resetUs = now;
            else request->lastUs = now;
            return;
        }
        const MachineRead machine;
        if (!machine) return;
        // done may still be set from before the home, so it counts only after a cycle has found it
        // clear. Without homing the old value would be taken for the end of the home and the
        // request would come too early.
        const bool done = machine->XAxisUnit->axes[machine->XAxisIndex].done.IsSet();
        if (!done) request->homing = true;
        if (request->homing && done && request->homedUs < 0) request->homedUs = now;
        // The home's own settle after the command (500 ms), then 200 ms of the page's settle.
        if (request->homedUs >= 0 && now >= request->homedUs + 700'000) {
            // Once atUs is set, later cycles take the branch above and only watch for the reset,
            // so the request is made once.
            request->token = MachineCutHolds();
            request->atUs = now;
        }
    });
    ASSERT_TRUE(bench.Touch(1354));
    ASSERT_TRUE(bench.WaitCommands(60000));
    // Withdrawn before the assertions, since a failed ASSERT leaves the test and would keep the
    // request standing.
    MachineLiftCut(request->token);
    ASSERT_GE(request->atUs, 0) << "no request came";
    ASSERT_EQ(bench.Trace().Lines("ResetEncoder").size(), 1u) << ::testing::PrintToString(bench.Trace().Lines());
    // Not seen by a later cycle: it came after the last cycle before it (or the request's, when none ran between).
    const std::int64_t resetUs =
        request->resetUs >= 0 ? request->resetUs : std::max(request->atUs, request->lastUs);
    // The request comes 200 ms into a settle of 500 ms, so about 300 ms are left. The bound of 250
    // ms leaves 50 ms for the spacing of the cycles; a settle cut short would give a difference
    // near zero.
    EXPECT_GE(resetUs - request->atUs, 250'000) << "the encoder reset after a settle cut short";
}

// The wiper speed check on the injected monotonic clock: start to end against 1750 ms.
TEST(DiagnosticsPage, WiperSpeedCheckOnTheInjectedClock) {
    // The ratio shown is the elapsed time over 1750 ms, to three decimals: 1574 / 1750 = 0.8994
    // gives 0.899 and 1926 / 1750 = 1.1006 gives 1.101. The four cases stand on both sides of the
    // limits: red below 0.900, green from 0.900 to 1.100 with both ends, blue above. Longer times
    // thus give a larger number.
    struct Case {
        std::int64_t elapsedMs;
        const char* text;
        std::uint32_t colour;
    };
    const Case cases[] = {{1574, "Speed: 0.899", UI_RED}, {1575, "Speed: 0.900", UI_GREEN},
                          {1925, "Speed: 1.100", UI_GREEN}, {1926, "Speed: 1.101", UI_BLUE}};
    PageBench bench({.model = "3", .level = 5});
    ASSERT_TRUE(bench.Show("Diagnostics"));
    for (const Case& c : cases) {
        std::mutex mutex;
        // The first reading is the start and the second the end. The last value stays in the
        // queue, so a further reading repeats it and does not empty the queue. The lock is there
        // because the command thread reads the clock.
        std::deque<std::int64_t> readings = {1000, 1000 + c.elapsedMs};
        UI_PAGE_Diagnostics::SetWiperClock([&] {
            std::lock_guard lock(mutex);
            const std::int64_t t = readings.front();
            if (readings.size() > 1) readings.pop_front();
            return t;
        });
        bench.Trace().Clear();
        ASSERT_TRUE(bench.Touch(1421));
        ASSERT_TRUE(bench.WaitCommands());
        // The clock refers to this round's mutex and readings, so it is taken out before they go,
        // and after WaitCommands has seen the command thread finish with them.
        UI_PAGE_Diagnostics::SetWiperClock(nullptr);
        EXPECT_EQ(bench.Trace().Lines("CTRL_"),
                  (Lines{"CTRL_ExecuteCommand(CMD_WIPER_MOVETO|CMD_WAIT, 1)", "CTRL_ExecuteCommand(CMD_WIPER_MOVETO|CMD_WAIT, 2)",
                         "CTRL_ExecuteCommand(CMD_WIPER_MOVETO|CMD_WAIT, 0)"}));
        QVFwidget* button = bench.Widget(1421);
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(has(bench.Dump(1421), std::string("'") + c.text + "'")) << bench.Dump(1421);
        EXPECT_EQ(button->on, 1);
        EXPECT_EQ(button->flags & UI_LED_MASK, c.colour) << c.elapsedMs;
    }
}

// A wiper speed check whose move to the end was not carried out (a restart's request for the machine back as the
// move to the start ends: the window's command thread gives no further move) shows no ratio: the button keeps its
// text and its colour, and the log says why.
TEST(DiagnosticsPage, WiperSpeedCheckShowsNoRatioFromAMoveNotCarriedOut) {
    // Model 3's wiper on the stepped machine; the carriage height counts as clear of the wiper.
    PageBench bench({.model = "3", .level = 5, .stepped = true,
                     .parameters = {{"Motion.Carriage.WipingPositionZ", "-100000"},
                                    {"Motion.CarriageHeight.Offset", "-100000"}}});
    ASSERT_TRUE(bench.Show("Diagnostics"));
    bench.Tick(4);
    ASSERT_NE(bench.Widget(1421), nullptr);
    const std::string before = bench.Dump(1421);
    // 0 means that no request was made yet. The clock's first reading makes it, and an assertion
    // after the check makes sure that it came; otherwise the unchanged button would prove nothing.
    std::uint64_t request = 0;
    // 1000 to 2750 is 1750 ms, a ratio of exactly 1. A page that overlooked the missing move would
    // show "Speed: 1.000" in green, which the checks below would catch.
    std::deque<std::int64_t> readings = {1000, 2750};
    UI_PAGE_Diagnostics::SetWiperClock([&] {
        // Read on the command thread right after the move to the start.
        if (request == 0) request = MachineCutHolds();
        const std::int64_t t = readings.front();
        if (readings.size() > 1) readings.pop_front();
        return t;
    });
    bench.Trace().Clear();
    const qvtest::LogRingCapture log;
    ASSERT_TRUE(bench.Touch(1421));
    ASSERT_TRUE(bench.WaitCommands(60000));
    UI_PAGE_Diagnostics::SetWiperClock(nullptr);
    MachineLiftCut(request);
    ASSERT_NE(request, 0u);
    EXPECT_EQ(bench.Trace().Lines("CTRL_"), (Lines{"CTRL_ExecuteCommand(CMD_WIPER_MOVETO|CMD_WAIT, 1)"}));
    EXPECT_FALSE(has(bench.Dump(1421), "Speed:")) << bench.Dump(1421);
    EXPECT_EQ(bench.Dump(1421), before);
    EXPECT_TRUE(log.Holds("Diagnostics: wiper speed not measured, a move of the wiper was not carried out"));
}

// The Exit button ends the panel's loop with result 4 (the program's exit), after its hold.
TEST(DiagnosticsPage, ExitEndsThePanelLoop) {
    PageBench bench({.model = "12", .level = 5});
    ASSERT_TRUE(bench.Show("Diagnostics"));
    ASSERT_TRUE(bench.Touch(UI_PAGE_Diagnostics::kExitId));
    EXPECT_FALSE(IsModalLoopEnding(bench.Panel().m_hWnd)) << "a touch alone does not exit";
    // The touch above shows that a short press does nothing; 3100 ms is long enough for the
    // button's hold. The loop's end is read after the release.
    ASSERT_TRUE(bench.Hold(UI_PAGE_Diagnostics::kExitId, 3100));
    bench.Release(UI_PAGE_Diagnostics::kExitId);
    EXPECT_TRUE(IsModalLoopEnding(bench.Panel().m_hWnd));
}

// Ids posted to the panel from other threads reach its dispatcher on the UI thread, never the page's machine
// handlers on the poster's thread; ids of no control and out of range are ignored and the page stays.
TEST(DiagnosticsPage, IdsPostedFromOtherThreads) {
    PageBench bench({.model = "3", .level = 5});
    ASSERT_TRUE(bench.Show("Diagnostics"));
    bench.Trace().Clear();
    std::thread poster([&] {
        for (std::int64_t id : {1438LL, 1421LL, 1451LL, 99999LL, -7LL, 1421000LL}) bench.App().PostPanelCommand(id, 0);
        bench.App().PostPanelCommand(-1, 70000);  // a refresh of a control that cannot exist
    });
    // Once the poster has been joined all seven posts have been made, and Pump then handles them.
    // The expected list has six lines: the refresh posted as -1 does not arrive as a command.
    poster.join();
    bench.Pump();
    bench.Tick();
    EXPECT_EQ(bench.Trace().Lines("OnCommand"),
              (Lines{"OnCommand(1438, 0)", "OnCommand(1421, 0)", "OnCommand(1451, 0)", "OnCommand(99999, 0)",
                     "OnCommand(-7, 0)", "OnCommand(1421000, 0)"}));
    // 1421 is the wiper speed check, which moves the wiper when touched on the page. Here the
    // trace must stay free of machine commands, as a posted id goes to the panel's dispatcher and
    // not to the page's handler.
    EXPECT_EQ(bench.Trace().Lines("CTRL_"), Lines{});
    EXPECT_FALSE(IsModalLoopEnding(bench.Panel().m_hWnd));
    EXPECT_TRUE(bench.WaitCommands());
    EXPECT_EQ(bench.Panel().CurrentPage(), QVFpage::Find("Diagnostics"));
}

// Absent units: "Offline" rows without ready buttons, and handlers that reach for a unit do nothing.
TEST(DiagnosticsPage, AbsentUnitsShowOfflineAndTheirHandlersDoNothing) {
    PageBench bench({.model = "8", .level = 5, .stepped = true, .parameters = {{"Devices.Enable.Carriage_VZB183", "0"}}});
    ASSERT_TRUE(bench.Show("Diagnostics"));
    EXPECT_TRUE(has(inventory(bench).groups[2], "Carriage Height (Z) - Offline"));
    for (int id : {1364, 1369}) EXPECT_EQ(bench.Widget(id), nullptr) << id;
    bench.Trace().Clear();
    // The handlers are called directly, because a button that is not declared cannot be touched.
    // Each must still report the id as handled. 1395 and 1397 get true as the second argument, the
    // others false.
    for (int id : {1370, 1386, 1387, 1388, 1389, 1391, 1392, 1393, 1394, 1395, 1397, 1398, 1428})
        EXPECT_TRUE(page().OnCommand(id, id == 1395 || id == 1397)) << id;
    // Waits first, so that something queued by a handler would be in the trace before it is
    // searched.
    EXPECT_TRUE(bench.WaitCommands());
    EXPECT_EQ(bench.Trace().Lines("Set("), Lines{});
    EXPECT_EQ(bench.Trace().Lines("Jog("), Lines{});
    EXPECT_EQ(bench.Trace().Lines("ResetFault("), Lines{});
}

// The moving roll's move waits at most 60 s for a roll that never arrives, then logs and ends.
TEST(DiagnosticsPage, PressureRollMoveEndsAfterItsLimit) {
    // A drive with a name and nothing behind it. Its first axis is marked ready, so the page takes
    // it as usable, but no motion ever completes and the wait for arrival runs into the limit.
    class StuckRoll : public QVFdrv {
    public:
        StuckRoll() { SetName("Roll Motor"); }
    };
    PageBench bench({.model = "12", .level = 5, .stepped = true});
    StuckRoll roll;
    roll.axes[0].ready = 1;
    Plotter().MovingRollUnit = &roll;
    qvtest::LogRingCapture log;
    ASSERT_TRUE(bench.Show("Diagnostics"));
    for (int id : {1395, 1397}) {
        EXPECT_TRUE(page().OnCommand(id, true));
        bool logged = false;
        for (const std::string& line : log.Texts()) logged = logged || has(line, "not done within 60000 ms");
        EXPECT_TRUE(logged) << id;
    }
    // The roll lives on the stack and goes before the bench does, so the machine must not keep the
    // pointer to it.
    Plotter().MovingRollUnit = nullptr;
}

// The input column: rows by model and options, places, and the value texts.
TEST(DiagnosticsIndicators, ColumnRowsAndPlaces) {
    {
        PageBench bench({.model = "8", .level = 5, .stepped = true});
        ASSERT_TRUE(bench.Show("Diagnostics"));
        // Right-aligned at 35 pixels from the screen's right edge: the lamp's right edge at 765 + 17.
        auto at = [&](int id) {
            // Gives the right edge, x + w, because that is the edge the rows are aligned on. An id
            // without a widget gives an empty string, which fails the comparison.
            for (const auto& w : bench.Dump())
                if (w.id == id) return fmt::format("{} '{}' right={} y={}", w.id, w.text, w.x + w.w, w.y);
            return std::string();
        };
        EXPECT_EQ(at(1484), "1484 'Unwinder up limit' right=782 y=30");
        EXPECT_EQ(at(1485), "1485 'Winder up limit' right=782 y=47");
        EXPECT_EQ(at(1486), "1486 'Covers' right=782 y=64");
    }
}

TEST(DiagnosticsIndicators, Model10StandardRollsHoldsRows3_5_25_26_27) {
    PageBench bench({.model = "10", .level = 5, .stepped = true});
    ASSERT_TRUE(bench.Show("Diagnostics"));
    const DiagIndicators& leds = page().Indicators();
    std::vector<int> rows;
    // InputExists counts from 0 while the rows are named from 1, hence n + 1.
    for (int n = 0; n < DiagIndicators::kInputCount; ++n)
        if (DiagIndicators::InputExists(n)) rows.push_back(n + 1);
    EXPECT_EQ(rows, (std::vector<int>{3, 5, 25, 26, 27}));
    // Remembered gives the widget that shows a status code. The five rows take 1484 to 1488 in
    // turn, so 1489 must not exist.
    EXPECT_EQ(leds.Remembered(174), 1484);
    EXPECT_EQ(leds.Remembered(173), 1485);
    EXPECT_EQ(bench.Widget(1489), nullptr);
}

TEST(DiagnosticsIndicators, DiameterAndSensorTexts) {
    PageBench bench({.model = "12", .level = 5, .parameters = {{"Options.ExternalUnwinderType", "2"},
                                                              {"Options.ExternalWinderType", "2"}}});
    ASSERT_TRUE(bench.Show("Diagnostics"));
    const DiagIndicators& leds = page().Indicators();
    PLOTTER& m = Plotter();
    // Tenths of a millimetre and of a percent.
    for (AnalogInput* in : {&m.ExtUnwinderRoll.Diameter, &m.ExtWinderRoll.Sensor}) in->SetScale(0, 0, 1000, 100);
    struct Case {
        std::uint16_t diameter, sensor;  // raw
        const char* diameterText;
        int on;
        const char* sensorText;
    };
    // The scale maps raw 1000 to 100, so raw 499 is 49.9 and 500 is 50.0; the lamp is on for the
    // first and off for the second. The sensor is shown without decimals: 125 is 12.5 and rounds
    // up to 13, 124 is 12.4 and gives 12.
    const Case cases[] = {{499, 125, "Unwinder diameter [49.9]", 1, "Winder sensor [13%]"},
                          {500, 124, "Unwinder diameter [50.0]", 0, "Winder sensor [12%]"}};
    for (const Case& c : cases) {
        *m.ExtUnwinderRoll.Diameter.RawPtr() = c.diameter;
        *m.ExtWinderRoll.Sensor.RawPtr() = c.sensor;
        bench.Tick();
        QVFwidget* diameter = bench.Widget(leds.Remembered(179));
        ASSERT_NE(diameter, nullptr);
        EXPECT_TRUE(has(bench.Dump(leds.Remembered(179)), c.diameterText)) << bench.Dump(leds.Remembered(179));
        EXPECT_EQ(diameter->on, c.on) << c.diameter;
        if (c.on) {
            EXPECT_EQ(diameter->flags & UI_LED_MASK, UI_RED);
        }
        EXPECT_TRUE(has(bench.Dump(leds.Remembered(180)), c.sensorText)) << bench.Dump(leds.Remembered(180));
    }
}

TEST(DiagnosticsIndicators, AnExternalUnwinderRemovedLeavesItsOldIdsAlone) {
    PageBench bench({.model = "12", .level = 5, .parameters = {{"Options.ExternalUnwinderType", "2"}}});
    ASSERT_TRUE(bench.Show("Diagnostics"));
    const DiagIndicators& leds = page().Indicators();
    // Taken while the unwinder is still there, since both codes give 0 once it has gone. The
    // assertions below make sure that there were rows to remove.
    const int sensorId = leds.Remembered(178), diameterId = leds.Remembered(179);
    ASSERT_NE(sensorId, 0);
    ASSERT_NE(diameterId, 0);
    QVFparm::Find("Options.ExternalUnwinderType")->SetValue(0, false);
    ASSERT_TRUE(bench.Show("Diagnostics"));
    bench.Tick(2);
    EXPECT_EQ(leds.Remembered(178), 0);
    EXPECT_EQ(leds.Remembered(179), 0);
    // The old ids may since have gone to other rows or to none, so the test does not ask for their
    // widgets to be missing, only that they no longer carry the unwinder's texts.
    for (int id : {sensorId, diameterId}) {
        const std::string line = bench.Dump(id);
        EXPECT_FALSE(has(line, "Unwinder sensor [") || has(line, "Unwinder diameter [")) << line;
    }
}

TEST(DiagnosticsIndicators, TheTableRefusesA64thBinding) {
    DiagIndicators leds;
    leds.Begin();
    qvtest::LogRingCapture log;
    // The table holds 63 bindings: ids 2000 to 2062 with codes 1 to 63 fit, and the next is
    // refused.
    for (int i = 0; i < 63; ++i) EXPECT_TRUE(leds.Bind(2000 + i, i + 1));
    EXPECT_FALSE(leds.Bind(2063, 64));
    EXPECT_EQ(leds.Count(), 63);
    // The refusal must leave the table as it was: the count stays at 63 and the entry after the
    // last has id 0.
    EXPECT_EQ(leds.Row(63).id, 0);
    bool logged = false;
    for (const std::string& line : log.Texts()) logged = logged || has(line, "not bound");
    EXPECT_TRUE(logged);
}

// The two-motor height page on the dual Z unit.
TEST(AdvancedZdiag, EveryButtonSendsItsCommandToTheHeightUnit) {
    PageBench bench({.model = "12", .level = 5, .stepped = true});
    ASSERT_TRUE(bench.Show("Diagnostics"));
    bench.Tick(8);  // past the start's own page refreshes
    ASSERT_TRUE(bench.Touch(1369));
    ASSERT_TRUE(bench.Show(nullptr));
    ASSERT_EQ(std::string(bench.Panel().CurrentPage()->Name()), "AdvancedZdiag");
    struct Case {
        int id, row, place;
        const char* command;
    };
    // The id follows from the place: 1721 + 10 x row + place. For example 1753 is row 3, place 2,
    // and 1742 is row 2, place 1. Locate must undo this, and Button must give the command listed
    // for the place.
    const Case cases[] = {
        {1721, 0, 0, "HomePosition"},  {1722, 0, 1, "Initialize"},    {1723, 0, 2, "HomeFromE1"},
        {1724, 0, 3, "HomeFromE2"},    {1731, 1, 0, "M1_Home"},       {1732, 1, 1, "M1_HomeFromE2"},
        {1733, 1, 2, "M1_MoveToM2"},   {1741, 2, 0, "E1_Zero"},       {1742, 2, 1, "E1_CopyFromE2"},
        {1751, 3, 0, "M2_Home"},       {1752, 3, 1, "M2_HomeFromE1"}, {1753, 3, 2, "M2_MoveToM1"},
        {1761, 4, 0, "E2_Zero"},       {1762, 4, 1, "E2_CopyFromE1"},
    };
    for (const Case& c : cases) {
        int row = -1, place = -1;
        ASSERT_TRUE(UI_PAGE_AdvancedZdiag::Locate(c.id, row, place)) << c.id;
        EXPECT_EQ(row, c.row);
        EXPECT_EQ(place, c.place);
        EXPECT_STREQ(UI_PAGE_AdvancedZdiag::Button(row, place).command, c.command);
        ASSERT_NE(bench.Widget(c.id), nullptr) << c.id;
        bench.Trace().Clear();
        // The widget's own flag tells whether the button needs a hold, so the table above does not
        // repeat it. Such a button is first touched briefly, which must send nothing, and then
        // held for 3100 ms. The trace is not cleared between the two, as it has just been found
        // empty.
        const bool hold = (bench.Widget(c.id)->flags & UI_HOLD_ON) != 0;
        if (hold) {
            bench.Touch(c.id);
            EXPECT_TRUE(bench.WaitCommands(60000));
            EXPECT_EQ(bench.Trace().Lines("Set("), Lines{}) << c.id << " acts only after its hold";
            bench.Hold(c.id, 3100);
            bench.Release(c.id);
        } else {
            bench.Touch(c.id);
        }
        EXPECT_TRUE(bench.WaitCommands(60000));
        EXPECT_EQ(bench.Trace().Lines("Set("), Lines{fmt::format("Set(Z Axis, {}, , 0)", c.command)}) << c.id;
    }
}

TEST(AdvancedZdiag, OtherIdsAreSwallowedWithoutAction) {
    PageBench bench({.model = "12", .level = 5, .stepped = true});
    ASSERT_TRUE(bench.Show("AdvancedZdiag"));
    QVFpage* zdiag = QVFpage::Find("AdvancedZdiag");
    bench.Trace().Clear();
    // Besides ids far away the list holds the gaps next to real buttons: 1725 follows 1724, the
    // last of row 0, 1743 follows 1742 and 1763 follows 1762. The page must report them as handled
    // with either flag, start nothing in the background and set nothing.
    for (int id : {0, 5, 1346, 1718, 1719, 1720, 1725, 1726, 1729, 1730, 1743, 1745, 1763, 1769, 1770, 1800, 99999, -40}) {
        EXPECT_TRUE(zdiag->OnUnhandledCommand(id, false)) << id;
        EXPECT_EQ(bench.Panel().AsyncCommandId(), 0) << id;
        EXPECT_TRUE(zdiag->OnUnhandledCommand(id, true)) << id;
    }
    EXPECT_EQ(bench.Trace().Lines("Set("), Lines{});
}

TEST(AdvancedZdiag, ArrowsFollowTheServiceButtonAndAStatusChangeRebuilds) {
    PageBench bench({.model = "12", .level = 5, .stepped = true});
    ASSERT_TRUE(bench.Show("AdvancedZdiag"));
    bench.Tick(8);
    for (int id : {1734, 1735, 1754, 1755}) EXPECT_TRUE(has(bench.Dump(id), "en=0")) << bench.Dump(id);
    auto safety = std::dynamic_pointer_cast<qv::sim::FlexiModel>(bench.Machine()->Device("SafetyPLC"));
    ASSERT_NE(safety, nullptr);
    // Input 40 of the safety model is the service button. The tick carries it into the machine,
    // and ServiceButton is asserted before the arrows are looked at, so a failure there points at
    // the input and not at the page.
    safety->setInput(40, true);
    bench.Tick();
    ASSERT_EQ(BeltMachine().ServiceButton, 1);
    for (int id : {1734, 1735, 1754, 1755}) EXPECT_TRUE(has(bench.Dump(id), "en=1")) << bench.Dump(id);
    bench.Trace().Clear();
    // One press gives two jogs: the third value is 1 on the press and 0 on the release. The lines
    // are compared by their beginning, so the values after it are left open.
    bench.Hold(1754, 200);
    bench.Release(1754);
    const Lines jogs = bench.Trace().Lines("Jog(");
    ASSERT_EQ(jogs.size(), 2u) << ::testing::PrintToString(bench.Trace().Lines());
    EXPECT_TRUE(jogs[0].starts_with("Jog(Z Axis, 2, 1, 1,")) << jogs[0];
    EXPECT_TRUE(jogs[1].starts_with("Jog(Z Axis, 2, 0, 1,")) << jogs[1];
    // Motor 1 falls out: the page is declared again without its buttons.
    ASSERT_NE(bench.Widget(1731), nullptr);
    // 0x08 is again the fault bit of the status word, held on in the first motor's drive. Two
    // ticks are given for the page to drop 1731, a button of that motor.
    bench.Machine()->Device("Z1 Motor")->stickBits(0x6041, 0, 0x08, 0x08);
    bench.Tick(2);
    EXPECT_EQ(bench.Widget(1731), nullptr);
    EXPECT_NE(bench.Widget(1741), nullptr) << "encoder rows keep their buttons";
    safety->setInput(40, false);
    // Back to the motion diagnostics.
    bench.Touch(UI_PAGE_AdvancedZdiag::kBackId);
    EXPECT_EQ(std::string(bench.Panel().CurrentPage()->Name()), "Diagnostics");
}

// One golden picture per page family.
TEST(DiagnosticsGolden, Pages) {
    const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
        {"3", "Diagnostics", "diagnostics_model3"}, {"12", "Diagnostics", "diagnostics_model12"},
        {"12", "AdvancedZdiag", "advanced_zdiag"}};
    // Each picture has a new bench in simulation, so it does not depend on the page shown before.
    // The model is part of the case because the two Diagnostics pictures differ by it.
    for (const auto& [model, name, golden] : cases) {
        PageBench bench({.model = model, .level = 5});
        ASSERT_TRUE(bench.Show(name));
        bench.Tick();
        const pagetest::GoldenResult r = bench.MatchesGolden(golden);
        EXPECT_TRUE(r.ok) << r.message;
    }
}

}  // namespace
