#pragma once
// The UI's list of registered pages, as far as the framework core looks pages up: by name.

struct QVFpageRecord {
    const char* name;
};

// pages: null-terminated array owned by the UI; null clears the list.
void SetPageRegistry(const QVFpageRecord* const* pages);
// The registered page of that name, or null.
const QVFpageRecord* FindRegisteredPage(const char* name);
