#pragma once
// What the shared unit builders (PLOTTER::AddWiper, AddPmuIss, AddCarriage, AddAfsIo, AddCarriageInkHeaters,
// AddDryerLink, DeleteUnits, UpdateRollDiameters, UpdateFoldThresholds; declared in plotter.h) name beside the
// machine object: the boards' addresses and the dryer link.
#include <cstdint>
#include <string>

class QVFshare;

namespace units {
// Unit numbers and names of the shared boards.
constexpr int kWiperUnit = 8, kPmuIssUnit = 9, kCarriageUnit = 10, kAfsIoUnit = 104;
constexpr int kInkHeaterUnits[2] = {83, 84};
constexpr int kDryerLinkUnit = 52;
constexpr int kDryerShareUnit = 2;
constexpr const char* kDryerLinkName = "QV-Link::Dryer";
constexpr const char* kDryerLinkAddress = "modbus:52";
// The dryer program's command lines: normal and in simulation (started from the program's folder).
constexpr const char* kDryerProgram = "../Calor-A/QV-CDryer64.exe -Release2 -ypos=600 -run_once";
constexpr const char* kDryerProgramSimulation =
    "../../Calor-A/QV-CDryer64.exe -Release2 -ypos=600 -run_once -debug_auto";
// Dryer kinds of the machine-type table that have a link.
constexpr std::uint8_t kDryerProgramKind = 6, kDryerModbusKind = 7;

// A shared board's address: "ixxat_can:<unit>" with direct CAN, else "pelor_vzb:1->can0:<node>".
std::string BoardAddress(bool directCan, int unit, int gatewayNode);
}  // namespace units

// The link to the dryer program on this computer (dryer kind 6).
QVFshare& DryerShareLink();
// The dryer kind the machine was built with (0 until AddDryerLink ran).
std::uint8_t BuiltDryerKind();

// The same names as the machine's start uses them.
namespace unit_builders {
constexpr const char* kInkHeater1Name = "Carriage Ink Heater (1:4)";
constexpr const char* kInkHeater2Name = "Carriage Ink Heater (5:8)";
constexpr int kInkHeater1Unit = units::kInkHeaterUnits[0];
constexpr int kInkHeater2Unit = units::kInkHeaterUnits[1];
constexpr const char* kDryerLinkName = units::kDryerLinkName;
constexpr int kDryerLinkUnit = units::kDryerLinkUnit;
constexpr const char* kDryerLinkAddress = units::kDryerLinkAddress;
}  // namespace unit_builders
