/*
 * Forwards a host's calls to the owned MediatorProcess, which does the work.
 */
#include "mediator_process_public.h"

#include "src/process/mediator_service.h"

namespace vela::hpm {

MediatorProcessPublic::MediatorProcessPublic(int argc, char** argv):
    m_impl(std::make_unique<MediatorProcess>(argc, argv))
{
}

// Defaulted here, where MediatorProcess is a complete type, as unique_ptr needs to delete it; the
// header only declares the class.
MediatorProcessPublic::~MediatorProcessPublic() = default;

void MediatorProcessPublic::pleaseStop()
{
    m_impl->pleaseStop();
}

int MediatorProcessPublic::exec()
{
    return m_impl->exec();
}

void MediatorProcessPublic::setOnStartedEventHandler(vela::utils::MoveOnlyFunc<void(bool)> handler)
{
    m_impl->setOnStartedEventHandler(std::move(handler));
}

MediatorProcess* MediatorProcessPublic::impl() const
{
    return m_impl.get();
}

} // namespace vela::hpm
