/*
 * Back end that always reports its filter as absent: init throws with kFilterNotPresent, and the
 * operations throw because no connection is ever made.
 */
#include "writefilterlib/uwf_filter.h"

namespace qv::writefilter::uwf {

namespace {
// The management service reports a missing provider with this code.
constexpr std::uint32_t kProviderNotFound = 0x80041013;
}

void UWFFilter::init(const WriteFilterParams&) {
    connected_ = false;
    throw WriteFilterException(withErrorCode("could not retrieve UWF Filter Object through query", kProviderNotFound),
                               kFilterNotPresent);
}

// Does not throw, so the cleanup that createFilter runs after the failed init goes through without
// a second error.
void UWFFilter::release() { connected_ = false; }

void UWFFilter::queryState(bool&, bool&) { throw WriteFilterException("WMI services not initialized"); }
void UWFFilter::enable() { throw WriteFilterException("WMI services not initialized"); }
void UWFFilter::disable() { throw WriteFilterException("WMI services not initialized"); }
void UWFFilter::commitFile(const std::string&) { throw WriteFilterException("WMI services not initialized"); }

}  // namespace qv::writefilter::uwf
