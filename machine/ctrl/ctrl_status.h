#pragma once
// One numbered question about the machine (an input, an output, an axis state, a position).
#include <initializer_list>

// The answer to a status code; a code not listed answers 0. Some codes first refresh the encoders.
int CTRL_GetStatus(int code);
// Bit k is (status of the k-th code != 0); the list ends at the first further code 0, the first code always
// counts.
int CTRL_GetStatusBitsList(std::initializer_list<int> codes);
template <class... C>
int CTRL_GetStatusBits(int first, C... further) {
    return CTRL_GetStatusBitsList({first, static_cast<int>(further)...});
}
