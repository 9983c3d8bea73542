/*
 * Blurs one channel with running sums, so the cost per pixel does not grow with the radius.
 * BoxBlur3 turns sigma into three box sizes and runs three passes, each a horizontal and a
 * vertical sweep over the same one-dimensional routine. The passes swap the two buffers, so both
 * are overwritten. Only every fourth byte is touched, which leaves the other channels alone.
 */
#include "frameworklib/ui/blur.h"

#include <cmath>
#include <cstddef>

namespace {

inline std::size_t at(int column, int row, int stride) {
    // The row is widened before the multiplication, so large images do not overflow an int; column
    // and row must not be negative.
    return 4 * (static_cast<std::size_t>(column) + static_cast<std::size_t>(row) * stride);
}

inline std::uint8_t average(int sum, double f) { return static_cast<std::uint8_t>(sum * f + 0.5); }

// One running-sum pass along n samples starting at offset first, step bytes apart.
void runningSum(const std::uint8_t* in, std::uint8_t* out, std::size_t start, std::size_t step, int n, int r) {
    // Samples beyond either end count as the first or last one. With r = 1 and 10, 20, 30, 40 the
    // sum starts at 2 * 10 + 10 = 30, then runs 40, 60, 90, 110, giving 13, 20, 30, 37. Needs n >=
    // 2 * r + 1 and separate buffers, since inputs are read again after their outputs are written.
    double f = 1.0 / (2 * r + 1);
    auto p = [&](int j) { return static_cast<int>(in[start + step * j]); };
    int first = p(0), last = p(n - 1);
    int sum = (r + 1) * first;
    for (int j = 0; j < r; ++j) sum += p(j);
    for (int j = 0; j <= r; ++j) {
        sum += p(j + r) - first;
        out[start + step * j] = average(sum, f);
    }
    for (int j = r + 1; j <= n - r - 1; ++j) {
        sum += p(j + r) - p(j - r - 1);
        out[start + step * j] = average(sum, f);
    }
    for (int j = n - r; j < n; ++j) {
        sum += last - p(j - r - 1);
        out[start + step * j] = average(sum, f);
    }
}

}  // namespace

void BoxBlurSizes(double sigma, int sizes[3]) {
    double ideal = std::sqrt(4 * sigma * sigma + 1);
    int wl = static_cast<int>(ideal);
    if (wl % 2 == 0) --wl;
    int wu = wl + 2;
    // Number of passes that take the smaller box. Sigma 2 gives ideal 4.12, so wl = 3 and wu = 5;
    // mIdeal is 1.5, m is 2, and the sizes are 3, 3, 5.
    double mIdeal = (12 * sigma * sigma - 3.0 * wl * (wl + 4) - 9) / (-4.0 * (wl + 1));
    int m = static_cast<int>(mIdeal + 0.5);
    for (int k = 0; k < 3; ++k) sizes[k] = m > k ? wl : wu;
}

// A rectangle too small for the box (the running sum would read outside it) is left as it is:
// copying keeps the caller's result defined without reading or writing past the rectangle.
void BoxBlurH(const std::uint8_t* in, std::uint8_t* out, int x, int y, int w, int h, int radius, int stride) {
    if (w <= 0 || h <= 0) return;
    if (stride == 0) stride = w;
    if (radius <= 0 || w < 2 * radius + 1) {
        for (int row = y; row < y + h; ++row)
            for (int c = x; c < x + w; ++c) out[at(c, row, stride)] = in[at(c, row, stride)];
        return;
    }
    for (int row = y; row < y + h; ++row) runningSum(in, out, at(x, row, stride), 4, w, radius);
}

void BoxBlurV(const std::uint8_t* in, std::uint8_t* out, int x, int y, int w, int h, int radius, int stride) {
    if (w <= 0 || h <= 0) return;
    if (stride == 0) stride = w;
    if (radius <= 0 || h < 2 * radius + 1) {
        for (int row = y; row < y + h; ++row)
            for (int c = x; c < x + w; ++c) out[at(c, row, stride)] = in[at(c, row, stride)];
        return;
    }
    for (int c = x; c < x + w; ++c) runningSum(in, out, at(c, y, stride), 4 * static_cast<std::size_t>(stride), h, radius);
}

void BoxBlurPass(std::uint8_t* src, std::uint8_t* dst, int x, int y, int w, int h, int radius, int stride) {
    if (w <= 0 || h <= 0) return;
    if (stride == 0) stride = w;
    std::size_t pixels = static_cast<std::size_t>(stride) * (y + h);
    // Copies from row 0 across the full stride, so pixels outside the rectangle reach dst as well;
    // both buffers must hold stride * (y + h) pixels.
    for (std::size_t i = 0; i < pixels; ++i) dst[4 * i] = src[4 * i];
    BoxBlurH(dst, src, x, y, w, h, radius, stride);
    BoxBlurV(src, dst, x, y, w, h, radius, stride);
}

void BoxBlur3(std::uint8_t* src, std::uint8_t* dst, int x, int y, int w, int h, int sigma, int stride) {
    if (w <= 0 || h <= 0) return;
    if (stride == 0) stride = w;
    int sizes[3];
    BoxBlurSizes(sigma, sizes);
    // The buffers change roles each time, and the odd number of passes leaves the result in dst.
    BoxBlurPass(src, dst, x, y, w, h, (sizes[0] - 1) / 2, stride);
    BoxBlurPass(dst, src, x, y, w, h, (sizes[1] - 1) / 2, stride);
    BoxBlurPass(src, dst, x, y, w, h, (sizes[2] - 1) / 2, stride);
}

unsigned BlurWorker(BlurJob* job) {
    BoxBlur3(job->src, job->dst, job->x, job->y, job->w, job->h, job->sigma, job->stride);
    return 0;
}
