/*
 * Checks the box widths chosen for a sigma, then runs the blur itself on small 32-bit images held
 * in memory. Each blur test passes pointers to byte 1 of the first pixel, so a single channel is
 * processed inside interleaved data. The results are held against a constant plane, a Python
 * reference and the untouched surroundings of the rectangle. Random images come from fixed seeds,
 * so a failure repeats with the same pixels.
 */
#include "frameworklib/ui/blur.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "test_util.h"

namespace {

struct SizeCase {
    int sigma;
    int sizes[3];
};

TEST(Blur, BoxSizesFollowSigma) {
    // A box of width w has the variance (w * w - 1) / 12, and the variances of successive passes
    // add up: 19, 19 and 21 give 30 + 30 + 36.7 = 96.7, close to 10 * 10. Sigma 0 gives boxes of
    // one pixel, which change nothing.
    const SizeCase cases[] = {{2, {3, 3, 5}}, {10, {19, 19, 21}}, {0, {1, 1, 1}}, {5, {9, 9, 11}}};
    for (const auto& c : cases) {
        int sizes[3];
        BoxBlurSizes(c.sigma, sizes);
        EXPECT_EQ(sizes[0], c.sizes[0]) << "sigma " << c.sigma;
        EXPECT_EQ(sizes[1], c.sizes[1]) << "sigma " << c.sigma;
        EXPECT_EQ(sizes[2], c.sizes[2]) << "sigma " << c.sigma;
    }
}

// 32-bit pixels; the blurred channel is byte 1 (green), the others must stay as they were.
struct Image {
    int width, height;
    std::vector<std::uint8_t> bytes;
    Image(int w, int h) : width(w), height(h), bytes(static_cast<std::size_t>(w) * h * 4) {}
    // Pixel (3, 2) of an image 40 wide is byte 4 * 83 + 1 = 333. There is no range check.
    std::uint8_t& channel(int x, int y) { return bytes[4 * (static_cast<std::size_t>(y) * width + x) + 1]; }
};

TEST(Blur, UniformChannelStaysUniform) {
    struct Case {
        int width, height, x, y, w, h, sigma, stride;
    };
    const Case cases[] = {{40, 30, 0, 0, 40, 30, 2, 0}, {64, 48, 5, 7, 40, 30, 10, 64}, {30, 30, 0, 0, 30, 30, 3, 30}};
    for (const auto& c : cases) {
        Image src(c.width, c.height), dst(c.width, c.height);
        // The other bytes stay zero, so reading a wrong channel would darken the result, as would
        // counting pixels beyond the border as black.
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) src.channel(x, y) = dst.channel(x, y) = 173;
        BoxBlur3(&src.bytes[1], &dst.bytes[1], c.x, c.y, c.w, c.h, c.sigma, c.stride);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) ASSERT_EQ(dst.channel(x, y), 173) << x << "," << y;
    }
}

TEST(Blur, MatchesNumpyReferenceWithinOne) {
    struct Case {
        int width, height, x, y, w, h, sigma, stride;
    };
    // Stride 0 reads the rectangle as a tight image of width w.
    const Case cases[] = {{64, 40, 6, 4, 50, 30, 2, 64}, {80, 60, 0, 0, 80, 60, 5, 80}, {48, 36, 0, 0, 48, 36, 3, 0}};
    qvtest::TempDir dir;
    std::mt19937 random(7);
    for (const auto& c : cases) {
        Image src(c.width, c.height);
        for (auto& b : src.bytes) b = static_cast<std::uint8_t>(random());
        // The untouched copy serves as input for the reference and for the comparisons, so they
        // hold whatever the blur does to its source.
        Image original = src, dst = src;
        BoxBlur3(&src.bytes[1], &dst.bytes[1], c.x, c.y, c.w, c.h, c.sigma, c.stride);

        std::string plane;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) plane += static_cast<char>(original.channel(x, y));
        qvtest::writeFile(dir / "in.raw", plane);
        auto r = qvtest::run("/usr/bin/python3 " + std::string(QV_TEST_DIR) + "/blur_ref.py " + (dir / "in.raw").string() +
                             " " + (dir / "out.raw").string() + " " + std::to_string(c.width) + " " +
                             std::to_string(c.height) + " " + std::to_string(c.x) + " " + std::to_string(c.y) + " " +
                             std::to_string(c.w) + " " + std::to_string(c.h) + " " + std::to_string(c.sigma));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        std::string expected = qvtest::readFile(dir / "out.raw");
        ASSERT_EQ(expected.size(), plane.size());
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                // Plain char may be signed, and a byte of 200 would then read as -56.
                int want = static_cast<std::uint8_t>(expected[static_cast<std::size_t>(y) * c.width + x]);
                ASSERT_NEAR(dst.channel(x, y), want, 1) << "sigma " << c.sigma << " at " << x << "," << y;
            }
        }
        // The other channels are never touched.
        for (std::size_t i = 0; i < dst.bytes.size(); ++i)
            if (i % 4 != 1) {
                ASSERT_EQ(dst.bytes[i], original.bytes[i]);
            }
    }
}

TEST(Blur, RectanglesSmallerThanTheBoxStayInside) {
    struct Case {
        int x, y, w, h, sigma;
    };
    // Narrower or lower than the box, and empty: nothing outside the rectangle changes.
    const Case cases[] = {{10, 10, 3, 20, 10}, {10, 10, 20, 2, 5}, {10, 10, 0, 0, 5}, {10, 10, 1, 1, 2}, {0, 0, 5, 0, 3}};
    for (const auto& c : cases) {
        Image src(40, 40);
        // Seeded anew for each case, so all of them start from the same image.
        std::mt19937 random(3);
        for (auto& b : src.bytes) b = static_cast<std::uint8_t>(random());
        Image original = src, dst = src;
        BoxBlur3(&src.bytes[1], &dst.bytes[1], c.x, c.y, c.w, c.h, c.sigma, 40);
        for (int y = 0; y < 40; ++y) {
            for (int x = 0; x < 40; ++x) {
                // The right and lower edges are exclusive, so with a width or height of 0 no pixel
                // is inside and the whole plane is compared. Values inside the rectangle are not
                // checked.
                bool inside = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
                if (!inside) {
                    ASSERT_EQ(dst.channel(x, y), original.channel(x, y)) << x << "," << y;
                }
            }
        }
    }
}

}  // namespace
