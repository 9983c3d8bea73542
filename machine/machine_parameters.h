#pragma once
// The parameters the machine controller reads, declared with their defaults before the parameter files load.
// Declaring twice does nothing.
void DeclareMachineParameters();
