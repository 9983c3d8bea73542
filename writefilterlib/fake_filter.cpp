/*
 * Simulates a write filter in memory. A FakeState holds the settings, the planned failures and the
 * records, and is shared by a test and the FakeFilter working on it. A filter operation logs its
 * call, throws if its failure is planned, and only after that changes the state. One mutex in each
 * state guards both sides, while a separate global mutex guards which state is selected.
 */
#include "writefilterlib/fake_filter.h"

#include "corelib/text.h"
#include "writefilterlib/fbwf_filter.h"
#include "writefilterlib/file_path.h"

namespace qv::writefilter::fake {

namespace {
std::mutex g_selectMutex;
std::shared_ptr<FakeState> g_selected;
}  // namespace

void select(std::shared_ptr<FakeState> state) {
    std::lock_guard lock(g_selectMutex);
    g_selected = std::move(state);
}

// Hands out a shared owner copied under the lock, so the state stays alive for the caller even if
// another one is selected meanwhile.
std::shared_ptr<FakeState> selected() {
    std::lock_guard lock(g_selectMutex);
    return g_selected;
}

void FakeState::setPresent(bool present) {
    std::lock_guard lock(mutex_);
    present_ = present;
}

// Replaces the whole set, so passing a default Failures cancels all planned failures.
void FakeState::setFailures(const Failures& failures, std::uint32_t errorCode) {
    std::lock_guard lock(mutex_);
    failures_ = failures;
    errorCode_ = errorCode;
}

void FakeState::setState(bool current, bool next) {
    std::lock_guard lock(mutex_);
    current_ = current;
    next_ = next;
}

// The next-session flag keeps its value: from current false and next true, both are true
// afterwards, and a second reboot changes nothing.
void FakeState::reboot() {
    std::lock_guard lock(mutex_);
    current_ = next_;
}

bool FakeState::present() const {
    std::lock_guard lock(mutex_);
    return present_;
}

bool FakeState::currentEnabled() const {
    std::lock_guard lock(mutex_);
    return current_;
}

bool FakeState::nextEnabled() const {
    std::lock_guard lock(mutex_);
    return next_;
}

std::vector<std::string> FakeState::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeState::commits() const {
    std::lock_guard lock(mutex_);
    return commits_;
}

void FakeState::clearRecords() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    commits_.clear();
}

void FakeFilter::init(const WriteFilterParams&) {
    std::lock_guard lock(state_->mutex_);
    // Logged ahead of the checks, so a refused init still shows up in calls().
    state_->calls_.push_back("init");
    if (initialized_) throw WriteFilterException("bad api call (filter already initialized)");
    // Unlike the planned failure below, this one carries kFilterNotPresent, so a caller can tell
    // an absent filter from a failing one.
    if (!state_->present_) throw WriteFilterException(std::string("cannot load library '") + fbwf::kLibraryName + "'", kFilterNotPresent);
    if (state_->failures_.init)
        throw WriteFilterException(withErrorCode("could not initialize write filter", state_->errorCode_));
    initialized_ = true;
}

void FakeFilter::release() {
    std::lock_guard lock(state_->mutex_);
    // Releasing an uninitialized filter is a silent no-op and leaves no "release" entry.
    if (!initialized_) return;
    state_->calls_.push_back("release");
    // Cleared before the planned failure throws, so the filter counts as released either way and a
    // repeated call returns early.
    initialized_ = false;
    if (state_->failures_.release)
        throw WriteFilterException(withErrorCode("could not release write filter", state_->errorCode_));
}

void FakeFilter::queryState(bool& current, bool& next) {
    std::lock_guard lock(state_->mutex_);
    state_->calls_.push_back("query");
    if (state_->failures_.query)
        throw WriteFilterException(withErrorCode("could not query write filter state", state_->errorCode_));
    current = state_->current_;
    next = state_->next_;
}

void FakeFilter::enable() {
    std::lock_guard lock(state_->mutex_);
    state_->calls_.push_back("enable");
    if (state_->failures_.enable)
        throw WriteFilterException(withErrorCode("could not enable write filter", state_->errorCode_));
    state_->next_ = true;
}

void FakeFilter::disable() {
    std::lock_guard lock(state_->mutex_);
    state_->calls_.push_back("disable");
    if (state_->failures_.disable)
        throw WriteFilterException(withErrorCode("could not disable write filter", state_->errorCode_));
    state_->next_ = false;
}

void FakeFilter::commitFile(const std::string& utf8Path) {
    // Runs before the lock and the log: if preparing the path throws, no "commit" entry appears.
    CommitPath path = prepareCommitPath(utf8Path);
    std::lock_guard lock(state_->mutex_);
    state_->calls_.push_back("commit");
    if (state_->failures_.commit)
        throw WriteFilterException(withErrorCode("cannot commit file '" + utf8Path + "'", state_->errorCode_));
    // Reached only by commits that succeed, whereas calls() also counts the refused ones.
    state_->commits_.push_back(text::wide_to_utf8(path.volume + path.file));
}

}  // namespace qv::writefilter::fake
