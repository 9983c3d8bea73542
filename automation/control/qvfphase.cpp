/*
 * Keeps a step number together with its display name and lists the objects in one process-wide
 * table, guarded by g_tableMutex, that ForEach walks. Every SetNames form ends in UseNames, which
 * restarts the state at 0, and then Enter, which lists the object. Set and Next pick the name of
 * the new state and log it if the flag is on. The destructor takes the object out of the table
 * again.
 */
#include "automation/control/qvfphase.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "automation/qvfauto.h"
#include "frameworklib/core/log/event_logger.h"

namespace {

std::mutex g_tableMutex;
QVFphase* g_table[QVFphase::kTableSize];
int g_count = 0;
bool g_fullLogged = false;

void autoLog(const char* format, const char* a, const char* b) {
    EventLogger& log = EventLogger::Instance();
    static const int source = log.RegisterSource("A.Loop");
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    log.Printf(source, "%s", text);
}

}  // namespace

QVFphase::QVFphase() = default;

QVFphase::~QVFphase() { Leave(); }

void QVFphase::Leave() {
    std::lock_guard lock(g_tableMutex);
    auto* end = g_table + g_count;
    auto* it = std::find(g_table, end, this);
    if (it == end) return;
    // Closing the gap keeps the entries packed in 0 to g_count - 1 and in their order, which the
    // loops over the table rely on.
    std::move(it + 1, end, it);
    g_table[--g_count] = nullptr;
}

void QVFphase::Enter(const char* owner) {
    std::snprintf(label_, sizeof label_, "%s:", owner ? owner : "");
    // Leave locks the same non-recursive mutex, so it must finish before the lock below; it also
    // keeps a renamed phase from being listed twice.
    Leave();
    std::lock_guard lock(g_tableMutex);
    for (int i = 0; i < g_count; ++i) {
        if (std::strcmp(g_table[i]->label_, label_) == 0) {
            // The newest phase with a label takes over the slot; the earlier one is then unlisted,
            // and its own Leave finds nothing to remove.
            g_table[i] = this;
            return;
        }
    }
    if (g_count >= kTableSize) {
        // The monitor's table is full; the phase still works, it is only not shown.
        if (!g_fullLogged) autoLog("%s %s", label_, "not listed: phase table full");
        g_fullLogged = true;
        return;
    }
    g_table[g_count++] = this;
}

void QVFphase::UseNames(const char* const* names) {
    names_ = names;
    count_ = 0;
    while (names_ && names_[count_]) ++count_;
    name_ = count_ > 0 ? names_[0] : "";
    numberText_[0] = 0;
    state_ = 0;
    lastState_ = 0;
}

void QVFphase::SetNames(const char* owner, std::vector<const char*> names) {
    auto end = std::find(names.begin(), names.end(), nullptr);
    names.erase(end, names.end());
    names.push_back(nullptr);
    ownedNames_ = std::move(names);
    ownedText_.reset();
    UseNames(ownedNames_.data());
    Enter(owner);
}

void QVFphase::SetNames(const char* owner, const char* const* names) {
    ownedNames_.clear();
    ownedText_.reset();
    UseNames(names);
    Enter(owner);
}

void QVFphase::SetNames(const char* owner, const char* commaList) {
    std::size_t length = commaList ? std::strlen(commaList) : 0;
    auto text = std::make_unique<char[]>(length + 1);
    if (length) std::memcpy(text.get(), commaList, length);
    text[length] = 0;
    std::vector<const char*> names;
    char* p = text.get();
    // For "Idle, Moving" the comma becomes a terminator and the names point at "Idle" and "Moving"
    // inside the copy; a comma at the very end adds no name.
    while (*p && static_cast<int>(names.size()) < kMaxNames) {
        while (*p == ' ') ++p;
        names.push_back(p);
        char* comma = std::strchr(p, ',');
        if (!comma) break;
        *comma = 0;
        p = comma + 1;
    }
    names.push_back(nullptr);
    ownedNames_ = std::move(names);
    ownedText_ = std::move(text);
    // Both moves keep the heap addresses, so the name pointers stay valid for as long as
    // ownedText_ lives.
    UseNames(ownedNames_.data());
    Enter(owner);
}

void QVFphase::Set(int state) {
    state_ = state;
    if (state == lastState_) return;
    lastState_ = state;
    // With three names, states 0 to 2 show their name and state 3 shows as "3".
    if (names_ && state >= 0 && state < count_) {
        name_ = names_[state];
    } else {
        std::snprintf(numberText_, sizeof numberText_, "%d", state);
        name_ = numberText_;
    }
    if (logFlag_) Log();
}

int QVFphase::Next() {
    Set(state_ + 1);
    return state_;
}

void QVFphase::Log() { autoLog("%s %s", label_, name_); }

void QVFphase::ForEach(const std::function<void(QVFphase&)>& visit) {
    std::lock_guard lock(g_tableMutex);
    // The visitor runs with the table locked, so it must not name or destroy a phase or call
    // TableCount.
    for (int i = 0; i < g_count; ++i) visit(*g_table[i]);
}

int QVFphase::TableCount() {
    std::lock_guard lock(g_tableMutex);
    return g_count;
}
