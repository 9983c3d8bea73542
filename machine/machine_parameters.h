#pragma once
// The parameters the machine controller reads, declared with their defaults before the parameter files load.
// Declaring twice does nothing.
#include <span>

// Once per process, for the selected model (MachineModelCode): its own defaults come before the shared ones.
void DeclareMachineParameters();
// The same again, into a registry reset since (a test builds one registry per machine).
void RedeclareMachineParameters();

// A parameter as delivered: its key, range and default.
struct ParmDeclaration {
    const char* key;
    double min, def, max;
};
// Declares each of them that is not declared yet.
void DeclareMissing(std::span<const ParmDeclaration> parameters);
// After ResetParmRegistry: the next declarations start a new pass (nothing counts as declared).
void ForgetDeclaredKeys();
