/*
 * Turns an image spec, a name with optional size, colour and offset, or several of them joined by
 * '+', into a 32-bit bitmap. LoadSkinBitmap asks the cache first if told to, then loads a single
 * picture through loadUncached or blends several through composeSkinImages. A bitmap loaded with
 * the cache is shared and lives until ClearSkinImageCache; one loaded without it belongs to the
 * caller. The cache is an array sorted by spec, and its mutex also guards the framework path.
 * Files are read and pixels changed outside that lock.
 */
#include "frameworklib/ui/skin_image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/skin.h"
#include "platform/gfx/gdi.h"
#include "platform/gfx/image.h"

namespace {

constexpr int kMaxImageSide = 4096;
constexpr const char* kExtensions[] = {".png", ".jpg", ".tif"};

int uiSource() {
    static const int source = EventLogger::Instance().RegisterSource("UI");
    return source;
}

// Holds the name in a plain array so that cacheInsert can shift entries with memmove; a
// std::string member would not allow that.
struct CacheEntry {
    char name[kSkinImageCacheNameMax + 1];
    CBitmap* bitmap;
};

// Pages load icons from the window thread and the command thread at once, so the cache is locked.
struct ImageCache {
    std::mutex mutex;
    CacheEntry entries[kSkinImageCacheSize];
    std::size_t count = 0;
    // Loaded while the cache was full: still shared with the caller, so freed only when the cache is.
    std::vector<std::unique_ptr<CBitmap>> overflow;
    std::string frameworkPath;
    bool frameworkPathSet = false;
};

ImageCache& cache() {
    static ImageCache* c = new ImageCache;  // lives to the end of the process: icons outlive statics
    return *c;
}

// The index of the first entry not below the name, or count when there is none; the caller holds
// the mutex. The comparison is by bytes, so names that differ in case are separate entries.
std::size_t lowerBound(const ImageCache& c, const char* name) {
    const CacheEntry* end = c.entries + c.count;
    const CacheEntry* it = std::lower_bound(c.entries, end, name, [](const CacheEntry& e, const char* n) {
        return std::strcmp(e.name, n) < 0;
    });
    return static_cast<std::size_t>(it - c.entries);
}

CBitmap* cacheFind(const char* spec) {
    ImageCache& c = cache();
    std::lock_guard lock(c.mutex);
    std::size_t i = lowerBound(c, spec);
    return i < c.count && std::strcmp(c.entries[i].name, spec) == 0 ? c.entries[i].bitmap : nullptr;
}

// Takes ownership; returns the bitmap the cache now shares (an earlier one when another thread won).
CBitmap* cacheInsert(const char* spec, CBitmap* bitmap) {
    ImageCache& c = cache();
    std::lock_guard lock(c.mutex);
    // Searched again because the lock was not held while the picture loaded, and another thread
    // may have added the same spec meanwhile. This comes before the test for a full cache, so a
    // spec already there is still shared.
    std::size_t i = lowerBound(c, spec);
    if (i < c.count && std::strcmp(c.entries[i].name, spec) == 0) {
        delete bitmap;
        return c.entries[i].bitmap;
    }
    if (c.count == kSkinImageCacheSize) {
        EventLogger::Instance().Printf(uiSource(), "Image cache full: %s not cached", spec);
        c.overflow.emplace_back(bitmap);
        return bitmap;
    }
    // The ranges overlap, hence memmove. With 5 entries and position 2, entries 2 to 4 move to 3
    // to 5; the test above made sure of the room.
    std::memmove(&c.entries[i + 1], &c.entries[i], (c.count - i) * sizeof(CacheEntry));
    std::snprintf(c.entries[i].name, sizeof c.entries[i].name, "%s", spec);
    c.entries[i].bitmap = bitmap;
    ++c.count;
    return bitmap;
}

// Reads eight hex digits as alpha, red, green, blue: "FFB0B0B0" gives 255 and three times 176.
// Whatever follows is ignored, so an offset may stand behind the colour; out is untouched on
// failure.
bool readHexColour(std::string_view text, SkinImageSpec& out) {
    if (text.size() < 8) return false;
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        unsigned value = 0;
        for (int k = 0; k < 2; ++k) {
            char ch = text[static_cast<std::size_t>(2 * i + k)];
            int digit = ch >= '0' && ch <= '9' ? ch - '0'
                        : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                        : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                                 : -1;
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        bytes[i] = static_cast<std::uint8_t>(value);
    }
    out.alpha = bytes[0];
    out.red = bytes[1];
    out.green = bytes[2];
    out.blue = bytes[3];
    return true;
}

// "%d,%d" after an opening bracket; false when the two numbers are not there.
bool readPair(std::string_view text, int& a, int& b) {
    char buffer[64];
    std::size_t n = std::min(text.size(), sizeof buffer - 1);
    // A string_view need not end in a zero, which sscanf needs, so at most 63 characters are
    // copied and terminated.
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return std::sscanf(buffer, "%d,%d", &a, &b) == 2;
}

std::vector<std::string> searchBases() {
    // The empty base leaves the paths relative to the working directory, which is searched before
    // the framework path.
    std::vector<std::string> bases{""};
    if (!QVFapp::EmbeddedEditionSet()) bases.push_back(SkinFrameworkPath());
    return bases;
}

// The first existing candidate; the last one tried when none exists (found = false).
std::string findImage(const std::string& name, bool& found) {
    SkinFolders folders = CurrentSkinFolders();
    std::string last;
    for (const std::string& base : searchBases()) {
        // Within one base the selected skin comes first, then the default skin, then the base
        // itself. As the base is the outer loop, a default skin's picture under the first base
        // wins over the selected skin's under the framework path.
        for (const std::string& folder : {folders.folder, folders.defaultFolder, std::string()}) {
            std::string dir = folder.empty() ? base : JoinSkinPath(base, folder);
            for (const char* ext : kExtensions) {
                last = JoinSkinPath(dir, name + ext);
                std::error_code ec;
                if (std::filesystem::is_regular_file(last, ec)) {
                    found = true;
                    return last;
                }
            }
        }
    }
    found = false;
    return last;
}

// The caller owns the result. With optional, a missing or unreadable picture gives null so that
// the caller can fall back; without it, null means a refused spec, and a missing picture gives a
// bitmap that may have no size.
CBitmap* loadUncached(const char* spec, bool optional) {
    SkinImageSpec parsed;
    if (!ParseSkinImageSpec(spec, parsed)) {
        EventLogger::Instance().Printf(uiSource(), "Image spec refused: %.120s", spec);
        return nullptr;
    }
    // The parser lets an empty name pass only with a size, so width and height are set here. A
    // colour in the spec is not applied to such a blank.
    if (parsed.name.empty()) {
        if (optional) return nullptr;
        auto blank = std::make_unique<CBitmap>();
        blank->CreateBitmap(parsed.width, parsed.height, 1, 32, nullptr);
        return blank.release();
    }
    bool found = false;
    std::string path = findImage(parsed.name, found);
    if (!found && optional) return nullptr;
    CBitmap image;
    if (found && !gfx::LoadImageFile(path, image))
        EventLogger::Instance().Printf(uiSource(), "Image %s cannot be read", path.c_str());
    if (!found) EventLogger::Instance().Printf(uiSource(), "Image %s not found", parsed.name.c_str());
    int iw = image.IsValid() ? image.Width() : 0, ih = image.IsValid() ? image.Height() : 0;
    if (optional && (iw == 0 || ih == 0)) return nullptr;

    int W = parsed.hasSize ? parsed.width : iw, H = parsed.hasSize ? parsed.height : ih;
    auto result = std::make_unique<CBitmap>();
    if (W <= 0 || H <= 0) return result.release();  // of no size: draws nothing
    if (!result->CreateBitmap(W, H, 1, 32, nullptr)) return result.release();
    // A picture that is missing but has a size in its spec still yields a bitmap of that size,
    // with nothing drawn into it.
    if (iw > 0 && ih > 0) {
        double dw = iw, dh = ih, ox = 0, oy = 0;
        if (parsed.hasSize) {
            // The smaller ratio keeps the proportions and fits both sides: 80 by 40 into 40 by 40
            // has ratios 0.5 and 1, so it is drawn 40 by 20, starting 10 pixels down.
            double scale = std::min(static_cast<double>(W) / iw, static_cast<double>(H) / ih);
            dw = static_cast<int>(iw * scale);
            dh = static_cast<int>(ih * scale);
            ox = (W - dw) / 2;
            oy = (H - dh) / 2;
        }
        gfx::DrawImageScaled(image, *result, ox, oy, dw, dh);
    }
    if (parsed.hasColour) {
        RecolourPixels(result->Bits(), static_cast<std::size_t>(W) * H, parsed.alpha, parsed.red, parsed.green,
                       parsed.blue);
        // The pixels were written directly through Bits, so the bitmap has to be told of the
        // change.
        result->MarkDirty();
    }
    return result.release();
}

CBitmap* composeSkinImages(const char* spec);  // caller owns the result

}  // namespace

