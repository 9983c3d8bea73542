// Message queues per thread, sent and posted messages, timers, message time and modal loops.
#include <algorithm>
#include <chrono>
#include <map>

#include "platform/winsys/winsys_internal.h"

namespace winsys {

// A waiting thread looks at the clock at least this often, so a manual clock moved by a test
// and timers due on it are seen without a notification.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

namespace {

// Null selects the steady clock. The pointer is not owned, so a clock must outlive its time as the
// current one.
std::atomic<Clock*> currentClock{nullptr};

}  // namespace

std::int64_t ManualClock::NowMicros() const { return __atomic_load_n(&micros_, __ATOMIC_ACQUIRE); }

void ManualClock::SetMillis(std::int64_t ms) {
    // The release store pairs with the acquire load in NowMicros; 5 ms is kept as 5000.
    __atomic_store_n(&micros_, ms * 1000, __ATOMIC_RELEASE);
    detail::wakeAll();
}

void ManualClock::AdvanceMillis(std::int64_t ms) {
    __atomic_add_fetch(&micros_, ms * 1000, __ATOMIC_ACQ_REL);
    detail::wakeAll();
}

void SetClock(Clock* clock) {
    currentClock.store(clock);
    detail::wakeAll();
}

namespace detail {
namespace {

std::mutex registryMutex;
// The caller holds registryMutex. The map is never destroyed, so threads still running at process
// exit can use it.
std::map<std::thread::id, std::shared_ptr<ThreadQueue>>& queues() {
    static auto* map = new std::map<std::thread::id, std::shared_ptr<ThreadQueue>>;
    return *map;
}
thread_local std::uint32_t lastMessageTime = 0;

}  // namespace

std::int64_t nowMicros() {
    if (Clock* c = currentClock.load()) return c->NowMicros();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t nowMillis() { return nowMicros() / 1000; }

// Creates the queue on first use, so a message can be queued for a thread that has not yet asked
// for one itself.
std::shared_ptr<ThreadQueue> queueOf(std::thread::id thread) {
    std::lock_guard lock(registryMutex);
    auto& q = queues()[thread];
    if (!q) q = std::make_shared<ThreadQueue>();
    return q;
}

std::shared_ptr<ThreadQueue> currentQueue() { return queueOf(std::this_thread::get_id()); }

void wakeAll() {
    // The list is copied first, so registryMutex is not held while the queues are locked one by
    // one.
    std::vector<std::shared_ptr<ThreadQueue>> all;
    {
        std::lock_guard lock(registryMutex);
        for (auto& [id, q] : queues()) all.push_back(q);
    }
    for (auto& q : all) {
        // A thread that has just looked for due timers holds this mutex until it waits, so the
        // notification cannot fall between the look and the wait.
        std::lock_guard lock(q->mutex);
        q->wake.notify_all();
    }
}

void setMessageTime(std::uint32_t t) { lastMessageTime = t; }
std::uint32_t messageTime() { return lastMessageTime; }

}  // namespace detail
}  // namespace winsys

using winsys::detail::currentQueue;
using winsys::detail::isLive;
using winsys::detail::messageTime;
using winsys::detail::nowMicros;
using winsys::detail::nowMillis;
using winsys::detail::screenMutex;
using winsys::detail::setMessageTime;
using winsys::detail::topLevel;

namespace {

// Runs on the receiving thread while the sender waits in SendMessage.
void runSent(SentMessage* item) {
    item->result = DispatchMessage(&item->msg);
    // A copy of the pointer, because the item lives on the sender's stack and may be gone as soon
    // as done is seen.
    auto reply = item->replyTo;
    std::lock_guard lock(reply->mutex);
    item->done = true;
    reply->wake.notify_all();
}

// Cut to 32 bits, so it wraps to 0 after about 49.7 days.
std::uint32_t tick32() { return static_cast<std::uint32_t>(nowMillis()); }

// One step of a thread's queue: a sent message is handled here and counts as handled; otherwise
// the next posted message, a pending paint or a due timer is taken out. Returns false when
// nothing is ready.
enum class Step { None, Handled, Message };

// The caller holds q.mutex and holds it again on return, but it is released in between, so the
// queue may have changed. The order is sent, posted, quit, paint, timer: WM_QUIT comes only after
// the posted messages, and a busy queue holds back paints and timers.
Step takeOne(ThreadQueue& q, std::unique_lock<std::mutex>& lock, MSG* out) {
    if (!q.sent.empty()) {
        SentMessage* item = q.sent.front();
        q.sent.pop_front();
        // The handler may post to or send from this thread, which locks q.mutex again.
        lock.unlock();
        runSent(item);
        lock.lock();
        return Step::Handled;
    }
    if (!q.posted.empty()) {
        *out = q.posted.front();
        q.posted.pop_front();
        return Step::Message;
    }
    if (q.quit) {
        *out = MSG{};
        out->message = WM_QUIT;
        out->wParam = static_cast<WPARAM>(q.quitCode);
        q.quit = false;
        return Step::Message;
    }
    {
        // The queue is unlocked before the screen is locked, so this step never holds both
        // mutexes.
        lock.unlock();
        HWND paint = nullptr;
        {
            std::lock_guard screen(screenMutex());
            auto self = std::this_thread::get_id();
            // A depth-first walk over copies of the handles; a window is tested before its
            // children, so a parent paints before them.
            std::vector<HWND> stack(topLevel().begin(), topLevel().end());
            while (!stack.empty() && !paint) {
                HWND h = stack.back();
                stack.pop_back();
                if (h->owner == self && h->needsPaint) {
                    // Cleared when the message is made, so one request does not give a second
                    // WM_PAINT.
                    h->needsPaint = false;
                    paint = h;
                }
                for (HWND c : h->children) stack.push_back(c);
            }
        }
        lock.lock();
        if (paint) {
            *out = MSG{};
            out->hwnd = paint;
            out->message = WM_PAINT;
            out->time = tick32();
            return Step::Message;
        }
    }
    std::int64_t now = nowMillis();
    Timer* due = nullptr;
    // Picks the timer that is longest overdue; on a tie the earlier entry in the list wins.
    for (Timer& t : q.timers)
        if (t.dueMs <= now && (!due || t.dueMs < due->dueMs)) due = &t;
    if (due) {
        // Counted from now, not from the missed time, so a late thread gets one message instead of
        // a burst. A 100 ms timer due at 1000 and taken at 1350 is next due at 1450.
        due->dueMs = now + due->periodMs;
        *out = MSG{};
        out->hwnd = due->hwnd;
        out->message = WM_TIMER;
        out->wParam = due->id;
        out->time = static_cast<std::uint32_t>(now);
        return Step::Message;
    }
    return Step::None;
}

void waitForWork(ThreadQueue& q, std::unique_lock<std::mutex>& lock) {
    // May also return with nothing to do, so callers look at the queue again in a loop.
    q.wake.wait_for(lock, winsys::kPollInterval);
}

}  // namespace

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<ThreadQueue> q;
    {
        std::lock_guard screen(screenMutex());
        if (!isLive(hwnd)) return false;
        // The shared pointer keeps the queue alive even if the window is destroyed after the lock
        // is released.
        q = hwnd->queue;
    }
    MSG msg;
    msg.hwnd = hwnd;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = tick32();
    // Called before the queue is locked, because it takes the screen mutex.
    GetCursorPos(&msg.pt);
    std::lock_guard lock(q->mutex);
    q->posted.push_back(msg);
    q->wake.notify_all();
    return true;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<ThreadQueue> target;
    std::thread::id owner;
    {
        std::lock_guard screen(screenMutex());
        if (!isLive(hwnd)) return 0;
        target = hwnd->queue;
        owner = hwnd->owner;
    }
    MSG msg;
    msg.hwnd = hwnd;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = tick32();
    // On the owner's own thread the window procedure is called directly; queueing would leave this
    // thread waiting for itself.
    if (owner == std::this_thread::get_id()) return DispatchMessage(&msg);

