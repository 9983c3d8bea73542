#pragma once
// Gaussian blur of one 8-bit channel of a 32-bit image, approximated by three box blurs.
// A channel is addressed by a pointer to its byte of pixel (0, 0); pixel (c, r) lies
// 4 * (c + r * stride) bytes further. Strides are in pixels; 0 means the rectangle's width.
#include <cstdint>

struct BlurJob {
    std::uint8_t* src;
    std::uint8_t* dst;
    std::int32_t x, y, w, h, sigma, stride;
};

// The three box sizes for a sigma (odd numbers; a box's radius is (size - 1) / 2).
void BoxBlurSizes(double sigma, int sizes[3]);
// Result in dst; src holds intermediate data afterwards.
void BoxBlur3(std::uint8_t* src, std::uint8_t* dst, int x, int y, int w, int h, int sigma, int stride);
void BoxBlurPass(std::uint8_t* src, std::uint8_t* dst, int x, int y, int w, int h, int radius, int stride);
void BoxBlurH(const std::uint8_t* in, std::uint8_t* out, int x, int y, int w, int h, int radius, int stride);
void BoxBlurV(const std::uint8_t* in, std::uint8_t* out, int x, int y, int w, int h, int radius, int stride);
// Thread routine: BoxBlur3 with the job's values.
unsigned BlurWorker(BlurJob* job);
