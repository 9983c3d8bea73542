/*
 * Holds the texts that parameters offer as choices, where a value is the position of its text in a
 * null-terminated array. Fixed lists are plain constants, and the dryer list is picked by machine
 * model. MakeChoiceList builds further lists that are never freed, while ChoiceSlots rewrites its
 * texts in place, so a pointer to its list stays valid across fills.
 */
#include "app/parameters/choice_lists.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "state/machine_model.h"

const char* const* MakeChoiceList(std::initializer_list<const char*> texts) {
    static std::mutex mutex;
    static std::deque<std::vector<const char*>> lists;
    std::lock_guard lock(mutex);
    // Only the pointers are stored, so the texts themselves must live as long as the list, as
    // string literals do.
    std::vector<const char*>& list = lists.emplace_back(texts);
    // May move the vector's storage, which is why data() is taken only afterwards.
    list.push_back(nullptr);
    return list.data();
}

const char* const kNotInstalledInstalled[] = {"Not installed", "Installed", nullptr};
const char* const kDisabledEnabled[] = {"<Disabled>", "<Enabled>", nullptr};
const char* const kStandardPneumatic[] = {"Standard", "Pneumatic", nullptr};
const char* const kPercentSteps[12] = {"0 %",  "10 %", "20 %", "30 %", "40 %",  "50 %",
                                     "60 %", "70 %", "80 %", "90 %", "100 %", nullptr};
const char* const InkColourNames[] = {
    "<Unused>",      "<Black>",        "<Grey>",         "<Red>",         "<Orange>",        "<Golden Yellow>",
    "<Yellow>",      "<Green>",        "<Cyan>",         "<Blue>",        "<Violet>",        "<Magenta>",
    "<White>",       "<Transparent>",  "<Light Grey>",   "<Light Red>",   "<Light Orange>",  "<Light Yellow>",
    "<Light Green>", "<Light Cyan>",   "<Light Blue>",   "<Light Violet>", "<Light Magenta>", "<Rhodamine>",
    "<Flavine>",     nullptr};
// 25 names and the ending null. The last name has index 24, the limit the ink events check before
// they read a name.
static_assert(std::size(InkColourNames) == 26);
const char* const kWidenerChoices[] = {"Not installed", "QV Widener", "E+L Widener", nullptr};

namespace {
const char* const kDryersOlder[] = {"Not installed", "Built-in Nimbo-H", "Calor-A V1.0", "Calor-A V1.5", nullptr};
const char* const kDryersModel8[] = {"Not installed", "Installed", "Installed with sensor", nullptr};
const char* const kDryersFanHeater[] = {"Not installed", "Fan heater", nullptr};
const char* const kDryersBrisa[] = {"Not installed", "QV Brisa-E", "3rd party via QV-Link", nullptr};
// Indexed by machine model, so the order matters: models 12 and 13 get the Brisa list, model 14
// the fan heater.
const char* const* const kDryerLists[kMachineModelCount] = {
    kDryersOlder,   kDryersOlder,     kDryersOlder,     kDryersOlder, kDryersOlder,
    kDryersOlder,   kDryersOlder,     kNotInstalledInstalled, kDryersModel8, kNotInstalledInstalled,
    kDryersFanHeater, kDryersFanHeater, kDryersBrisa,     kDryersBrisa, kDryersFanHeater,
};
}  // namespace

const char* const* DryerChoiceLists(int model) {
    return model >= 0 && model < kMachineModelCount ? kDryerLists[model] : kDryerLists[0];
}

ChoiceSlots ActiveRowsChoiceSlots;
ChoiceSlots PrintModeChoiceSlots;
ChoiceSlots DirectionChoiceSlots;
ChoiceSlots DotSizeChoiceSlots;

void ChoiceSlots::Fill(const std::vector<std::string>& texts) {
    // Of 130 texts the first 128 are kept; the null then goes into list_[128], the one extra
    // entry.
    const int n = std::min<int>(static_cast<int>(texts.size()), kCount);
    // The list ends first, so that no reader walks into slots being written.
    list_[0] = nullptr;
    for (int i = 0; i < n; ++i) {
        // A text of 60 bytes keeps its first 47, which leaves room for the ending zero.
        const std::size_t length = std::min<std::size_t>(texts[i].size(), kTextMax);
        std::memcpy(texts_[i], texts[i].data(), length);
        texts_[i][length] = 0;
    }
    // Runs backwards so the end is in place before the texts. With n = 3 it sets list_[3] to null,
    // then list_[2] and list_[1]; list_[0] comes last and makes the list visible again.
    for (int i = n; i > 0; --i) list_[i] = i == n ? nullptr : texts_[i];
    list_[0] = n > 0 ? texts_[0] : nullptr;
}