    auto self = currentQueue();
    // The target's queue gets a pointer to this local, so the function must not return while the
    // item is queued or being handled.
    SentMessage item{msg, 0, false, self};
    {
        std::lock_guard lock(target->mutex);
        target->sent.push_back(&item);
        target->wake.notify_all();
    }
    // While waiting, messages sent to this thread are handled, so two threads sending to each
    // other do not deadlock.
    std::unique_lock lock(self->mutex);
    // Read under self->mutex, the same mutex runSent holds when it sets the flag.
    while (!item.done) {
        if (!self->sent.empty()) {
            SentMessage* incoming = self->sent.front();
            self->sent.pop_front();
            lock.unlock();
            runSent(incoming);
            lock.lock();
            continue;
        }
        // The target may have been destroyed with the message still queued.
        {
            // This thread's queue is unlocked before the screen and the target are locked, so two
            // threads sending to each other never each hold a mutex the other wants.
            lock.unlock();
            bool live;
            {
                std::lock_guard screen(screenMutex());
                live = isLive(hwnd);
            }
            if (!live) {
                std::lock_guard tl(target->mutex);
                auto it = std::find(target->sent.begin(), target->sent.end(), &item);
                // If the item is no longer queued, the target thread has taken it and will still
                // set done, so the wait goes on.
                if (it != target->sent.end()) {
                    target->sent.erase(it);
                    return 0;
                }
            }
            lock.lock();
        }
        // Tested again because the reply may have come while the lock was released, and its
        // notification would have been missed.
        if (!item.done) self->wake.wait_for(lock, winsys::kPollInterval);
    }
    return item.result;
}

