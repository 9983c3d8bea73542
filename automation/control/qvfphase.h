#pragma once
// Named state of a unit (the step of its state machine), listed for the phase monitor.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QVFphase {
public:
    static constexpr int kTableSize = 128;
    static constexpr int kMaxNames = 64;
    static constexpr int kLabelSize = 32;

    // An empty phase, not listed.
    QVFphase();
    // QVFphase("Wiper", "Idle", "Moving", nullptr): the owner and the state names, ended by null.
    template <class... Names>
    explicit QVFphase(const char* owner, Names... names) : QVFphase() {
        SetNames(owner, std::vector<const char*>{names...});
    }
    ~QVFphase();
    QVFphase(const QVFphase&) = delete;
    QVFphase& operator=(const QVFphase&) = delete;

    // From a comma-separated text (copied; spaces before a name skipped; up to 64 names).
    void SetNames(const char* owner, const char* commaList);
    // From a null-terminated array, used as given.
    void SetNames(const char* owner, const char* const* names);
    // From further arguments ended by null.
    template <class... Names>
    void SetNames(const char* owner, const char* first, const char* second, Names... rest) {
        SetNames(owner, std::vector<const char*>{first, second, rest...});
    }

    void Set(int state);
    operator int() const { return state_; }
    int Next();
    // Logs "<owner>: <state name>" on the automation loop's source.
    void Log();

    const char* Label() const { return label_; }
    const char* Name() const { return name_; }
    int NameCount() const { return count_; }
    bool LogFlag() const { return logFlag_ != 0; }
    void SetLogFlag(bool on) { logFlag_ = on ? 1 : 0; }

    // The phase monitor's view of the table, read under its lock.
    static void ForEach(const std::function<void(QVFphase&)>& visit);
    static int TableCount();

private:
    void SetNames(const char* owner, std::vector<const char*> names);
    void UseNames(const char* const* names);
    void Enter(const char* owner);
    void Leave();

    std::uint8_t logFlag_ = 0;
    char label_[kLabelSize] = {};
    std::unique_ptr<char[]> ownedText_;
    std::vector<const char*> ownedNames_;
    const char* const* names_ = nullptr;
    const char* name_ = "";
    char numberText_[12] = {};
    std::int32_t state_ = 0;
    std::int32_t lastState_ = 0;
    std::int32_t count_ = 0;
};
