#include "barrier_handler.h"

namespace vela::utils {

/** Runs the completion when the last share of it goes away. */
class BarrierHandler::Shared
{
public:
    explicit Shared(MoveOnlyFunc<void()> completion): m_completion(std::move(completion)) {}

    ~Shared()
    {
        auto completion = std::move(m_completion);
        if (completion)
            completion();
    }

private:
    /** Run by the destructor. */
    MoveOnlyFunc<void()> m_completion;
};

BarrierHandler::BarrierHandler(MoveOnlyFunc<void()> completion):
    m_shared(std::make_shared<Shared>(std::move(completion)))
{
}

BarrierHandler::~BarrierHandler()
{
    m_shared.reset();
}

MoveOnlyFunc<void()> BarrierHandler::fork()
{
    return [share = m_shared]() mutable { share.reset(); };
}

} // namespace vela::utils
