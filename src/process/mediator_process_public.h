#pragma once

#include <memory>

#include "platform/utils/move_only_func.h"
#include "platform/utils/stoppable.h"
#include "src/process/connection_mediator_export.h"

namespace vela::hpm {

class MediatorProcess;

/**
 * The mediator as a host sees it: construct it with the command line, call exec() (which blocks
 * for the life of the service) and return its result. pleaseStop() may come from any thread.
 */
class CONNECTION_MEDIATOR_API MediatorProcessPublic: public KwStoppable
{
public:
    MediatorProcessPublic(int argc, char** argv);
    ~MediatorProcessPublic() override;

    MediatorProcessPublic(const MediatorProcessPublic&) = delete;
    MediatorProcessPublic& operator=(const MediatorProcessPublic&) = delete;

    void pleaseStop() override;

    /** Runs the mediator until it stops; returns the exit code. Called once. */
    int exec();

    /** Called once with whether the mediator started; set before exec(). */
    void setOnStartedEventHandler(vela::utils::MoveOnlyFunc<void(bool /*started*/)> handler);

    MediatorProcess* impl() const;

private:
    /** The implementation; owned. */
    std::unique_ptr<MediatorProcess> m_impl;
};

} // namespace vela::hpm
