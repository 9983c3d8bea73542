#include "frameworklib/core/var/qvfshvar.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "frameworklib/core/net/qvfshare.h"
#include "frameworklib/core/var/handle_table.h"

namespace {

std::mutex g_listMutex;
std::vector<QVFshvar*> g_shared;

}  // namespace

QVFshvar::~QVFshvar() {
    {
        std::lock_guard lock(g_listMutex);
        std::erase(g_shared, this);
    }
    qvf::share::RevokeHandle(this);
}

void QVFshvar::SetName(const char* name) { std::snprintf(name_, sizeof name_, "%s", name ? name : ""); }

void QVFshvar::SetShared(bool shared) {
    shared_ = shared ? 1 : 0;
    if (!shared) return;
    std::lock_guard lock(g_listMutex);
    if (std::find(g_shared.begin(), g_shared.end(), this) == g_shared.end()) g_shared.push_back(this);
}

void QVFshvar::Publish(QVFshvar& variable, const char* name, bool writable) { variable.publish(name, writable); }

QVFshvar* QVFshvar::Find(const char* name) {
    if (!name) return nullptr;
    std::lock_guard lock(g_listMutex);
    for (QVFshvar* v : g_shared)
        if (std::strcmp(v->name_, name) == 0) return v;
    return nullptr;
}

std::vector<QVFshvar*> QVFshvar::SharedVariables() {
    std::lock_guard lock(g_listMutex);
    return g_shared;
}

void QVFshvar::Broadcast() {
    if (!links.Empty()) QVFshare::BroadcastVariable(links, *this, false);
}
