#pragma once

#include <functional>
#include <future>
#include <tuple>

namespace vela::hpm::api {

/**
 * Runs an asynchronous call and waits for its completion: `function` gets a completion handler,
 * and the values it is called with are returned. Never call it on the thread that completes the
 * call (the I/O thread of the client): it would wait for itself. Every started call completes
 * exactly once (the lifetime rule of aio::BasicPollable): when the client is stopped or destroyed
 * with the call pending, the call returns its interrupted outcome (ResultCode::networkError for
 * the mediator clients).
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
