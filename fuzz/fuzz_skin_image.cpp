// Image specs come from page tables and layout files, skin pictures from whoever made the skin: any
// spec must parse or be refused, any file must decode or give no image.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "frameworklib/ui/skin.h"
#include "frameworklib/ui/skin_image.h"
#include "fuzz_util.h"
#include "platform/gfx/gdi.h"
#include "platform/gfx/image.h"

namespace {
const char* const kExtensions[] = {".png", ".jpg", ".tif"};
}

// First byte: 0-2 decode the rest as a PNG, JPEG or TIFF file; otherwise the rest is a spec, loaded
// from a folder holding one small picture ("dot").
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1 << 18) return 0;
    static const bool once = [] {
        const std::uint32_t white[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
        gfx::SavePng(white, 2, 2, 2, fuzzutil::scratch() + "/dot.png");
        SetSkinFrameworkPath(fuzzutil::scratch());
        return true;
    }();
    (void)once;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] < 3) {
        std::string path = fuzzutil::writeScratch(std::string("input") + kExtensions[data[0]], rest);
        CBitmap bitmap;
        if (gfx::LoadImageFile(path, bitmap) && (bitmap.Width() <= 0 || bitmap.Height() <= 0)) __builtin_trap();
        return 0;
    }
    if (rest.size() > 200) return 0;
    std::string spec(rest);
    SkinImageSpec parsed;
    ParseSkinImageSpec(spec, parsed);
    // Specs are zero-terminated texts: the part before a zero byte is what a caller passes.
    std::unique_ptr<CBitmap> once1(LoadSkinBitmap(spec.c_str(), false, data[0] & 1));
    LoadSkinBitmap(spec.c_str(), true, data[0] & 2);
    if (SkinImageCacheCount() > 400) ClearSkinImageCache();
    return 0;
}