void PostQuitMessage(int exitCode) {
    auto q = currentQueue();
    std::lock_guard lock(q->mutex);
    // A flag, not a queued message: two calls before it is read give one WM_QUIT with the later
    // code.
    q->quit = true;
    q->quitCode = exitCode;
    q->wake.notify_all();
}

// The window and range filters are ignored. Blocks until a message is ready, handling sent
// messages meanwhile.
bool GetMessage(MSG* msg, HWND, UINT, UINT) {
    auto q = currentQueue();
    std::unique_lock lock(q->mutex);
    while (true) {
        Step s = takeOne(*q, lock, msg);
        if (s == Step::Message) {
            setMessageTime(msg->time);
            return msg->message != WM_QUIT;
        }
        // After a handled message the queue is looked at again at once; only an empty step waits.
        if (s == Step::None) waitForWork(*q, lock);
    }
}

bool PeekMessage(MSG* msg, HWND, UINT, UINT, UINT removeFlags) {
    auto q = currentQueue();
    std::unique_lock lock(q->mutex);
    while (true) {
        Step s = takeOne(*q, lock, msg);
        if (s == Step::Handled) continue;
        if (s == Step::None) return false;
        // A posted message that is only peeked at goes back to the front, ahead of the other
        // posted ones.
        if (!(removeFlags & PM_REMOVE) && msg->message != WM_TIMER && msg->message != WM_PAINT &&
            msg->message != WM_QUIT)
            q->posted.push_front(*msg);
        else
            setMessageTime(msg->time);
        return true;
    }
}

LRESULT DispatchMessage(const MSG* msg) {
    if (!msg || !msg->hwnd) return 0;
    WNDPROC proc;
    {
        // The lock covers only the lookup; the procedure runs without it, as it may call functions
        // that lock the screen.
        std::lock_guard screen(screenMutex());
        if (!isLive(msg->hwnd)) return 0;
        proc = msg->hwnd->proc;
    }
    return proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

// Runs until nothing is ready and returns the number of messages dispatched; sent messages handled
// on the way are not counted.
int PumpMessages() {
    int handled = 0;
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // Taking WM_QUIT cleared the flag, so it is set again for the loop that called this
            // one.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        DispatchMessage(&msg);
        ++handled;
    }
    return handled;
}

