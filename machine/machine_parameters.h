#pragma once
// The parameters the machine controller reads, declared with their defaults before the parameter files load.
// Declaring twice does nothing.
#include <span>

void DeclareMachineParameters();

// A parameter as delivered: its key, range and default.
struct ParmDeclaration {
    const char* key;
    double min, def, max;
};
// Declares each of them that is not declared yet.
void DeclareMissing(std::span<const ParmDeclaration> parameters);
