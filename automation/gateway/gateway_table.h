#pragma once
// The gateway object of each gateway number, shared by the gateway's own files.
class VZB204;
namespace vzbtable {
// Slot of a number 1 to 32; any other number gives an empty scratch slot.
VZB204*& Slot(int number);
}  // namespace vzbtable
