#pragma once

#include <functional>
#include <future>
#include <tuple>

namespace vela::hpm::api {

/**
 * Runs an asynchronous call and waits for its completion: `function` gets a completion handler,
 * and the values it is called with are returned. Never call it on the thread that completes the
 * call (the I/O thread of the client): it would wait for itself. When the client is stopped with
 * the call pending, its handler is dropped and std::future_error (broken promise) is thrown.
 */
template<typename... Args>
std::tuple<Args...> makeSyncCall(std::function<void(std::function<void(Args...)>)> function)
{
    auto promise = std::make_shared<std::promise<std::tuple<Args...>>>();
    auto future = promise->get_future();
    function(
        [promise](Args... args)
        {
            promise->set_value(std::make_tuple(std::move(args)...));
        });
    return future.get();
}

} // namespace vela::hpm::api
