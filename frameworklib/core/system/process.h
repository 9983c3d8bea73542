#pragma once
// Child processes, network-adapter settings, shutdown and reboot, volumes and adapters.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

constexpr std::int32_t kRunProcessFailed = -1234567890;
// Exit code given for a waited program that did not end in time (it is killed and reaped).
constexpr std::int32_t kRunProcessTimedOut = -1234567891;

// Splits a command line into arguments: blanks separate, double quotes group, \" is a quote.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Starts the program of the command line without a shell. Cannot start: kRunProcessFailed; no wait: 0;
// wait: its exit code (128 plus the signal number when a signal ended it).
std::int32_t RunProcess(const std::string& commandLine, bool wait);

// The same over an argument vector, optionally in another folder and with a time limit.
std::int32_t RunProgram(const std::vector<std::string>& arguments, bool wait,
                        std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                        const std::string& folder = {});

// Adapter settings, shutdown and reboot go through this runner; they are always logged and carried out
// only when QV_ALLOW_SYSTEM_ACTIONS=1. Tests install their own runner to see the argument vectors.
using SystemActionRunner = std::function<std::int32_t(const std::vector<std::string>& arguments)>;
void SetSystemActionRunner(SystemActionRunner runner);

bool SetAdapterAddress(const std::string& adapter, const std::string& address, const std::string& mask,
                       const std::string& gateway);

enum ShutdownMode : std::uint32_t { EWX_SHUTDOWN = 0x1, EWX_REBOOT = 0x2, EWX_FORCE = 0x4 };
bool ShutdownSystem(std::uint32_t mode);
bool RequestReboot();
bool RequestShutdown();
// Sets the system clock to a UTC time (seconds since 1970 and milliseconds), as a system action; a refusal's
// code goes to error when given.
bool SetSystemClock(std::int64_t utcSeconds, int milliseconds, std::int32_t* error = nullptr);

// Writes the buffers of the file system holding path to disk.
bool FlushVolume(const std::string& path);

bool GetFileVersionText(const std::string& file, std::string& text);

// Bytes 2 to 5 of the hardware address of the first IPv4 adapter whose name matches (a trailing '*' makes
// name a prefix), byte 2 most significant; 0 when none matches.
std::uint32_t GetAdapterMac(const std::string& name, std::string* foundName = nullptr);

std::uint32_t ReadAddressAfterKey(const std::string& file, const std::string& key);

bool IsEmbeddedEdition();
// Tests pretend to run on an embedded edition; nullopt restores the real answer.
void SetEmbeddedEditionOverride(std::optional<bool> embedded);
