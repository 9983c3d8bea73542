#pragma once
// The in-process log dispatcher: any thread posts records, a worker of its own delivers them in posting
// order to every subscriber.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/signals2/connection.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "corelib/object.h"
#include "corelib/singleton.h"

namespace qv {
template <class T>
class pimpl;
}

namespace qv::log {

// One log record; never changed after construction.
class Message : public Object {
public:
    Message(std::string textA, std::string textB, std::uint32_t level, boost::posix_time::ptime time,
            std::string textC, std::int32_t number, std::string textD);
    ~Message() override;

    const std::string textA;
    const std::string textB;
    const std::uint32_t level;
    const boost::posix_time::ptime time;  // local time of posting
    const std::string textD;
    const std::string textC;
    const std::int32_t number;
};

using MessagePtr = std::shared_ptr<const Message>;
using Subscriber = std::function<void(const MessagePtr&)>;

class LogManager : public Singleton<LogManager>::Dynamic, public Object {
public:
    // Records beyond this many waiting ones push out the oldest.
    static constexpr std::size_t kDefaultQueueLimit = 65536;
    static constexpr std::uint32_t kPeriodMilliseconds = 100;
    static constexpr std::uint32_t kDefaultMinimumLevel = 2;

    void log(const std::string& textA, const std::string& textB, std::uint32_t level, const std::string& textC,
             std::int32_t number, const std::string& textD);
    // Adds a subscriber after the existing ones. An exception out of it is reported on the debug channel and
    // does not keep the record from the other subscribers.
    boost::signals2::connection connect(Subscriber subscriber);
    bool isEnabled();
    void setEnabled(bool enabled);
    std::uint32_t getLevel();
    void setLevel(std::uint32_t minimumLevel);
    // Delivers every queued record on the calling thread; true when there was at least one.
    bool dispatchPending();
    // Holding it keeps the worker from delivering and subscribers from being connected.
    std::recursive_mutex& getMutex();

    std::size_t getQueueLimit();
    void setQueueLimit(std::size_t limit);
    // Records pushed out of a full queue since start.
    std::uint64_t getDropped();

protected:
    LogManager();
    ~LogManager() override;

private:
    std::unique_ptr<pimpl<LogManager>> impl_;
};

}  // namespace qv::log
