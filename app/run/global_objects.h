#pragma once
// The program's long-lived objects, built by one function before start-up in a fixed order (the
// application, the machine, its unit blocks, the web handlers, the pages, the monitors, the framework's
// routes) and torn down in the reverse order when the holder goes.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "network/http/web_route.h"

namespace qvf {
class CallLog;
}

class KvrProgram;
class QVFpage;
struct UnitBlocks;

// How a page is shown: on its own, embedded into a page that shows it (menus, side panels), or inside the
// keyboard for a parameter (keypads).
enum class PageKind { Page, Side, Keypad };

// A page the program makes: its name, how it is made and how it is shown.
struct PageMaker {
    const char* name;
    std::unique_ptr<QVFpage> (*make)();
    PageKind kind = PageKind::Page;
};
// The pages in the order they are made.
std::span<const PageMaker> ProgramPages();

class GlobalObjects {
public:
    ~GlobalObjects();
    GlobalObjects(const GlobalObjects&) = delete;
    GlobalObjects& operator=(const GlobalObjects&) = delete;

    KvrProgram& App() { return *app_; }
    // The routes registered, in order.
    const std::vector<WebRoute>& Routes() const { return routes_; }
    const std::vector<std::string>& ApplicationHandlers() const { return handlers_; }

private:
    friend std::unique_ptr<GlobalObjects> BuildGlobalObjects(qvf::CallLog*);
    explicit GlobalObjects(qvf::CallLog* log);
    void record(const char* step);

    qvf::CallLog* log_;
    std::unique_ptr<KvrProgram> app_;
    bool machine_ = false;
    std::unique_ptr<UnitBlocks> unitBlocks_;
    std::vector<std::string> handlers_;
    std::vector<std::unique_ptr<QVFpage>> pages_;
    bool monitors_ = false;
    std::vector<WebRoute> routes_;
};

// Builds every global object in order; log (may be null) gets one line per step, and one per step of the
// teardown.
std::unique_ptr<GlobalObjects> BuildGlobalObjects(qvf::CallLog* log = nullptr);
