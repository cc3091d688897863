#pragma once

#include <QtCore/QString>

namespace vela::utils {

/** Operations on the running process. */
class CurrentProcess
{
public:
    /**
     * Switches the process to the system user `name` (group, supplementary groups, then user).
     * An empty name does nothing and gives true; being that user already gives true. A user that
     * does not exist or a switch the system refuses (not running as root) is logged at error level
     * and gives false; the process then keeps its user.
     */
    static bool changeUser(const QString& name);
};

} // namespace vela::utils