// "Icon[40,35]#FF00FF00(3,4)" gives the name Icon, 40 by 35, opaque green and the offset 3,4. The
// name ends at the first marker; each marker is then searched for on its own, so their order is
// free after a name. On false, out may be partly filled.
bool ParseSkinImageSpec(std::string_view spec, SkinImageSpec& out) {
    out = SkinImageSpec{};
    if (spec.size() > kSkinImageCacheNameMax) return false;
    std::size_t end = spec.find_first_of("#([");
    out.name = std::string(spec.substr(0, end));
    if (out.name.size() > kSkinImageNameMax) return false;
    std::size_t bracket = spec.find('[');
    if (bracket != std::string_view::npos) {
        if (!readPair(spec.substr(bracket + 1), out.width, out.height)) return false;
        if (out.width <= 0 || out.height <= 0 || out.width > kMaxImageSide || out.height > kMaxImageSide) return false;
        out.hasSize = true;
    }
    // A size alone ("[40,35]") is a blank of that size: a place that a picture set later fills.
    if (out.name.empty() && !(out.hasSize && bracket == 0)) return false;
    std::size_t hash = spec.find('#');
    if (hash != std::string_view::npos) {
        if (!readHexColour(spec.substr(hash + 1), out)) return false;
        out.hasColour = true;
    }
    std::size_t paren = spec.find('(');
    if (paren != std::string_view::npos) out.hasOffset = readPair(spec.substr(paren + 1), out.offsetX, out.offsetY);
    // Unlike a bad size or colour, a bad offset does not refuse the spec. Both numbers go back to
    // 0, as the first may have been read before the second failed.
    if (!out.hasOffset) out.offsetX = out.offsetY = 0;
    return true;
}

