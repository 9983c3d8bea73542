#pragma once
// The machine's RIP-side ports: start and stop, and the socket helpers the port threads share.
#include <cstdint>

class RandomGenerator;

constexpr int kControlPort = 9102;
constexpr int kStatusPort = 9101;
constexpr int kDataPort = 9100;
constexpr int kDiscoveryPort = 9101;
constexpr std::uint16_t kHttpPort = 80;
constexpr int kNoSocket = -1;
constexpr std::int32_t kErrorDataPort = 243, kErrorStatusPort = 244, kErrorControlPort = 245;

// Applies the network settings and opens the ports; on running ports it stops them first.
void NETW_Start();
// How many times NETW_Start ran in this process.
int NETW_StartCount();
// Closes the listeners and the RIP's data connection, and waits for the port threads.
void NETW_Stop();
void NETW_SetDataPortEnabled(bool enabled);
bool NETW_DataPortEnabled();
// True while a RIP is connected to the data port (its connection accepted and not yet closed).
bool NETW_IsRipConnected();

bool NETW_Listen(const char* name, int port, int* out);
int NETW_Accept(const char* name, int listening);
// The data port's buffered exact read; (any, null, 0) empties the read-ahead.
int NETW_Receive(int s, void* buffer, int count);
// Unbuffered exact read for the status and control ports.
int NETW_ReceiveExact(int s, void* buffer, int count);
int NETW_SendAll(int s, const void* data, int count);
int NETW_Random(RandomGenerator& generator);

// The port threads.
int NETW_DataPortThread(void* unused);
int NETW_StatusPortThread(void* unused);
int NETW_ControlPortListener(void* unused);
int NETW_ResponderThread(void* unused);
