/*
 * Wraps a callable of a given signature behind one pointer to a heap-allocated holder, which hides
 * the callable's own type. Calls go through a virtual method of the holder, and a null pointer is
 * the empty state. Moving the wrapper moves just the pointer, so the callable itself need not be
 * copyable.
 */
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace vela::utils {

template<typename Signature>
class MoveOnlyFunc;

/**
 * A callable wrapper like std::function that also holds move-only callables (lambdas that own a
 * unique_ptr or a promise). It cannot be copied.
 */
template<typename R, typename... Args>
class MoveOnlyFunc<R(Args...)>
{
public:
    MoveOnlyFunc() = default;
    MoveOnlyFunc(std::nullptr_t) {}

    // The first condition leaves moves of the wrapper itself to the move constructor; otherwise
    // this template could wrap a wrapper. The second rejects callables that do not fit the
    // signature.
    template<typename F,
        typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, MoveOnlyFunc>
            && std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
    MoveOnlyFunc(F&& func)
    {
        using Stored = std::decay_t<F>;
        // An empty std::function or a null function pointer makes an empty wrapper.
        if constexpr (std::is_constructible_v<bool, const Stored&>)
        {
            if (!static_cast<bool>(func))
                return;
        }
        m_callable = std::make_unique<Holder<Stored>>(std::forward<F>(func));
    }

    MoveOnlyFunc(MoveOnlyFunc&&) noexcept = default;
    MoveOnlyFunc& operator=(MoveOnlyFunc&&) noexcept = default;
    MoveOnlyFunc(const MoveOnlyFunc&) = delete;
    MoveOnlyFunc& operator=(const MoveOnlyFunc&) = delete;

    MoveOnlyFunc& operator=(std::nullptr_t)
    {
        m_callable.reset();
        return *this;
    }

    // Throws std::bad_function_call when empty. Being const protects only the pointer, so a
    // mutable lambda can still change its state.
    R operator()(Args... args) const
    {
        if (!m_callable)
            throw std::bad_function_call();
        return m_callable->call(std::forward<Args>(args)...);
    }

    explicit operator bool() const { return m_callable != nullptr; }

private:
    struct AbstractHolder
    {
        // Virtual because the holder is deleted through a pointer to this base.
        virtual ~AbstractHolder() = default;
        virtual R call(Args... args) = 0;
    };

    template<typename F>
    struct Holder: AbstractHolder
    {
        template<typename G>
        explicit Holder(G&& g): func(std::forward<G>(g)) {}

        R call(Args... args) override { return std::invoke(func, std::forward<Args>(args)...); }

        F func;
    };

    std::unique_ptr<AbstractHolder> m_callable;
};

} // namespace vela::utils
