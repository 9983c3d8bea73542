/*
 * Supplies the RIP ports' parameters: a key the program has not declared gets a default here, and
 * text is read back with an empty string as fallback. Each key is looked up before it is added, so
 * a declaration made elsewhere keeps its own default and limits.
 */
#include "network/rip/netw_settings.h"

#include <deque>
#include <mutex>

#include "frameworklib/core/parm/qvfparm.h"

namespace {
// The application's tables may have declared a key already; before the files load only FindDeclared sees it.
bool declared(const char* key) { return QVFparm::FindDeclared(key) != &ParmFallback; }

// A deque because emplace_back never moves the elements already in it, so a pointer to an earlier
// parameter stays valid.
std::deque<QVFparm>& settings() {
    static std::deque<QVFparm> parameters;
    return parameters;
}
}  // namespace

void NETW_DeclareSettings() {
    static std::mutex mutex;
    // Makes each lookup and the addition after it one step between threads.
    std::lock_guard lock(mutex);
    static const char* const kConnectionTypes[] = {"Direct", "Vluxtor", nullptr};
    auto& p = settings();
    if (!declared(kNetworkAddressKey)) p.emplace_back(kNetworkAddressKey, kDefaultNetworkAddress, 0, "%N", nullptr);
    if (!declared(kNetworkMaskKey)) p.emplace_back(kNetworkMaskKey, kDefaultNetworkMask, 0, "%N", nullptr);
    if (!declared(kNetworkGatewayKey)) p.emplace_back(kNetworkGatewayKey, "", 0, "", nullptr);
    if (!declared(kVluxtorKey))
        p.emplace_back(kVluxtorKey, 0.0, 0.0, 1.0, static_cast<std::uint8_t*>(nullptr), 0, kConnectionTypes, nullptr);
    if (!declared(kOrderNumberRequiredKey))
        p.emplace_back(kOrderNumberRequiredKey, 0.0, 0.0, 1.0, static_cast<std::uint8_t*>(nullptr), 0, nullptr, nullptr);
}

std::string NetwParmText(const char* key) {
    QVFparm* p = QVFparm::Find(key);
    return p && p != &ParmFallback ? p->TextCopy(false) : std::string();
}
