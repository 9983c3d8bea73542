#pragma once
// One-line helpers that drivers and units use everywhere.
#include <climits>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "frameworklib/core/control/time_source.h"

// |n|; the most negative int gives the largest int instead of overflowing.
inline int AbsInt(int n) { return n >= 0 ? n : (n == INT_MIN ? INT_MAX : -n); }
inline double PowInt(double x, int n) { return std::pow(x, n); }
// The current calendar time in seconds since 1970.
inline std::int64_t GetTime() { return qvf::control::WallClockSeconds(); }
inline bool IsEmptyText(const char* text) { return !text || !*text; }
inline bool IsEmptyText(const std::string& text) { return text.empty(); }
template <class T>
T* AsPointer(const std::unique_ptr<T>& wrapper) { return wrapper.get(); }
template <class T>
T* AsPointer(const std::shared_ptr<T>& wrapper) { return wrapper.get(); }
