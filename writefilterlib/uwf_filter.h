#pragma once
#include "writefilterlib/iwrite_filter.h"

namespace qv::writefilter::uwf {

constexpr const char* kNamespace = "ROOT\\standardcimv2\\embedded";
constexpr const char* kFilterClass = "UWF_Filter";
constexpr const char* kVolumeClass = "UWF_Volume";

// The Unified Write Filter, reached through the system management service. This machine has no such
// service, so the filter is reported as not present.
class UWFFilter : public IWriteFilter {
public:
    void init(const WriteFilterParams& params) override;
    void release() override;
    void queryState(bool& current, bool& next) override;
    void enable() override;
    void disable() override;
    void commitFile(const std::string& utf8Path) override;

private:
    bool connected_ = false;
};

}  // namespace qv::writefilter::uwf
