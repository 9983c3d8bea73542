/*
 * Under a lock, looks up one known parameter and declares the whole set only if that lookup falls
 * back.
 */
#include "printengine/head_parameters.h"

#include <mutex>

#include "app/parameters/declare_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"

void DeclareHeadParameters() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (QVFparm::FindDeclared("HeadsLayout.NumberOfColors") == &ParmFallback) DeclareApplicationParameters();
}
