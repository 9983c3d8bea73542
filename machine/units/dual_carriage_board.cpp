/*
 * Joins two carriage boards, wired as mirror images, into one board with a single set of points.
 * The constructor creates both, keeps pointers into their I/O images and fills two 65536-entry
 * lookup tables. Variables bind to this object's own buffers, and each Process cycle moves data
 * between those buffers and the board images. A board that could not be created leaves its
 * pointers null, and Process skips it.
 */
#include "machine/units/dual_carriage_board.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "automation/fieldbus.h"
#include "drivers/vzb183.h"
#include "machine/plotter.h"

// Group g moves to group 7-g while the two bits inside a group keep their order: 0x0002 (group 0,
// upper bit) becomes 0x8000.
std::uint16_t dualcarriage::MirrorInput(std::uint16_t w) {
    std::uint16_t r = 0;
    for (int g = 0; g < 8; ++g) r = static_cast<std::uint16_t>(r | ((w >> (2 * g)) & 3u) << (2 * (7 - g)));
    return r;
}

// The two bytes change places and the bits of each nibble are reversed. For 0x0012, n0 = 2 turns
// into 4 in bits 8-11 and n1 = 1 into 8 in bits 12-15, which gives 0x8400.
std::uint16_t dualcarriage::MirrorOutput(std::uint16_t w) {
    auto reversed = [](unsigned nibble) {
        return ((nibble & 1u) << 3) | ((nibble & 2u) << 1) | ((nibble & 4u) >> 1) | ((nibble & 8u) >> 3);
    };
    const unsigned n0 = w & 0xF, n1 = (w >> 4) & 0xF, n2 = (w >> 8) & 0xF, n3 = (w >> 12) & 0xF;
    return static_cast<std::uint16_t>(reversed(n0) << 8 | reversed(n1) << 12 | reversed(n2) | reversed(n3) << 4);
}

DualCarriageBoard::DualCarriageBoard(const char* unitName, int deviceNumber)
    : inputMirror_(new std::uint16_t[0x10000]), outputMirror_(new std::uint16_t[0x10000]) {
    SetName(unitName);
    deviceId = deviceNumber;
    PLOTTER& machine = Plotter();
    const bool simulatedTraps = FieldBus::DebugAuto();
    for (int i = 0; i < dualcarriage::kBoards; ++i) {
        char boardName[16], address[32];
        std::snprintf(boardName, sizeof boardName, "Carriage%d", i + 1);
        std::snprintf(address, sizeof address, "pelor_vzb:1->can%d:10", i);
        VZB183* board = VZB183::Create(boardName, dualcarriage::kDeviceNumbers[i], address);
        boards_[i] = board;
        if (!board) continue;
        machine.AddDevice(board);
        void* p = nullptr;
        // The comma makes the test look at p alone, whatever Get returns; p is nulled before each
        // query so that an earlier address is not taken for this one.
        if (board->Get("D.IN PDO Address", &p, 0), p) boardIn_[i] = static_cast<std::uint8_t*>(p);
        p = nullptr;
        if (board->Get("D.OUT PDO Address", &p, 0), p) boardOut_[i] = static_cast<std::uint8_t*>(p);
        p = nullptr;
        if (board->Get("ENV Status Address", &p, 0), p) boardEnv_[i] = static_cast<const std::uint16_t*>(p);
        if (simulatedTraps) {
            machine.VacuumTrap[i] = 1;
            machine.DegasserTrap[i] = 1;
        } else {
            board->BindAxisInput(0, "Aux In", &machine.VacuumTrap[i]);
            board->BindAxisInput(0, "Limit H", &machine.DegasserTrap[i]);
            board->SetIoPointName("Aux In", "Vacuum trap");
            board->SetIoPointName("Limit H", "Degasser trap");
        }
    }
    // The counter is wider than 16 bits because a 16-bit one would wrap to 0 and never reach the
    // end.
    for (std::uint32_t w = 0; w < 0x10000; ++w) {
        inputMirror_[w] = dualcarriage::MirrorInput(static_cast<std::uint16_t>(w));
        outputMirror_[w] = dualcarriage::MirrorOutput(static_cast<std::uint16_t>(w));
    }
}

// The boards are this unit's own: a rebuild after a restart makes new ones.
DualCarriageBoard::~DualCarriageBoard() {
    for (VZB183*& board : boards_) ReleaseRef(nullptr, &board);
}

int DualCarriageBoard::Set(const char* key, const char*, int value) {
    if (key && !strcasecmp(key, "EnableValvesOverride")) override_ = value != 0;
    return 1;
}

void DualCarriageBoard::BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) {
    if (module < 1 || module > dualcarriage::kBoards || point < 1 || point > 16 || !variable) return;
    // Points count from 1: point 11 is byte 1, bit 2.
    BindInputBit(variable, &inputs_[module - 1][(point - 1) / 8], (point - 1) % 8);
}

void DualCarriageBoard::BindDigitalOutput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 16 || !variable) return;
    BindOutputBit(&output_[(point - 1) / 8], variable, (point - 1) % 8);
}

void DualCarriageBoard::BindAnalogInput(int, int point, ImageVar<std::int16_t>* variable) {
    if (point < 1 || point > 2 || !variable) return;
    BindInput16(variable, &env_[point - 1]);
}

void DualCarriageBoard::Process() {
    if (boardIn_[0]) std::memcpy(inputs_[0], boardIn_[0], 2);
    if (boardIn_[1]) setWord(inputs_[1], inputMirror_[word(boardIn_[1])]);
    // Read once, so both boards follow the same valve state within a cycle.
    const std::uint16_t valves = word(output_);
    if (boardOut_[0]) setWord(boardOut_[0], valves);
    if (boardOut_[1]) setWord(boardOut_[1], outputMirror_[valves]);
    // The sum is formed in unsigned and cannot wrap at 16 bits: 60000 and 60001 give 60000. Unless
    // both boards supply values, env_ stays at its initial zeros.
    if (boardEnv_[0] && boardEnv_[1])
        for (int i = 0; i < 2; ++i)
            env_[i] = static_cast<std::uint16_t>((static_cast<unsigned>(boardEnv_[0][i]) + boardEnv_[1][i]) / 2);
}
