#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "platform/hpm/api/connect_response.h"
#include "platform/hpm/api/result_code.h"
#include "platform/utils/log/log.h"
#include "src/process/settings.h"

namespace vela::hpm::test {

/** Settings loaded from "-key value" pairs only (no file). */
std::unique_ptr<conf::Settings> makeSettings(const std::vector<std::string>& args = {});

/** Collects the answers given through the handlers it makes; waits for them. */
template<typename... Values>
class AnswerSink
{
public:
    using Answer = std::tuple<Values...>;

    std::function<void(Values...)> handler()
    {
        return [this](Values... values)
            {
                // Notified under the lock: the waiter may destroy the sink once it sees the answer.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_answers.emplace_back(std::move(values)...);
                m_condition.notify_all();
            };
    }

    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, timeout, [&]() { return m_answers.size() >= count; });
    }

    std::vector<Answer> answers() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers;
    }

    std::size_t count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers.size();
    }

private:
    mutable std::mutex m_mutex; //< guards m_answers
    std::condition_variable m_condition; //< signalled on each answer
    std::vector<Answer> m_answers; //< in arrival order
};

/** Counts log lines that contain a text and waits for a number of them. */
class LineCounter: public vela::utils::log::AbstractWriter
{
public:
    explicit LineCounter(QByteArray text): m_text(std::move(text)) {}

    void write(vela::utils::log::Level, const QByteArray& line) override
    {
        if (!line.contains(m_text))
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_condition.notify_all();
    }

    bool waitFor(std::size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, timeout, [&]() { return m_count >= count; });
    }

    std::size_t count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    const QByteArray m_text; //< what a counted line contains
    mutable std::mutex m_mutex; //< guards m_count
    std::condition_variable m_condition; //< signalled on every counted line
    std::size_t m_count = 0; //< lines counted
};

using ConnectAnswerSink = AnswerSink<api::ResultCode, api::ConnectResponse>;
using ResultCodeSink = AnswerSink<api::ResultCode>;

} // namespace vela::hpm::test
