#pragma once
// Typed, named configuration values: the registry by id and name, text conversions, the edit protocol,
// and their storage in one ".par" file per group.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frameworklib/core/control/image_var.h"
#include "frameworklib/core/hooks/page_registry.h"
#include "frameworklib/core/hooks/share_hooks.h"

enum ParmType : std::uint8_t {
    PARM_INT8 = 0,
    PARM_UINT8 = 1,
    PARM_INT16 = 2,
    PARM_UINT16 = 3,
    PARM_INT32 = 4,
    PARM_UINT32 = 5,
    PARM_FLOAT = 6,
    PARM_DOUBLE = 7,
    PARM_TEXT = 8,
    PARM_IPV4 = 9,
    PARM_TIME = 10,
    PARM_DATE = 11,
};

class QVFparm;
bool Load();

class QVFparm {
public:
    static constexpr std::size_t kTextSize = 64;

    // Numeric parameters; the bound variable's type selects the type code. Unbound ones pass a typed null.
    QVFparm(const char* name, double min, double def, double max, std::int8_t* bound, std::int32_t id, const char* format);
    QVFparm(const char* name, double min, double def, double max, std::uint8_t* bound, std::int32_t id,
            const char* const* choices, const char* format);
    QVFparm(const char* name, double min, double def, double max, std::int16_t* bound, std::int32_t id, const char* format);
    QVFparm(const char* name, double min, double def, double max, std::uint16_t* bound, std::int32_t id, const char* format);
    QVFparm(const char* name, double min, double def, double max, std::int32_t* bound, std::int32_t id, const char* format);
    QVFparm(const char* name, double min, double def, double max, std::uint32_t* bound, std::int32_t id, const char* format);
    QVFparm(const char* name, double min, double def, double max, float* bound, std::int32_t id, const char* format);
    QVFparm(const char* name, double min, double def, double max, double* bound, std::int32_t id, const char* format);
    // Any numeric type by its code (bound points to a variable of that type, or is null).
    QVFparm(ParmType type, const char* name, double min, double def, double max, void* bound, std::int32_t id,
            const char* format, const char* const* choices = nullptr);
    // Text parameters: "%N" makes an IPv4 address, "%T" a time of day, "%D" a date, anything else a text.
    QVFparm(const char* name, const char* def, char* bound, std::int32_t id, const char* format, const char* excluded);
    QVFparm(const char* name, const char* def, char* bound, std::int32_t id, const char* const* choices);
    QVFparm(const char* name, const char* def, std::int32_t id, const char* format, const char* excluded);
    QVFparm(const QVFparm& other) = default;
    virtual ~QVFparm();

    // Lookup.
    QVFparm* Get(std::int32_t id);
    static QVFparm* GetById(std::int32_t id);
    static QVFparm* Find(const char* name);
    // The same, also before Load (a plain search), for declarations that only fill what is not declared yet.
    static QVFparm* FindDeclared(const char* name);

    // Values and texts.
    bool SetValue(int value, bool notify = true);
    bool SetValue(double value, bool notify = true);
    bool SetText(const char* text, bool notify = true);
    const char* GetText(bool display = true);
    // A value of this numeric parameter as its display text would show it (limits on the keyboard).
    std::string DisplayTextOf(double value) const;
    // The same text as a copy made under the value lock: GetText's buffer is shared by every caller.
    std::string TextCopy(bool display = true);
    void SetTextAndKeep(const char* text);
    void WriteBack();
    void ReadBack();
    bool IsBoundChanged() const;
    void Changed(bool notify);
    void ResetToDefault();
    // A new default (what ResetToDefault restores); the value stays. True when it differs from the old one
    // (a NaN always does).
    bool SetNumber(double value);
    // SetNumber, then ResetToDefault.
    bool SetDefaultAndReset(double value);
    void SetOffset(double offset) { offset_ = offset; }
    void SetRange(double min, double max) {
        min_ = min;
        max_ = max;
    }
    bool IsText() const { return type_ > PARM_DOUBLE; }
    // A text bound to a buffer smaller than the framework's texts: at most bytes - 1 characters are taken
    // (a longer text is refused, or cut with a log line while the files load).
    // The keyboard's entry stops there too.
    void SetTextCapacity(std::size_t bytes) {
        textCapacity_ = bytes < 1 ? 1 : bytes > kTextSize ? kTextSize : bytes;
        if (inputLength_ > static_cast<std::int32_t>(textCapacity_ - 1))
            inputLength_ = static_cast<std::int32_t>(textCapacity_ - 1);
    }
    std::size_t TextCapacity() const { return textCapacity_; }
    bool IsCharRejected(char c) const;

    // Edit protocol of the on-screen keyboard.
    const char* BeginEdit();
    void CommitEdit();
    void CancelEdit();

    // Re-initialisation in place.
    void Reinit(ParmType type, double value, double min, double def, double max, const char* displayText,
                const char* defaultText, const char* format, const char* excluded, const char* choices);
    void ReinitInt32(const char* name, double min, double def, double max, const char* format, std::int32_t id);
    void ReinitDouble(const char* name, double min, double def, double max, const char* format, std::int32_t id);
    void ReinitNumber(ParmType type, const char* name, double min, double def, double max, void* bound,
                      std::int32_t id, const char* format, const char* const* choices);
    void ReinitChoice(const char* name, const char* const* choices, std::int32_t id);

    void SetKeypadPage(const QVFpageRecord* page) { keypadPage_ = page; }
    void SetKeypadPageByName(const char* name);
    const QVFpageRecord* KeypadPage() const { return keypadPage_; }

