/*
 * Tests the log dispatcher, where log() queues a record and a worker thread hands it to the
 * connected subscribers. Subscribers append to a shared vector under the fixture's own mutex, and
 * the test thread waits for an end mark before comparing. Holding the manager's mutex keeps the
 * worker from delivering, which makes batches, overflow and delivery on the calling thread
 * predictable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corelib/log/log_manager.h"
#include "corelib/qv.h"

using namespace std::chrono_literals;
using qv::log::LogManager;
using qv::log::MessagePtr;

namespace {

// The dispatcher as the library creates it, with subscribers that record what reaches them.
class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        qv::initialize(qv::kInitLogManager);
        ASSERT_TRUE(LogManager::exists());
        log = LogManager::instance();
    }
    void TearDown() override { qv::shutdown(); }

    // Subscriber "name" appends "name:textA" to the shared record.
    boost::signals2::connection subscribe(const std::string& name) {
        // Runs on whichever thread delivers, usually the worker, hence the lock. The lambda keeps
        // a pointer to the fixture; TearDown shuts the library down before the fixture's members
        // are destroyed.
        return log->connect([this, name](const MessagePtr& m) {
            std::lock_guard lock(mutex);
            seen.push_back(name + ":" + m->textA);
        });
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex);
        return seen;
    }
    // Posts an end mark and waits until the worker has delivered it.
    bool deliveredUpToMark(const std::string& subscriber = "s") {
        // Level 1000 clears the highest minimum used here, 7, but the mark also needs logging to
        // be enabled.
        log->log("mark", "", 1000, "", 0, "");
        return markArrived(subscriber);
    }
    // Polls for up to five seconds until the newest entry is the named subscriber's mark, then
    // removes it so that callers compare real records alone. With several subscribers, name the
    // one connected last: an earlier one's mark would be followed by another entry. The lock is
    // released between the look and pop_back, so nothing may be posted after the mark.
    bool markArrived(const std::string& subscriber = "s") {
        auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            auto r = received();
            if (!r.empty() && r.back() == subscriber + ":mark") {
                std::lock_guard lock(mutex);
                seen.pop_back();
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    LogManager* log = nullptr;
    std::mutex mutex;
    std::vector<std::string> seen;
};

}  // namespace

TEST_F(Dispatcher, LevelsAndEnableFilter) {
    EXPECT_TRUE(log->isEnabled());
    EXPECT_EQ(log->getLevel(), 2u);
    subscribe("s");
    struct Case {
        std::uint32_t minimum;
        bool enabled;
        std::uint32_t level;
        bool delivered;
    };
    // A record passes when logging is enabled and its level is at least the minimum: with minimum
    // 7, level 6 is dropped and 7 goes through. The largest 32-bit level checks that the
    // comparison is unsigned.
    const std::vector<Case> cases = {
        {2, true, 1, false}, {2, true, 2, true},  {2, true, 0xFFFFFFFF, true}, {0, true, 0, true},
        {0, false, 5, false}, {7, true, 6, false}, {7, true, 7, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        log->setLevel(c.minimum);
        log->setEnabled(c.enabled);
        EXPECT_EQ(log->getLevel(), c.minimum);
        log->log("r" + std::to_string(i), "b", c.level, "c", 42, "d");
        // Enabled again right after the post, possibly before the worker has looked. A record
        // logged while disabled must still be missing, so the filter has to decide inside log(),
        // not at delivery.
        log->setEnabled(true);
        ASSERT_TRUE(deliveredUpToMark());
        EXPECT_EQ(received(), c.delivered ? std::vector<std::string>{"s:r" + std::to_string(i)}
                                          : std::vector<std::string>{});
        std::lock_guard lock(mutex);
        seen.clear();
    }
}

TEST_F(Dispatcher, RecordsKeepTheirFieldsAndReachSubscribersInOrder) {
    MessagePtr kept;
    log->connect([&](const MessagePtr& m) {
        if (m->textA == "first") kept = m;
    });
    subscribe("one");
    subscribe("two");
    auto before = boost::posix_time::microsec_clock::local_time();
    {
        // Held off while posting, so the whole batch goes out in one run.
        std::lock_guard hold(log->getMutex());
        log->log("first", "B", 3, "C", -7, "D");
        for (int i = 0; i < 50; ++i) log->log(std::to_string(i), "", 2, "", i, "");
    }
    ASSERT_TRUE(deliveredUpToMark("two"));
    std::vector<std::string> expected;
    for (std::string text : {std::string("first")}) expected.insert(expected.end(), {"one:" + text, "two:" + text});
    for (int i = 0; i < 50; ++i) expected.insert(expected.end(), {"one:" + std::to_string(i), "two:" + std::to_string(i)});
    // markArrived took away "two:mark", the last entry, so the mark of "one" is still in the
    // record.
    expected.push_back("one:mark");
    EXPECT_EQ(received(), expected);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->textA, "first");
    EXPECT_EQ(kept->textB, "B");
    EXPECT_EQ(kept->level, 3u);
    EXPECT_EQ(kept->textC, "C");
    EXPECT_EQ(kept->number, -7);
    EXPECT_EQ(kept->textD, "D");
    // The two clock readings around the posts bound the stamp, which must be local time like them.
    EXPECT_GE(kept->time, before);
    EXPECT_LE(kept->time, boost::posix_time::microsec_clock::local_time());
}

TEST_F(Dispatcher, DeliveryOnTheCallingThread) {
    std::lock_guard hold(log->getMutex());  // the worker cannot deliver meanwhile; recursive for us
    EXPECT_FALSE(log->dispatchPending()) << "empty queue";
    log->log("nobody", "", 2, "", 0, "");
    // The result tells whether records were taken from the queue, not whether someone received
    // them. This one is gone, so the subscriber connected next finds nothing.
    EXPECT_TRUE(log->dispatchPending()) << "consumed without subscribers";
    log->connect([this](const MessagePtr& m) {
        {
            std::lock_guard lock(mutex);
            seen.push_back(m->textA);
        }
        // Logging from inside a subscriber queues the new record behind "second". The same
        // dispatchPending() call must pick it up, which gives first, second, inner.
        if (m->textA == "first") log->log("inner", "", 2, "", 0, "");
    });
    EXPECT_FALSE(log->dispatchPending());
    log->log("first", "", 2, "", 0, "");
    log->log("second", "", 2, "", 0, "");
    EXPECT_TRUE(log->dispatchPending());
    EXPECT_EQ(received(), (std::vector<std::string>{"first", "second", "inner"}));
}

TEST_F(Dispatcher, ThrowingSubscriberDoesNotStopDelivery) {
    log->connect([](const MessagePtr& m) {
        if (m->textA != "mark") throw std::runtime_error("subscriber broke");
    });
    // An int is not a std::exception, so the dispatcher has to catch everything. Both throwing
    // subscribers are connected before "s", so its records arrive only if delivery continues past
    // them.
    log->connect([](const MessagePtr&) { throw 5; });
    subscribe("s");
    log->log("a", "", 2, "", 0, "");
    ASSERT_TRUE(deliveredUpToMark());
    log->log("b", "", 2, "", 0, "");
    ASSERT_TRUE(deliveredUpToMark()) << "the worker goes on";
    EXPECT_EQ(received(), (std::vector<std::string>{"s:a", "s:b"}));
}

TEST_F(Dispatcher, FullQueueDropsTheOldestAndCountsThem) {
    subscribe("s");
    log->setQueueLimit(10);
    EXPECT_EQ(log->getQueueLimit(), 10u);
    {
        std::lock_guard hold(log->getMutex());
        for (int i = 0; i < 25; ++i) log->log(std::to_string(i), "", 2, "", 0, "");
        // The mark is posted under the hold and fills one of the ten places, leaving nine for the
        // numbers. That is why markArrived() is called directly instead of posting another mark.
        log->log("mark", "", 2, "", 0, "");
    }
    ASSERT_TRUE(markArrived());
    auto r = received();
    // The worker may have taken the first record before the queue filled up.
    ASSERT_GE(r.size(), 9u);
    ASSERT_LE(r.size(), 10u);
    // If the worker took nothing early, 16 to 24 arrive, nine records, and 16 were dropped. If it
    // already held record 0, ten arrive and 15 were dropped. Either way received and dropped add
    // up to 25, and the last nine are 16 to 24.
    EXPECT_EQ(log->getDropped(), 25 - r.size());
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(r[r.size() - 9 + i], "s:" + std::to_string(16 + i));
}

TEST_F(Dispatcher, DestructionDeliversEverythingAndDisconnects) {
    auto connection = subscribe("s");
    {
        std::lock_guard hold(log->getMutex());
        for (int i = 0; i < 20; ++i) log->log(std::to_string(i), "", 2, "", 0, "");
    }
    EXPECT_TRUE(connection.connected());
    // No mark is awaited here: shutdown itself must empty the queue before it returns, so all
    // twenty records are present right afterwards.
    qv::shutdown();
    EXPECT_FALSE(LogManager::exists());
    EXPECT_FALSE(connection.connected());
    auto r = received();
    ASSERT_EQ(r.size(), 20u);
    EXPECT_EQ(r.back(), "s:19");
}
