#pragma once
// The motion diagnostics page's LEDs: the binding table that ties each LED to a machine status code, the
// "Inputs" column with one LED per input this machine has, and the update that lights them and writes the
// fold-sensor, dancer and diameter readings into their texts.
#include <array>
#include <cstdint>

class QVFpage;

// The colour of a drive status of the diagnostics rows (QVFdrv::GetStatusText codes): red for an error, yellow
// for a warning, green when ready, none when offline or not ready.
std::uint32_t DiagStatusColour(int statusCode);

struct DiagLedBinding {
    std::int16_t id = 0;
    std::int16_t code = 0;
};

class DiagIndicators {
public:
    static constexpr int kTableRows = 64;  // the last row ends the table
    static constexpr int kFirstInputId = 1484;
    static constexpr int kInputCount = 32;

    // A new declaration: no bindings, no remembered input LEDs.
    void Begin();
    // Appends a binding; false (logged) once 63 are held.
    bool Bind(int id, int code);
    // The "Inputs" column at the right edge of a screen that wide (pixels), then the end row.
    void DeclareInputs(QVFpage* target, int screenWidth);
    // Lights the bound LEDs and writes the value texts into the remembered input LEDs.
    void Update(QVFpage& page) const;

    int Count() const { return count_; }
    const DiagLedBinding& Row(int i) const { return table_[i]; }
    // The input LED remembered for a status code (0: none on this machine).
    int Remembered(int code) const;

    // Whether row n (0-based, list order) of the input list exists on this machine now.
    static bool InputExists(int n);

private:
    std::array<DiagLedBinding, kTableRows> table_{};
    int count_ = 0;
    // The LEDs of the codes 86, 84, 173 to 183, whose text the update rewrites.
    std::array<int, 13> remembered_{};
};
