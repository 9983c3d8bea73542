#pragma once
#include <string>

// The settings the RIP ports read, declared with their defaults when the program has not declared them.
constexpr const char* kNetworkAddressKey = "Settings.Network.Address";
constexpr const char* kNetworkMaskKey = "Settings.Network.SubNetMask";
constexpr const char* kNetworkGatewayKey = "Settings.Network.Gateway";
constexpr const char* kVluxtorKey = "Devices.Enable.Vluxtor";
constexpr const char* kOrderNumberRequiredKey = "Options.Lumbrosa.OrderNumberRequired";
constexpr const char* kDefaultNetworkAddress = "192.168.10.100";
constexpr const char* kDefaultNetworkMask = "255.255.255.0";

void NETW_DeclareSettings();

// A parameter's text, empty when the key is not declared.
std::string NetwParmText(const char* key);
