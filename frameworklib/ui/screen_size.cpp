/*
 * Asks the panel anew on each call, so the answer changes from system metrics to logical size once
 * it exists.
 */
#include "frameworklib/ui/screen_size.h"

#include "frameworklib/ui/qvfpanel.h"

int GetScreenWidth() {
    if (QVFpanel* panel = QVFpanel::Instance()) return panel->logicalWidth;
    return GetSystemMetrics(SM_CXSCREEN);
}

int GetScreenHeight() {
    if (QVFpanel* panel = QVFpanel::Instance()) return panel->logicalHeight;
    return GetSystemMetrics(SM_CYSCREEN);
}
