/*
 * Decodes compressed pictures into premultiplied bitmaps, paints one bitmap scaled into another,
 * and encodes pixels as PNG. LoadImageFile reads the file into memory and picks a decoder by its
 * leading bytes. Each decoder checks the claimed size before it allocates pixels, decodes into
 * storage of its own, and touches the caller's bitmap only in its last step. Saving goes the other
 * way and divides alpha out again, because PNG stores straight colour.
 */
#include "platform/gfx/image.h"

#include <cairo.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace gfx {
namespace {

// No picture of the panel comes near this; a header claiming more is a damaged or hostile file.
constexpr std::uint64_t kMaxImagePixels = 1u << 25;
// Both limits hold together: a picture 16384 pixels wide may be at most 2048 high, as 2^25 / 2^14
// = 2^11.
constexpr std::uint32_t kMaxImageSide = 16384;

// The sides are tested before the product, so w * h cannot overflow 64 bits.
bool plausibleSize(std::uint64_t w, std::uint64_t h) {
    return w > 0 && h > 0 && w <= kMaxImageSide && h <= kMaxImageSide && w * h <= kMaxImagePixels;
}

// Adding 127 rounds to nearest: colour 200 at alpha 128 gives (25600 + 127) / 255 = 100. Alpha 255
// leaves a colour unchanged and alpha 0 clears it. Blue sits in the low byte, which a
// little-endian machine stores first.
std::uint32_t premultiply(std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a) {
    auto mul = [a](std::uint8_t c) { return static_cast<std::uint32_t>((c * a + 127) / 255); };
    return mul(b) | (mul(g) << 8) | (mul(r) << 16) | (static_cast<std::uint32_t>(a) << 24);
}

bool loadPng(const std::vector<unsigned char>& data, CBitmap& bitmap) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return false;
    if (!plausibleSize(image.width, image.height)) {
        // libpng holds read state between the begin and finish calls, so giving up in between must
        // free it.
        png_image_free(&image);
        return false;
    }
    // Overwriting the format found in the file makes libpng convert palette, grey or 16-bit
    // pictures to 8-bit BGRA. It must precede PNG_IMAGE_SIZE, which computes from it.
    image.format = PNG_FORMAT_BGRA;
    std::vector<std::uint8_t> straight(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, straight.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    // Premultiplying goes into a local bitmap, so a failure up to here leaves the caller's picture
    // as it was.
    CBitmap result;
    if (!result.CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 32, nullptr)) return false;
    std::uint32_t* out = result.Bits();
    for (std::size_t i = 0; i < static_cast<std::size_t>(image.width) * image.height; ++i) {
        const std::uint8_t* p = &straight[i * 4];
        out[i] = premultiply(p[0], p[1], p[2], p[3]);
    }
    result.MarkDirty();
    return bitmap.CreateBitmap(result.Width(), result.Height(), 1, 32, result.Bits());
}

bool loadJpeg(const std::vector<unsigned char>& data, CBitmap& bitmap) {
    tjhandle tj = tjInitDecompress();
    if (!tj) return false;
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    bool ok = tjDecompressHeader3(tj, data.data(), static_cast<unsigned long>(data.size()), &w, &h, &subsampling,
                                  &colorspace) == 0 &&
              plausibleSize(static_cast<std::uint64_t>(std::max(w, 0)), static_cast<std::uint64_t>(std::max(h, 0)));
    std::vector<std::uint32_t> pixels;
    // Failures just clear ok, so that control still reaches tjDestroy.
    if (ok) {
        pixels.resize(static_cast<std::size_t>(w) * h);
        // BGRA with the fourth byte 0xFF: the opaque premultiplied layout.
        ok = tjDecompress2(tj, data.data(), static_cast<unsigned long>(data.size()),
                           reinterpret_cast<unsigned char*>(pixels.data()), w, w * 4, h, TJPF_BGRA, 0) == 0;
    }
    tjDestroy(tj);
    return ok && bitmap.CreateBitmap(w, h, 1, 32, pixels.data());
}

