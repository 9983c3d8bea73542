#pragma once
// The application's parameters, declared in one fixed sequence before the parameter files are read.

// Every group's rows in their order, the per-colour and per-head families in their loops, then the model's
// presets (not the forced ones).
void DeclareApplicationParameters();
