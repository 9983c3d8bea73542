#pragma once
// Opens the controller's main panel and runs it until it is closed.
#include <cstdint>

class QVFapp;

struct PanelRun {
    // False when the panel window could not be made; the framework's parameters were then not started.
    bool opened = false;
    std::int32_t result = 0;
};

// An SDL2 window when DISPLAY is set ("-window" or a simulated machine: windowed, else full screen), the
// headless screen otherwise. The framework's start page shows until the application's pages exist.
// SIGINT and SIGTERM end it with result 0; the caller keeps them blocked.
PanelRun RunMainPanel(QVFapp& app);
