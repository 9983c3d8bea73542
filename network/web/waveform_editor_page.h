#pragma once
// The waveform editor: uploads a waveform (".txt" numbers or the raw body), saves, commits or exports the
// values of its form, and downloads a waveform to a colour channel's heads.
#include <cstdint>
#include <optional>
#include <string>

#include "network/http/qvfhttpresource.h"
#include "printengine/waveform.h"

// The 224 values of a ".txt" upload (decimal numbers separated by any non-digits); none unless exactly 224
// numbers each 0...255.
std::optional<std::string> WaveformFromText(const char* data, std::int32_t length);
// A form value "V<n>" (the value shown, x 10 in the byte): clamped to 0...255, 0 for no number.
std::uint8_t WaveformFormByte(const char* text);

class QVF_HTTP_HTML_Waveform_Editor : public QVFhttpresource {
public:
    static constexpr const char* kTestFolder = "Inks/WFtest";
    static constexpr const char* kInkFolder = "Inks";
    int Serve(HttpRequest& request) override;

private:
    std::string disposition_;  // of the export being sent
};