bool loadTiff(const std::string& path, CBitmap& bitmap) {
    // The caller reports a file that cannot be read; libtiff's own messages would only repeat it.
    TIFFSetWarningHandler(nullptr);
    // These handlers are process-wide: after the first TIFF, libtiff stays silent for other users
    // in the program too.
    TIFFSetErrorHandler(nullptr);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return false;
    std::uint32_t w = 0, h = 0;
    // A missing tag leaves its 0 in place, which plausibleSize refuses.
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    if (!plausibleSize(w, h)) {
        TIFFClose(tif);
        return false;
    }
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
    // Stop at the first damaged strip: half a picture is no picture.
    // libtiff hands back associated (premultiplied) alpha, packed R, G, B, A from the low byte.
    bool ok = w > 0 && h > 0 && TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1);
    TIFFClose(tif);
    if (!ok) return false;
    // Swaps red and blue: an opaque red of 200 arrives as 0xFF0000C8 and becomes 0xFFC80000. Alpha
    // is already multiplied in, so premultiply must not be applied.
    for (std::uint32_t& p : raster)
        p = TIFFGetB(p) | (TIFFGetG(p) << 8) | (TIFFGetR(p) << 16) | (TIFFGetA(p) << 24);
    return bitmap.CreateBitmap(static_cast<int>(w), static_cast<int>(h), 1, 32, raster.data());
}

}  // namespace

bool LoadImageFile(const std::string& path, CBitmap& bitmap) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<unsigned char> data;
    try {
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return false;  // a folder or an I/O error: no picture
    }
    if (data.size() >= 8 && std::memcmp(data.data(), "\x89PNG", 4) == 0) return loadPng(data, bitmap);
    if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8) return loadJpeg(data, bitmap);
    // Comparing four bytes of "II*" includes the string's closing zero, which is the high byte of
    // the little-endian 42; "MM\0*" is the big-endian form.
    if (data.size() >= 4 && (std::memcmp(data.data(), "II*", 4) == 0 || std::memcmp(data.data(), "MM\0*", 4) == 0))
        return loadTiff(path, bitmap);
    return false;
}

bool DrawImageScaled(const CBitmap& source, CBitmap& target, double x, double y, double w, double h) {
    auto* src = static_cast<cairo_surface_t*>(source.Surface());
    auto* dst = static_cast<cairo_surface_t*>(target.Surface());
    if (!src || !dst || w <= 0 || h <= 0 || source.Width() <= 0 || source.Height() <= 0) return false;
    cairo_surface_flush(src);
    cairo_t* cr = cairo_create(dst);
    // Translating before scaling keeps x and y in target pixels. A source 100 wide drawn at x 10
    // with w 50 scales by 0.5, so its right edge lands at 10 + 100 * 0.5 = 60.
    cairo_translate(cr, x, y);
    cairo_scale(cr, w / source.Width(), h / source.Height());
    cairo_set_source_surface(cr, src, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
    // Padding repeats the border pixels where the filter samples past the edge, so the rim does
    // not fade to transparent. The clip below is then needed, as the padded paint would otherwise
    // cover the whole target.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, source.Width(), source.Height());
    cairo_clip(cr);
    cairo_paint(cr);
    // A cairo context keeps its first error, so one check here covers the calls above.
    bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_flush(dst);
    cairo_surface_mark_dirty(dst);
    return ok;
}

// stride counts pixels, not bytes, and may exceed width.
bool SavePng(const std::uint32_t* pixels, int width, int height, int stride, const std::string& path) {
    if (!pixels || width <= 0 || height <= 0) return false;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint32_t p = pixels[static_cast<std::size_t>(y) * stride + x];
            std::uint32_t a = p >> 24;
            // Undoes premultiply with rounding: 100 at alpha 128 gives (25500 + 64) / 128 = 199,
            // so a round trip can lose a step. The cap catches colours larger than their alpha,
            // and alpha 0 yields black instead of a division by zero.
            auto un = [a](std::uint32_t c) { return static_cast<std::uint8_t>(a ? std::min(255u, (c * 255 + a / 2) / a) : 0); };
            std::uint8_t* o = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            o[0] = un((p >> 16) & 0xFF);
            o[1] = un((p >> 8) & 0xFF);
            o[2] = un(p & 0xFF);
            o[3] = static_cast<std::uint8_t>(a);
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    // A temporary name and a rename, so a reader never sees half a picture.
    std::string temp = path + ".tmp";
    if (!png_image_write_to_file(&image, temp.c_str(), 0, rgba.data(), 0, nullptr)) {
        std::remove(temp.c_str());
        return false;
    }
    // The temporary file sits beside the target, hence on the same file system, where rename
    // replaces an existing picture in one step.
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

bool SavePng(const CBitmap& bitmap, const std::string& path) {
    return bitmap.IsValid() && SavePng(bitmap.Bits(), bitmap.Width(), bitmap.Height(), bitmap.Stride(), path);
}

}  // namespace gfx