    // Files, saving and the web form.
    static bool Save(bool rescan);
    static std::optional<std::string> ReadFromFile(const char* key);
    std::string ToJson();

    // Operators on the value (numeric types) or the current text.
    operator int() const;
    operator const char*() const { return text_; }
    explicit operator bool() const { return value_ != 0; }
    bool operator!() const;
    bool operator==(int n) const;
    bool operator!=(int n) const { return !(*this == n); }
    bool operator>(int n) const { return static_cast<int>(value_) > n; }
    bool operator<(int n) const { return static_cast<int>(value_) < n; }
    // The value itself (not its integer part) is below n.
    bool IsBelow(int n) const { return value_ < n; }
    QVFparm& operator=(const QVFparm& other);
    bool operator!=(const QVFparm& other) const;
    bool operator==(const QVFparm& other) const { return !(*this != other); }

    // Fields for the neighbours.
    const char* Name() const { return name_; }
    std::int32_t Id() const { return id_; }
    ParmType Type() const { return type_; }
    double Value() const { return value_; }
    double Min() const { return min_; }
    double Max() const { return max_; }
    double Default() const { return default_; }
    double Offset() const { return offset_; }
    const char* DefaultText() const { return defaultText_; }
    const char* Format() const { return format_; }
    const char* Excluded() const { return excluded_; }
    const char* const* Choices() const { return choices_; }
    bool IsEditing() const { return editing_ != 0; }
    bool IsNumericInput() const { return numericInput_ != 0; }
    std::int32_t InputLength() const { return inputLength_; }
    std::int8_t SignState() const { return signState_; }
    std::int16_t GroupIndex() const { return groupIndex_; }
    void* Bound() const { return bound_; }
    ShareLinkList& Links() { return links_; }
    bool shareWritable = false;
    const char* shareName = nullptr;

    // ParmRegistry and ParmFallback: objects outside the registry.
    struct Unregistered {};
    explicit QVFparm(Unregistered);

private:
    friend struct ParmStore;
    friend bool Load();
    void initNumeric(ParmType type, const char* name, double min, double def, double max, void* bound, std::int32_t id,
                     const char* format, const char* const* choices);
    void initText(const char* name, const char* def, char* bound, std::int32_t id, const char* format,
                  const char* excluded, const char* const* choices);
    void registerParm(ParmType type);
    double boundValue() const;
    // The value with its offset; a negative zero without offset keeps its sign.
    double shownValue() const { return offset_ == 0 ? value_.load() : value_ + offset_; }
    void mark(bool notify);
    bool applyText(const char* text, bool& markAfter);
    bool setNumberText(const char* text);
    bool setClockText(const char* text);
    std::string fileText() const;
    std::string displayText();

    char name_[kTextSize] = {};
    const char* const* choices_ = nullptr;
    const QVFpageRecord* keypadPage_ = nullptr;
    std::int32_t id_ = 0;
    std::uint8_t editing_ = 0;
    std::uint8_t numericInput_ = 0;
    std::int32_t inputLength_ = 0;
    char defaultText_[kTextSize] = {};
    char text_[kTextSize] = {};
    char keptText_[kTextSize] = {};
    double min_ = 0;
    double max_ = 0;
    double default_ = 0;
    ImageVar<double> value_ = 0;  // the loop reads it while a command thread or the web sets it
    double offset_ = 0;
    double keptValue_ = 0;
    ParmType type_ = PARM_TEXT;
    std::int8_t signState_ = 0;
    const char* format_ = "";
    const char* excluded_ = nullptr;
    std::size_t textCapacity_ = kTextSize;
    char textBuffer_[kTextSize] = {};
    std::int16_t groupIndex_ = -1;  // wider than the 128 groups of the original table
    void* bound_ = nullptr;
    ShareLinkList links_;
    // Texts that Reinit copied (format, excluded characters, choices); the pointers above may point into them.
    struct OwnedTexts {
        std::string format;
        std::string excluded;
        std::vector<std::string> choices;
        std::vector<const char*> choiceList;
    };
    std::shared_ptr<const OwnedTexts> ownedTexts_;
};

extern QVFparm ParmRegistry;
extern QVFparm ParmFallback;

// Builds the name index and group table on the first call, starts the saver, then reads every group file.
bool Load();

// Settings for tests: the folder of the group files (empty: the current folder) and the saver's timing.
struct ParmSaverTiming {
    std::chrono::milliseconds debounce{1000};
    std::chrono::milliseconds rescan{10000};
};
void SetParmFolder(const std::string& folder);
void SetParmSaverTiming(const ParmSaverTiming& timing);
// Forgets every parameter and stops the saver, so that a test can declare and load afresh. The parameters
// handed to the registry (KeepParmInRegistry) are deleted; member parameters stay their owners'.
void ResetParmRegistry();
// No group file is written any more in this run (restored files wait for the restart); a reset lifts it.
void HoldParmSaving();
// Hands a parameter made with new to the registry, which deletes it on reset; gives it back (null stays null).
QVFparm* KeepParmInRegistry(QVFparm* parm);

// Sets keys in the group files of folder without a running registry (the wiring of a simulated machine written
// before its start): every other line is kept, each key ends up once in its file. False, with the reason in
// error, when a file could not be read or written.
bool SetParmsInFiles(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& values,
                     std::string& error);

int operator+(int n, const QVFparm& parm);
bool operator!=(int n, const QVFparm& parm);
bool operator<(int n, const QVFparm& parm);
int operator*(int n, const QVFparm& parm);
double operator*(double n, const QVFparm& parm);
