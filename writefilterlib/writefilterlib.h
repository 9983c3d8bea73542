#pragma once
// Plain function interface of the write-filter control library. Results: 0 success, -1 failure,
// -2 no write filter on this machine.
#include <cstdint>

extern "C" {

// text is valid during the call; isError is 1 for failures and 0 for information.
typedef void (*WriteFilterMessageCallback)(const char* text, std::int32_t isError);

#pragma pack(push, 4)
struct WriteFilterParams {
    std::int32_t flags;  // bit 1: commit through the filter's manager tool
    WriteFilterMessageCallback callback;
};
#pragma pack(pop)
static_assert(sizeof(void*) != 8 || sizeof(WriteFilterParams) == 12);

constexpr std::int32_t kWriteFilterFlagCommitByTool = 0x2;

const char* writefilterlib_version();
std::int32_t writefilterlib_init(const WriteFilterParams* params);
std::int32_t writefilterlib_exit();
std::int32_t writefilterlib_enable();
std::int32_t writefilterlib_disable();
std::int32_t writefilterlib_get_state(std::uint8_t* current, std::uint8_t* next);
std::int32_t writefilterlib_commit_file(const char* utf8Path);
}
