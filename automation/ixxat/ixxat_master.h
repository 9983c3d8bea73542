#pragma once
// The CANopen master on the IXXAT board: library start, board and interface, node set-up with heartbeat or
// guarding, the four receive callbacks, and the node class of the line.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "automation/acc_dev.h"

// Generation of the master library for a program path: "cop6" anywhere gives 6, a 64-bit program 5, else 4.
int XAT_SelectCopVersionFor(const std::string& programPath);
// The same for this program; 0 when its path cannot be read.
int XAT_SelectCopVersion();

bool XAT_StartIXXAT();
void XAT_StopIXXATNodes(bool keepNodes);
void XAT_CloseIXXAT();
// Releases the board if still open, unloads the master library and forgets it; the next start loads it again.
// The program keeps the library to its end; tests release it so that nothing of it outlives them.
// Called from one of the library's handlers, it releases only the board: the library stays loaded until a
// release from another thread, as unloading waits for the handler threads to end.
void XAT_ReleaseLibrary();
// Makes the field-bus manager create ACC_DEV_XAT nodes for "ixxat_can:" and run this line.
void XAT_Register();

// The pause after a failed board initialisation (1000 ms); tests pass their own.
void XAT_SetRetrySleep(std::function<void(std::uint32_t milliseconds)> sleep);
// The path the generation is chosen from; empty: the program's own.
void XAT_SetProgramPath(const std::string& path);
// The generation and board handle of the running line (0 when none).
int XAT_Generation();
std::uint16_t XAT_BoardHandle();

void XAT_OnRxPDO(std::uint16_t board);
void XAT_OnEmergency(std::uint16_t board);
void XAT_OnNodeEvent(std::uint16_t board);
void XAT_OnSyncCheck(std::uint16_t board);
void XAT_OnLibraryLog(const char* text, std::int32_t level);

class ACC_DEV_XAT : public ACC_DEV {
public:
    ACC_DEV_XAT() : ACC_DEV(accdev::KindIxxat) {}

    bool SendPdos() override;
    void StartNode() override;
    void EnterPreOperational() override;
    bool PrepareStop() override { return true; }
    bool Disconnect() override;
    bool SendSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, const void* data) override;
    std::uint32_t ReadSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, void* buffer,
                          bool report) override;
    bool RequestPDO(int number) override;
    int UpdateFirmware(const char* file) override;

    // A full receive ring is reported once, until the node connects again.
    std::atomic<bool> ringFullReported{false};
};
