// Error rows and the motor-axis parameter table of the VZB stepper-axis boards.
#include <iterator>

#include "automation/qvfdrv.h"
#include "drivers/vzb_axis_board.h"

namespace {
constexpr std::int32_t kCoded = 0x20;  // the limit rows carry this flag

// Each code is the number the board reports in its error byte, registered as a detail of error
// 500. Several codes share a text, so only the number tells them apart: 11, 12, 17 and 18 all read
// "Position limit reached".
constexpr vzb::BoardError kErrors[] = {
    {1, "$u|<Limit switch reached>", kCoded},
    {2, "$u|<Limit switch reached>", kCoded},
    {5, "$u|<Emergency input>", 0},
    {6, "$u|<Operation timeout>", 0},
    {7, "$u|<Configuration missing>", 0},
    {8, "$u|<Invalid parameter>", 0},
    {9, "$u|<Communication not init>", 0},
    {10, "$u|<Encoder failure>", 0},
    {11, "$u|<Position limit reached>", kCoded},
    {12, "$u|<Position limit reached>", kCoded},
    {15, "$u|<Driver not ready>", 0},
    {17, "$u|<Position limit reached>", kCoded},
    {18, "$u|<Position limit reached>", kCoded},
    {21, "$u|<Home not executed>", 0},
    {22, "$u|<Axis out of position>", 0},
    {24, "$u|<Target not reached or encoder failure>", 0},
    {72, "$u|<Axis positioning error>", 0},
};

// One list serves both boards, so a change to a row reaches both and only sub 40 takes its name
// from the argument. Subs are listed by number and not by position: 26 has no row, so a sub must
// not be used as an index. The axis code writes subs 3, 7, 8, 17 and 18 by number. The row with
// the null name has to stay last, as it marks the end.
#define VZB_AXIS_ROWS(SUB40)                                                                                   \
    {0x2071, 1, "Motor Type"}, {0x2071, 2, "Encoder Check Time"}, {0x2071, 3, "Axis configuration (bitfield)"}, \
        {0x2071, 4, "Operation mode"}, {0x2071, 5, "Positioning Speed"}, {0x2071, 6, "Jog Speed"},              \
        {0x2071, 7, "Acceleration"}, {0x2071, 8, "Deceleration"}, {0x2071, 9, "Jog Direction"},                 \
        {0x2071, 10, "Brake Unlock Time"}, {0x2071, 11, "Positioning Error Window"},                           \
        {0x2071, 12, "Home Speed 1"}, {0x2071, 13, "Home Speed 2"}, {0x2071, 14, "Motor Pulse per Round"},      \
        {0x2071, 15, "Encoder Pulse per Round"}, {0x2071, 16, "Positioning Timeout"},                          \
        {0x2071, 17, "Min Software Limit"}, {0x2071, 18, "Max Software Limit"}, {0x2071, 19, "Pos Register 1"}, \
        {0x2071, 20, "Pos Register 2"}, {0x2071, 21, "Pos Register 3"}, {0x2071, 22, "Encoder Refresh Timer"}, \
        {0x2071, 23, "Encoder Check Min Steps"}, {0x2071, 24, "Minimum Speed"}, {0x2071, 25, "Alarm Enabled"},  \
        {0x2071, 27, "Full Step Speed"}, {0x2071, 28, "KVal Hold"}, {0x2071, 29, "KVal Run"},                   \
        {0x2071, 30, "KVal Acc"}, {0x2071, 31, "KVal Dec"}, {0x2071, 32, "Int Speed"},                          \
        {0x2071, 33, "Start Slope"}, {0x2071, 34, "Acc Final Slope"}, {0x2071, 35, "Dec Final Slope"},          \
        {0x2071, 36, "KTherm"}, {0x2071, 37, "Ocd Threshold"}, {0x2071, 38, "Stall Threshold"},                 \
        {0x2071, 39, "Step Mode"}, {0x2071, 40, SUB40}, {0x2071, 41, "Config"}, {0x2071, 42, "Monitor Selector"}, \
        {0, 0, nullptr}

constexpr SDO_DICT_ROW kWiperAxis[] = {VZB_AXIS_ROWS("Invert home switch")};
constexpr SDO_DICT_ROW kCarriageAxis[] = {VZB_AXIS_ROWS("Spare")};
#undef VZB_AXIS_ROWS
}  // namespace

int vzb::BoardErrorCount() { return static_cast<int>(std::size(kErrors)); }
// The index is not checked: it must run from 0 to BoardErrorCount() - 1, as in the loop that
// registers the errors.
vzb::BoardError vzb::BoardErrorAt(int i) { return kErrors[i]; }
// Only a pointer is returned, without a length, so a reader has to stop at the closing null row.
// Both tables are static and outlive their users.
const SDO_DICT_ROW* vzb::AxisParameters(bool carriage) { return carriage ? kCarriageAxis : kWiperAxis; }
