#pragma once
// Waveforms: each head fires with the waveform of its column's ink, downloaded from the "Inks" folder when
// the head does not carry it yet. Files hold the 224-byte body scrambled with our own table.
#include <cstdint>

namespace printengine {
constexpr int kWaveformBytes = 224;
constexpr int kFire6Area = 192;  // bytes 192..223 of the unscrambled body
}  // namespace printengine

// 1 when a waveform was downloaded.
int HEAD_DownloadWaveform(int column, int row, const char* inkName, int colourIndex, bool force);
// Scrambles or unscrambles (the same operation); source and destination may be one buffer.
void HEAD_DescrambleWaveform(const std::uint8_t* source, std::uint8_t* destination);
