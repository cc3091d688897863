#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <pthread.h>

namespace vela::utils {

/** The non-recursive mutex of the project's registries. Locking it twice on one thread deadlocks. */
class KwMutex
{
public:
    KwMutex() = default;
    KwMutex(const KwMutex&) = delete;
    KwMutex& operator=(const KwMutex&) = delete;

    void lock() { m_mutex.lock(); }
    bool tryLock() { return m_mutex.try_lock(); }
    void unlock() { m_mutex.unlock(); }

    // BasicLockable names, so that std::lock_guard and std::unique_lock work too.
    bool try_lock() { return tryLock(); }

private:
    std::mutex m_mutex;
};

/**
 * Scoped, movable lock of a KwMutex. A moved-from locker holds nothing; destroying a locker that
 * holds the lock unlocks it.
 */
class KwMutexLocker
{
public:
    KwMutexLocker() = default;
    explicit KwMutexLocker(KwMutex* mutex): m_lock(*mutex) {}

    KwMutexLocker(KwMutexLocker&&) noexcept = default;
    KwMutexLocker& operator=(KwMutexLocker&&) noexcept = default;
    KwMutexLocker(const KwMutexLocker&) = delete;
    KwMutexLocker& operator=(const KwMutexLocker&) = delete;

    bool isLocked() const { return m_lock.owns_lock(); }
    void unlock() { if (m_lock.owns_lock()) m_lock.unlock(); }
    void relock() { m_lock.lock(); }

    std::unique_lock<KwMutex>& lock() { return m_lock; }

private:
    std::unique_lock<KwMutex> m_lock;
};

/**
 * Read-write lock for read-mostly tables: readers never wait for one another; a waiting writer
 * goes before readers that come after it, so a steady stream of readers cannot starve it.
 * Neither side may lock it twice on one thread (a reader that locks again behind a waiting
 * writer deadlocks). Lockable and SharedLockable, for std::unique_lock and std::shared_lock.
 */
class KwReadWriteMutex
{
public:
    KwReadWriteMutex()
    {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&m_lock, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    ~KwReadWriteMutex() { pthread_rwlock_destroy(&m_lock); }
    KwReadWriteMutex(const KwReadWriteMutex&) = delete;
    KwReadWriteMutex& operator=(const KwReadWriteMutex&) = delete;

    void lock() { pthread_rwlock_wrlock(&m_lock); }
    bool try_lock() { return pthread_rwlock_trywrlock(&m_lock) == 0; }
    void unlock() { pthread_rwlock_unlock(&m_lock); }

    void lock_shared() { pthread_rwlock_rdlock(&m_lock); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&m_lock) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&m_lock); }

private:
    pthread_rwlock_t m_lock;
};

/** Condition variable that waits on a KwMutexLocker. */
class KwWaitCondition
{
public:
    void wait(KwMutexLocker* locker) { m_condition.wait(locker->lock()); }

    /** Returns false on time-out. */
    template<typename Rep, typename Period>
    bool waitFor(KwMutexLocker* locker, std::chrono::duration<Rep, Period> timeout)
    {
        return m_condition.wait_for(locker->lock(), timeout) == std::cv_status::no_timeout;
    }

    template<typename Predicate>
    void wait(KwMutexLocker* locker, Predicate predicate) { m_condition.wait(locker->lock(), predicate); }

    void wakeOne() { m_condition.notify_one(); }
    void wakeAll() { m_condition.notify_all(); }

private:
    std::condition_variable_any m_condition;
};

} // namespace vela::utils

// The platform names these in the global scope.
using KwMutex = vela::utils::KwMutex;
using KwMutexLocker = vela::utils::KwMutexLocker;
using KwReadWriteMutex = vela::utils::KwReadWriteMutex;
