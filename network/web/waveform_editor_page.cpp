/*
 * Receives waveforms as uploaded files or as form fields, and stores, exports or downloads them to
 * the heads. Serve works in a fixed order: it takes a file, then the form fields, writes the
 * result if there is a target name, and last assigns a named waveform to a channel, so a waveform
 * saved in the same request is on disk before it is downloaded. Target and body carry the pending
 * write between these steps. Refused input is mostly just logged, and the editor page is sent
 * again; an export instead returns the data at once.
 */
#include "network/web/waveform_editor_page.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/data/head_records.h"
#include "frameworklib/core/app/safe_file.h"
#include "network/machine_web/machine_data.h"

namespace {

constexpr int kBytes = printengine::kWaveformBytes;
constexpr int kChannels = 8;
// %d is the channel from 1 to kChannels: channel 3 gives "InkSet.Color3.InkWaveform".
constexpr const char* kWaveformParameter = "InkSet.Color%d.InkWaveform";
// Form values have one decimal place and are stored as tenths.
constexpr double kFormScale = 10;

// The working file: written to folder/name when a name is set.
struct Target {
    // Uploaded files keep this default folder; save and commit replace the whole target.
    std::string folder = QVF_HTTP_HTML_Waveform_Editor::kTestFolder;
    std::string name;
    bool commit = false;  // saved or committed: the inks are reloaded after the write
};

// The caller must have checked t.name as a plain file name, since it is joined to the folder as it
// is. A folder that cannot be created shows up as a failed write.
bool writeWaveform(const Target& t, const std::string& bytes) {
    std::error_code error;
    std::filesystem::create_directories(t.folder, error);
    const std::string path = t.folder + "/" + t.name;
    if (!qvf::writeFileSafely(path, bytes.data(), bytes.size())) {
        machineweb::LogLine("wfedit: %s not written", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Everything except digits only separates numbers, so commas, spaces and line breaks can be mixed
// freely. The text must hold exactly kBytes numbers from 0 to 255; one too many, one too few or
// one too large refuses it all.
std::optional<std::string> WaveformFromText(const char* data, std::int32_t length) {
    std::string bytes;
    std::int32_t i = 0;
    while (i < length) {
        if (!std::isdigit(static_cast<unsigned char>(data[i]))) {
            ++i;
            continue;
        }
        long v = 0;
        while (i < length && std::isdigit(static_cast<unsigned char>(data[i]))) {
            // Capping at 1000 stops a long run of digits from overflowing, yet leaves the value
            // above 255, so it is still refused.
            v = std::min(v * 10 + (data[i] - '0'), 1000L);
            ++i;
        }
        if (v > 255 || bytes.size() == kBytes) return std::nullopt;
        bytes.push_back(static_cast<char>(v));
    }
    if (bytes.size() != kBytes) return std::nullopt;
    return bytes;
}

// Turns a form value into tenths, cut off and limited to a byte: "12.34" gives 123, "30" gives 300
// and so 255, "-1" gives 0. A missing field or text without a number gives 0.
std::uint8_t WaveformFormByte(const char* text) {
    if (!text) return 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // strtod also accepts "inf" and "nan", which have no byte value.
    if (end == text || !std::isfinite(v)) return 0;
    const double scaled = std::trunc(v * kFormScale);
    // The limits apply before the cast, because converting a double outside the byte's range is
    // undefined in C++.
    return static_cast<std::uint8_t>(scaled < 0 ? 0 : scaled > 255 ? 255 : scaled);
}

int QVF_HTTP_HTML_Waveform_Editor::Serve(HttpRequest& request) {
    Target target;
    std::string body;  // the 224 scrambled bytes to write

    const char* file = request.GetText("file", nullptr);
    if (file && request.partData) {
        std::string name = file;
        const std::size_t dot = name.rfind('.');
        // The extension decides how the data is read, so a name without one is not handled.
        if (dot == std::string::npos) return kHttpNotHandled;
        if (name.substr(dot) == ".txt") {
            const auto values = WaveformFromText(request.partData, request.partLength);
            if (!values) {
                machineweb::LogLine("wfedit: %.64s does not hold %d numbers 0...255, not stored", file, kBytes);
            } else {
                body = *values;
                // A text upload is stored in its binary form and therefore under the ".wf"
                // extension.
                name = name.substr(0, dot) + ".wf";
            }
        } else if (request.partLength < kBytes) {
            machineweb::LogLine("wfedit: %.64s holds %d bytes, a waveform %d, not stored", file,
                                static_cast<int>(request.partLength), kBytes);
        } else {
            // Only the first kBytes are taken from a longer file.
            body.assign(request.partData, kBytes);
        }
        // A refused file leaves the body empty and the target without a name, so the write below
        // is skipped.
        if (!body.empty()) target.name = name;
    }

    const char* save = request.GetText("save", nullptr);
    const char* commit = request.GetText("commit", nullptr);
    const char* exportName = request.GetText("export", nullptr);
    const char* upload = request.GetText("upload", nullptr);
    if (save || commit || exportName || upload) {
        std::uint8_t values[kBytes];
        // The fields are called V0, V1 and so on up to kBytes - 1.
        for (int i = 0; i < kBytes; ++i) {
            char field[8];
            std::snprintf(field, sizeof field, "V%d", i);
            values[i] = WaveformFormByte(request.GetText(field, nullptr));
        }
        std::uint8_t scrambled[kBytes];
        // The form shows values in a different arrangement from the stored one; this output, not
        // the form's values, is what gets saved and exported.
        HEAD_DescrambleWaveform(values, scrambled);
        body.assign(reinterpret_cast<const char*>(scrambled), kBytes);
        if (save) {
            target = Target{kTestFolder, save, true};
        } else if (commit) {
            target = Target{kInkFolder, commit, true};
        } else if (exportName) {
            // The name is checked before it is placed in the response header.
            if (!machineweb::PlainFileName(exportName)) {
                machineweb::LogLine("wfedit: export name '%.64s' refused", exportName);
                return kHttpNotHandled;
            }
            // Held in a member so that the text passed to BeginResponse outlives this function.
            disposition_ = std::string("filename=\"") + exportName + "\"";
            BeginResponse("application/octet-stream", disposition_.c_str());
            if (std::strstr(exportName, ".txt")) {
                // One number per line, a layout WaveformFromText can read back.
                for (const std::uint8_t b : scrambled) Printf("%d\n", b);
            } else {
                SetBody(scrambled, kBytes);
            }
            return kHttpSend;
        }
    }

    if (!target.name.empty() && !body.empty()) {
        if (!machineweb::PlainFileName(target.name)) {
            machineweb::LogLine("wfedit: file name '%.64s' refused", target.name.c_str());
        } else if (writeWaveform(target, body) && target.commit) {
            // Inks are reloaded only after a successful save or commit; a plain file upload leaves
            // commit false.
            machineweb::Hooks().reloadInks();
        }
    }

    const char* name = request.GetText("name", nullptr);
    if (upload && name) {
        char* end = nullptr;
        const long channel = std::strtol(upload, &end, 10);
        // Requires a whole number: "3" passes, while "3a", an empty text, "0" and "9" are refused.
        if (*end || end == upload || channel < 1 || channel > kChannels) {
            machineweb::LogLine("wfedit: upload to channel '%.16s' refused: channels 1...%d", upload, kChannels);
        } else if (!machineweb::PlainFileName(name)) {
            machineweb::LogLine("wfedit: waveform name '%.64s' refused", name);
        } else {
            char parameter[48];
            std::snprintf(parameter, sizeof parameter, kWaveformParameter, static_cast<int>(channel));
            // The parameter is set before the reload, so that the reload finds the new waveform
            // name.
            machineweb::SetParmFromText(parameter, name);
            machineweb::Hooks().reloadInks();
            machineweb::HeadLogLine("Downloading wf via HTTP");
            // Channels count from 1, columns from 0.
            const int column = static_cast<int>(channel) - 1;
            int rows;
            {
                // The lock covers only the reading of the row count, so it is not held during the
                // downloads, one for each row of the column.
                std::lock_guard lock(InstalledHeadList.mutex);
                rows = InstalledHeadList.rows;
            }
            for (int row = 0; row < rows; ++row)
                machineweb::Hooks().downloadWaveform(column, row, name, ColumnInks[column].colourIndex);
        }
    }

    SetBodyFromFile(LoadWebFile("wfedit.html"));
    return kHttpSend;
}
