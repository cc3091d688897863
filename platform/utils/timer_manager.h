#pragma once

#include "platform/utils/abstract_timer_manager.h"
#include "platform/utils/standalone_timer_manager.h"
#include "platform/utils/timer_guard.h"

namespace vela::utils {

/**
 * The process-wide timer manager. The service registers the one it creates at start and clears the
 * registration before destroying it; code that needs timers asks instance(). Not owned here.
 */
class TimerManager
{
public:
    /** The registered manager, or null. */
    static AbstractTimerManager* instance();

    /** Registers `manager` (null clears); returns the one registered before. */
    static AbstractTimerManager* setInstance(AbstractTimerManager* manager);

    /** Registers `manager` only when none is registered; true if it was registered. */
    static bool setInstanceIfNone(AbstractTimerManager* manager);

    /** Clears the registration only when it is `manager`; true if it was cleared. */
    static bool clearInstanceIf(AbstractTimerManager* manager);
};

} // namespace vela::utils
