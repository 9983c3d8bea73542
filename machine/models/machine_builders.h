#pragma once
// Which builder assembles the machine of a model code.
class PLOTTER;

using MachineBuilder = void (*)(PLOTTER& machine);

// The builder of a model code; null when this program has none for it.
MachineBuilder BuilderForModel(int modelCode);
