#pragma once
// The framework's own web pages and documents, independent of the machine: registration of their page
// objects, and what they need of the main panel.
#include <functional>
#include <span>

#include "network/http/web_route.h"

// What the pages ask of the main panel. Unset entries reach the process's QVFpanel, when there is one;
// tests put recorders here.
struct FrameworkWebHooks {
    // A parameter was set from the browser.
    std::function<void()> parameterChanged;
    // Ends the main panel's modal loop with the result (7 after a restore: the program ends for a restart).
    std::function<void(int result)> endPanelLoop;
};
FrameworkWebHooks& GetFrameworkWebHooks();

void NotifyParameterChanged();
void EndPanelLoop(int result);

// Constructs the framework's page objects once, in their route order; the application calls it after
// constructing its own, so the application's routes come first in both tables.
void RegisterFrameworkWebPages();
// The 24 routes, in order.
std::span<const WebRoute> FrameworkWebRoutes();

#include <string>

// The application's backup name, percent-encoded and cut to 127 bytes; with the extension list appended
// up to its last ',' when withExtensions is set.
std::string EncodedBackupName(bool withExtensions, std::string* extensions = nullptr);