std::uint32_t GetMessageTime() { return messageTime(); }
std::uint32_t GetTickCount() { return tick32(); }
std::uint64_t GetTickCount64() { return static_cast<std::uint64_t>(nowMillis()); }

bool QueryPerformanceCounter(std::int64_t* count) {
    if (!count) return false;
    *count = nowMicros();
    return true;
}

bool QueryPerformanceFrequency(std::int64_t* frequency) {
    if (!frequency) return false;
    *frequency = 1000000;
    return true;
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, void*) {
    std::shared_ptr<ThreadQueue> q;
    {
        std::lock_guard screen(screenMutex());
        if (!isLive(hwnd)) return 0;
        q = hwnd->queue;
    }
    // Win32 raises periods below 10 ms to 10 ms.
    std::int64_t period = std::max<UINT>(elapse, 10);
    std::lock_guard lock(q->mutex);
    // Setting an id again on the same window restarts that timer with the new period instead of
    // adding a second.
    for (Timer& t : q->timers) {
        if (t.hwnd == hwnd && t.id == id) {
            t.periodMs = period;
            t.dueMs = nowMillis() + period;
            return id;
        }
    }
    q->timers.push_back({hwnd, id, period, nowMillis() + period});
    q->wake.notify_all();
    return id;
}

bool KillTimer(HWND hwnd, UINT_PTR id) {
    std::shared_ptr<ThreadQueue> q;
    {
        std::lock_guard screen(screenMutex());
        if (!isLive(hwnd)) return false;
        q = hwnd->queue;
    }
    std::lock_guard lock(q->mutex);
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    if (it == q->timers.end()) return false;
    q->timers.erase(it);
    return true;
}

namespace winsys::detail {

// Reads the window's queue without a check, so it must be called while the window object still
// exists.
void dropTimers(HWND hwnd) {
    auto q = hwnd->queue;
    std::lock_guard lock(q->mutex);
    std::erase_if(q->timers, [hwnd](const Timer& t) { return t.hwnd == hwnd; });
}

}  // namespace winsys::detail

int RunModalLoop(HWND hwnd) {
    {
        std::lock_guard screen(screenMutex());
        if (!isLive(hwnd)) return -1;
        // Reset on each run, so an end left over from an earlier loop does not stop this one.
        hwnd->continueModal = true;
        hwnd->modalEnding = false;
    }
    MSG msg;
    while (true) {
        {
            // Checked before each message, because the one just dispatched may have ended the loop
            // or destroyed the window.
            std::lock_guard screen(screenMutex());
            if (!isLive(hwnd)) return -1;
            if (!hwnd->continueModal) return hwnd->modalResult;
        }
        if (!GetMessage(&msg, nullptr, 0, 0)) {
            // WM_QUIT ends every loop; the outer ones see it again.
            PostQuitMessage(static_cast<int>(msg.wParam));
            return -1;
        }
        // Messages for the thread's other windows are dispatched too, so they keep working during
        // the loop.
        DispatchMessage(&msg);
    }
}

void EndModalLoop(HWND hwnd, int result) {
    {
        std::lock_guard screen(screenMutex());
        if (!isLive(hwnd)) return;
        hwnd->modalResult = result;
        hwnd->continueModal = false;
        hwnd->modalEnding = true;
    }
    // Wakes the owner thread's GetMessage so the loop sees the change.
    PostMessage(hwnd, WM_NULL, 0, 0);
}

// Stays true after the loop has ended, until the next RunModalLoop on the window; a destroyed
// window also counts as ending.
bool IsModalLoopEnding(HWND hwnd) {
    std::lock_guard screen(screenMutex());
    return !isLive(hwnd) || hwnd->modalEnding;
}
