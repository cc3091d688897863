#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vela::utils::test {

/**
 * Runs a module (an object constructed from argc/argv with exec(), pleaseStop() and
 * setOnStartedEventHandler(), such as MediatorProcessPublic) on a thread of its own, in process.
 *
 * The destructor is not virtual: a derived launcher must call stop() in its own destructor, before
 * its members go, since the module thread calls back into it (afterModuleDestruction()).
 */
template<typename ModuleProcessType>
class ModuleLauncher
{
public:
    static constexpr std::chrono::seconds kStartTimeout{60};

    ModuleLauncher() = default;

    ~ModuleLauncher()
    {
        stop();
        for (char* arg: m_args)
            std::free(arg);
    }

    ModuleLauncher(const ModuleLauncher&) = delete;
    ModuleLauncher& operator=(const ModuleLauncher&) = delete;

    /** start(), then waitUntilStarted(). */
    virtual bool startAndWaitUntilStarted()
    {
        start();
        return waitUntilStarted();
    }

    /**
     * True once the module reported a successful start (within kStartTimeout). May be called any
     * number of times during a run: each call gives the same answer.
     */
    virtual bool waitUntilStarted()
    {
        if (!m_startFuture.valid())
            return false;
        if (m_startFuture.wait_for(kStartTimeout) != std::future_status::ready)
            return false;
        return m_startFuture.get();
    }

    /** Starts the module thread; a previous run is stopped first. */
    void start()
    {
        stop();
        m_startPromise = std::make_shared<StartPromise>();
        m_startFuture = m_startPromise->promise.get_future().share();
        std::promise<void> running;
        auto runningFuture = running.get_future();
        m_moduleThread = std::thread(
            [this, startPromise = m_startPromise, running = std::move(running)]() mutable
            {
                runModule(startPromise, &running);
            });
        runningFuture.wait();
    }

    /** Asks the module to stop, joins its thread; the module has been destroyed on return. */
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_module)
                m_module->pleaseStop();
        }
        if (m_moduleThread.joinable())
            m_moduleThread.join();
    }

    void addArg(const char* arg)
    {
        m_args.push_back(::strdup(arg));
    }

    void addArg(const char* name, const char* value)
    {
        addArg(name);
        addArg(value);
    }

    /** Removes every `name` together with the value after it. */
    void removeArgAndValue(const char* name)
    {
        for (std::size_t i = 0; i < m_args.size();)
        {
            if (std::strcmp(m_args[i], name) != 0)
            {
                ++i;
                continue;
            }
            const std::size_t count = i + 1 < m_args.size() ? 2 : 1;
            for (std::size_t k = i; k < i + count; ++k)
                std::free(m_args[k]);
            m_args.erase(m_args.begin() + i, m_args.begin() + i + count);
        }
    }

    const std::vector<char*>& args() const { return m_args; }

protected:
    virtual void beforeModuleCreation() {}
    virtual void afterModuleDestruction() {}

    /** Runs `func` with the module (null when none) under the launcher's mutex. */
    template<typename Func>
    auto withModule(Func func) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return func(m_module.get());
    }

private:
    struct StartPromise
    {
        std::mutex mutex; //< guards fulfilled
        bool fulfilled = false; //< the promise has its value
        std::promise<bool> promise; //< the start result
    };

    static void fulfil(const std::shared_ptr<StartPromise>& startPromise, bool result)
    {
        std::lock_guard<std::mutex> lock(startPromise->mutex);
        if (startPromise->fulfilled)
            return;
        startPromise->fulfilled = true;
        startPromise->promise.set_value(result);
    }

    void runModule(std::shared_ptr<StartPromise> startPromise, std::promise<void>* running)
    {
        beforeModuleCreation();
        std::vector<char*> argv = m_args;
        argv.push_back(nullptr);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_module = std::make_unique<ModuleProcessType>(static_cast<int>(m_args.size()), argv.data());
            m_module->setOnStartedEventHandler(
                [startPromise](bool started) { fulfil(startPromise, started); });
        }
        running->set_value();

        try
        {
            m_module->exec();
        }
        catch (...)
        {
        }
        // A module that ended without reporting its start did not start.
        fulfil(startPromise, false);

        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_module.reset();
        }
        afterModuleDestruction();
    }

    std::vector<char*> m_args; //< the command line; each made with strdup and freed here
    mutable std::mutex m_mutex; //< guards m_module
    std::unique_ptr<ModuleProcessType> m_module; //< the module of the current run
    std::thread m_moduleThread; //< runs the module
    std::shared_ptr<StartPromise> m_startPromise; //< fulfilled with the start result
    std::shared_future<bool> m_startFuture; //< of m_startPromise; shared: read by every wait
};

} // namespace vela::utils::test