// Recolours in place. With a colour alpha above 0, the target gives the hue, and each pixel's own
// saturation and brightness scale the target's, so shading survives.
void RecolourPixels(std::uint32_t* pixels, std::size_t count, std::uint8_t A, std::uint8_t R, std::uint8_t G,
                    std::uint8_t B) {
    if (!pixels) return;
    // An alpha of 0 asks for a flat fill: the pixel keeps its alpha and takes the colour
    // multiplied by it. Alpha 128 with red 100 gives 128 * 100 / 255 = 50.
    if (A == 0) {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t pa = pixels[i] >> 24;
            pixels[i] = (pa << 24) | ((pa * R / 255) << 16) | ((pa * G / 255) << 8) | (pa * B / 255);
        }
        return;
    }
    double r = R / 255.0, g = G / 255.0, b = B / 255.0;
    double V = std::max({r, g, b}), mn = std::min({r, g, b});
    double S = V > 0 ? (V - mn) / V : 0;
    double H = 0;
    if (S > 0) {
        double d = V - mn, dr = (V - r) / d, dg = (V - g) / d, db = (V - b) / d;
        // The hue runs from 0 to 6, with red at 0, green at 2 and blue at 4; between red and blue
        // it comes out negative and is moved up by 6.
        H = r == V ? db - dg : g == V ? 2 + dr - db : 4 + dg - dr;
        if (H < 0) H += 6;
        // A tiny negative hue plus 6 can round to exactly 6, which would land in the last sector
        // as magenta instead of red.
        if (H >= 6) H = 0;
    }
    int sector = static_cast<int>(H);
    double f = H - sector;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t p = pixels[i];
        std::uint32_t pa = p >> 24;
        double pr = ((p >> 16) & 0xFF) * pa / 255.0 / 255.0;
        double pg = ((p >> 8) & 0xFF) * pa / 255.0 / 255.0;
        double pb = (p & 0xFF) * pa / 255.0 / 255.0;
        double pv = std::max({pr, pg, pb}), pmin = std::min({pr, pg, pb});
        double ps = pv > 0 ? (pv - pmin) / pv : 0;
        double s = ps * S, v = V * pv;
        double outR, outG, outB;
        // Grey pixels, or a grey target, leave no saturation, so the result is a grey from the
        // pixel's mean, doubled and capped: with V 1, a mean of 0.3 gives 0.6, and from 0.45 on it
        // stays at 0.9.
        if (s == 0) {
            double c = std::min(0.9, 2 * V * (pr + pg + pb) / 3);
            outR = outG = outB = c;
        } else {
            double pp = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
            switch (sector) {
                case 0: outR = v, outG = t, outB = pp; break;
                case 1: outR = q, outG = v, outB = pp; break;
                case 2: outR = pp, outG = v, outB = t; break;
                case 3: outR = pp, outG = q, outB = v; break;
                case 4: outR = t, outG = pp, outB = v; break;
                default: outR = v, outG = pp, outB = q; break;
            }
        }
        std::uint32_t alpha = pa * A / 255;
        // A premultiplied pixel never holds more colour than alpha.
        auto channel = [alpha, A](double value) {
            return std::min<std::uint32_t>(alpha, static_cast<std::uint32_t>(std::clamp(value, 0.0, 1.0) * A));
        };
        pixels[i] = (alpha << 24) | (channel(outR) << 16) | (channel(outG) << 8) | channel(outB);
    }
}

