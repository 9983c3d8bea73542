/*
 * Keeps a process-wide, mutex-guarded list of shared variables, in which they are found by name.
 * SetShared enters a variable, its destructor takes it out, and Broadcast hands its value to
 * QVFshare for the links that watch it.
 */
#include "frameworklib/core/var/qvfshvar.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "frameworklib/core/net/qvfshare.h"
#include "frameworklib/core/var/handle_table.h"

namespace {

struct SharedList {
    std::mutex mutex;
    std::vector<QVFshvar*> variables;
};

// Never destroyed: variables with static lifetime leave the list during exit, in an order no translation
// unit controls.
SharedList& sharedList() {
    static SharedList* const instance = new SharedList;
    return *instance;
}

}  // namespace

QVFshvar::~QVFshvar() {
    {
        SharedList& list = sharedList();
        std::lock_guard lock(list.mutex);
        std::erase(list.variables, this);
    }
    // Runs after the list's lock is released, so that lock is not held while the handle table
    // takes its own.
    qvf::share::RevokeHandle(this);
}

// Cuts the name to 79 characters plus the terminator; null gives an empty name.
void QVFshvar::SetName(const char* name) { std::snprintf(name_, sizeof name_, "%s", name ? name : ""); }

void QVFshvar::SetShared(bool shared) {
    shared_ = shared ? 1 : 0;
    if (!shared) return;
    SharedList& list = sharedList();
    std::lock_guard lock(list.mutex);
    if (std::find(list.variables.begin(), list.variables.end(), this) == list.variables.end()) list.variables.push_back(this);
}

void QVFshvar::Publish(QVFshvar& variable, const char* name, bool writable) { variable.publish(name, writable); }

// The lock covers the search only, so the caller must make sure the variable outlives its use of
// the pointer.
QVFshvar* QVFshvar::Find(const char* name) {
    if (!name) return nullptr;
    SharedList& list = sharedList();
    std::lock_guard lock(list.mutex);
    for (QVFshvar* v : list.variables)
        if (std::strcmp(v->name_, name) == 0) return v;
    return nullptr;
}

std::vector<QVFshvar*> QVFshvar::SharedVariables() {
    SharedList& list = sharedList();
    std::lock_guard lock(list.mutex);
    return list.variables;
}

void QVFshvar::Broadcast() {
    if (!links.Empty()) QVFshare::BroadcastVariable(links, *this, false);
}
