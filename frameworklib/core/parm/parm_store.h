#pragma once
// The registry's process-wide state, shared by the parameter object and its files.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/core/parm/qvfparm.h"

struct ParmGroup {
    std::string name;  // the group name, then its file name once ".par" is appended
    std::atomic<std::int32_t> modified{0};
    std::int32_t first = 0;
    std::int32_t count = 0;
};

struct ParmStore {
    std::vector<QVFparm*> idTable;  // capacity = size - 1
    std::vector<QVFparm*> unnumbered;
    // The parameters the registry owns (declared from tables): deleted when it is reset.
    std::vector<std::unique_ptr<QVFparm>> owned;
    std::int32_t namedCount = 0;
    bool indexBuilt = false;
    std::vector<QVFparm*> nameIndex;
    // Counts the builds and clears of the name index, so that caches of its lookups know when to forget them.
    std::atomic<std::uint32_t> indexGeneration{0};
    std::vector<std::unique_ptr<ParmGroup>> groups;
    std::atomic<bool> loading{false};
    std::atomic<bool> savingHeld{false};
    std::int32_t logSource = 0;

    std::string folder;
    ParmSaverTiming timing;

    // The save event (auto-reset) and the saver thread.
    std::mutex eventMutex;
    std::condition_variable eventSignal;
    bool eventSet = false;
    bool stopSaver = false;
    std::thread saver;

    // One writer of the group files at a time: the saver and the exit path's Save.
    std::mutex saveMutex;
    // Held while a value and its bound variable change together, so that the saver's rescan never sees
    // one without the other (and never undoes a change made at the same moment). Links are told outside it.
    std::recursive_mutex valueMutex;

    static ParmStore& instance();
    void signalSave();
    std::string pathOf(const std::string& fileName) const;
    static void mark(QVFparm& parm, bool notify) { parm.mark(notify); }
};
