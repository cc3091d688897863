#pragma once

#include <future>
#include <memory>

namespace vela::test {

/**
 * Drops a test's reference to an object that lives on an I/O thread, and waits until that thread
 * has run everything queued so far. The last reference to a connection, released off its thread,
 * queues the connection's deletion there; a test that ends right after would leave it unrun.
 */
template<typename Object>
void releaseOnItsThread(std::shared_ptr<Object>* object)
{
    if (!*object)
        return;
    auto* thread = (*object)->getAioThread();
    object->reset();
    std::promise<void> drained;
    thread->post([&drained]() { drained.set_value(); });
    drained.get_future().wait();
}

} // namespace vela::test
