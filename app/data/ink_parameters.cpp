/*
 * Moves the ink set between the parameter store and a plain InkSet structure. ReadInkSet gathers
 * the channel settings, the layout values and the machine model. WriteInkSet returns only names,
 * colours and the dual mode, so changes to the other fields of an InkSet are not stored.
 */
#include "app/data/ink_parameters.h"

#include <cstdio>
#include <cstring>

#include "frameworklib/core/parm/qvfparm.h"
#include "state/machine_model.h"

namespace {

constexpr const char* kWaveformKey = "InkSet.Color%d.InkWaveform";
constexpr const char* kColourKey = "InkSet.Color%d.ColorIndex";
constexpr const char* kPartNumberKey = "InkSet.Color%d.InkPartNumber";
constexpr const char* kColoursKey = "HeadsLayout.NumberOfColors";
constexpr const char* kDualModeKey = "InkSet.EnableDualCMYKmode";
constexpr const char* kForceDualKey = "HeadsLayout.ForceDualCMYK";
constexpr const char* kHeadsKey = "HeadsLayout.NumberOfHeads";

// Channels count from 0 in the code but from 1 in the keys: channel 0 with the waveform format
// gives "InkSet.Color1.InkWaveform".
std::string channelKey(const char* format, int channel) {
    char key[64];
    std::snprintf(key, sizeof key, format, channel + 1);
    return key;
}

// Turns the shared fallback parameter into null, so that a missing key keeps the caller's default
// and WriteInkSet never writes into the fallback.
QVFparm* find(const std::string& key) {
    QVFparm* parm = QVFparm::Find(key.c_str());
    return parm == &ParmFallback ? nullptr : parm;
}

// Any fraction in the parameter's value is cut off.
int number(const char* key, int fallback) {
    QVFparm* parm = find(key);
    return parm ? static_cast<int>(parm->Value()) : fallback;
}

}  // namespace

InkSet ReadInkSet() {
    InkSet set;
    for (int c = 0; c < 8; ++c) {
        InkChannelSetting& ch = set.channels[c];
        if (QVFparm* p = find(channelKey(kWaveformKey, c))) ch.name = p->TextCopy(false);
        if (QVFparm* p = find(channelKey(kPartNumberKey, c))) ch.partNumber = p->TextCopy(false);
        if (QVFparm* p = find(channelKey(kColourKey, c))) ch.colour = static_cast<int>(p->Value());
    }
    // The structure's own initial value is passed as the fallback, which keeps the defaults in one
    // place.
    set.numberOfColors = number(kColoursKey, set.numberOfColors);
    set.dualMode = number(kDualModeKey, set.dualMode);
    set.forceDual = number(kForceDualKey, 0) != 0;
    set.numberOfHeads = number(kHeadsKey, set.numberOfHeads);
    set.model = MachineModelCode;
    return set;
}

void WriteInkSet(const InkSet& set) {
    for (int c = 0; c < 8; ++c) {
        const InkChannelSetting& ch = set.channels[c];
        // Compared first so that an unchanged parameter is not set again.
        if (QVFparm* p = find(channelKey(kWaveformKey, c)); p && p->TextCopy(false) != ch.name)
            p->SetText(ch.name.c_str());
        if (QVFparm* p = find(channelKey(kColourKey, c)); p && static_cast<int>(p->Value()) != ch.colour)
            p->SetValue(ch.colour);
    }
    if (QVFparm* p = find(kDualModeKey); p && static_cast<int>(p->Value()) != set.dualMode) p->SetValue(set.dualMode);
}