CBitmap* LoadSkinBitmap(const char* spec, bool useCache, bool optional) {
    if (!spec) return nullptr;
    if (std::strlen(spec) > kSkinImageCacheNameMax) {
        EventLogger::Instance().Printf(uiSource(), "Image spec refused: %.120s", spec);
        return nullptr;
    }
    if (useCache) {
        if (CBitmap* hit = cacheFind(spec)) return hit;
    }
    // A composite loaded without the cache belongs to the caller alone, so it is not put in the cache either.
    if (std::strchr(spec, '+')) return useCache ? LoadSkinComposite(spec) : composeSkinImages(spec);
    CBitmap* bitmap = loadUncached(spec, optional);
    // Null is not stored, so an optional picture that is missing is searched for again on the next
    // call.
    if (!bitmap || !useCache) return bitmap;
    return cacheInsert(spec, bitmap);
}

CBitmap* LoadSkinBitmap(const std::string& spec, bool useCache, bool optional) {
    return LoadSkinBitmap(spec.c_str(), useCache, optional);
}

// Composes without looking in the cache first; if the spec is already there, cacheInsert drops the
// new bitmap and returns the shared one. LoadSkinBitmap with the cache avoids that work.
CBitmap* LoadSkinComposite(const char* spec) {
    CBitmap* composed = composeSkinImages(spec);
    return composed ? cacheInsert(spec, composed) : nullptr;
}

namespace {
// The first part is the base and sets the size; the others are blended onto it in order, so in
// "A+B(3,4)" B lies over A at 3,4. An offset on the first part has no effect.
CBitmap* composeSkinImages(const char* spec) {
    if (!spec || std::strlen(spec) > kSkinCompositeMax) return nullptr;
    std::string_view all(spec);
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        std::size_t plus = all.find('+', start);
        parts.emplace_back(all.substr(start, plus == std::string_view::npos ? all.npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    CBitmap* base = loadUncached(parts[0].c_str(), false);
    if (!base) return nullptr;
    if (base->IsValid()) {
        CDC target, source;
        target.CreateCompatibleDC(nullptr);
        source.CreateCompatibleDC(nullptr);
        target.SelectObject(base);
        for (std::size_t i = 1; i < parts.size(); ++i) {
            std::unique_ptr<CBitmap> layer(loadUncached(parts[i].c_str(), false));
            // A refused or sizeless layer, such as the empty part in "A++B", is left out and the
            // rest still drawn.
            if (!layer || !layer->IsValid()) continue;
            int ox = 0, oy = 0;
            std::size_t paren = parts[i].find('(');
            if (paren != std::string::npos && !readPair(std::string_view(parts[i]).substr(paren + 1), ox, oy))
                ox = oy = 0;
            source.SelectObject(layer.get());
            target.AlphaBlend(ox, oy, layer->Width(), layer->Height(), &source, 0, 0, layer->Width(), layer->Height(),
                              {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
            // The layer is deleted at the end of this pass, so it must leave the device context
            // first.
            source.SelectObject(static_cast<CBitmap*>(nullptr));
        }
        target.SelectObject(static_cast<CBitmap*>(nullptr));
    }
    return base;
}
}  // namespace

// Deletes the shared bitmaps, so pointers got from the cache are dead afterwards and their holders
// must load again. The framework path is kept.
void ClearSkinImageCache() {
    ImageCache& c = cache();
    std::lock_guard lock(c.mutex);
    for (std::size_t i = 0; i < c.count; ++i) delete c.entries[i].bitmap;
    c.count = 0;
    c.overflow.clear();
}

std::size_t SkinImageCacheCount() {
    ImageCache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.count;
}

void SetSkinFrameworkPath(const std::string& path) {
    ImageCache& c = cache();
    std::lock_guard lock(c.mutex);
    c.frameworkPath = path;
    // An empty path withdraws the setting, and SkinFrameworkPath then answers with the
    // application's path or, without an application, the default.
    c.frameworkPathSet = !path.empty();
}

std::string SkinFrameworkPath() {
    {
        ImageCache& c = cache();
        std::lock_guard lock(c.mutex);
        if (c.frameworkPathSet) return c.frameworkPath;
    }
    QVFapp* app = QVFapp::Instance();
    return app ? app->FrameworkPath() : std::string(kDefaultFrameworkPath);
}
