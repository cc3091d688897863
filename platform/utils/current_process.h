#pragma once

#include <optional>

#include <sys/types.h>

#include <QtCore/QString>

namespace vela::utils {

/** A system user as the process can switch to it. */
struct SystemUser
{
    QString name;
    uid_t uid = 0;
    /** The user's primary group. */
    gid_t gid = 0;
};

/** Operations on the running process. */
class CurrentProcess
{
public:
    /**
     * Switches the process to the system user `name` (see switchToUser()). An empty name does
     * nothing and gives true; being that user already gives true. A user that does not exist or
     * a switch the system refuses (not running as root) is logged at error level and gives
     * false.
     */
    static bool changeUser(const QString& name);

    /** The user called `name`; none (and why, in `errorText`) when there is no such user. */
    static std::optional<SystemUser> findUser(const QString& name, QString* errorText);

    /** Whether the process runs as `user` already: real and effective user and group ids. */
    static bool isRunningAs(const SystemUser& user);

    /**
     * Gives the file or directory `path` to `user` and the user's group; a symbolic link is
     * never followed (the link itself would be changed, not what it points to). A path that does
     * not exist gives true.
     */
    static bool giveToUser(const QString& path, const SystemUser& user, QString* errorText);

    /**
     * Switches the whole process (every thread) to `user`, in the order that works: the
     * supplementary groups of the user (initgroups), the group (setgid), then the user (setuid).
     * Then checks that real, effective and saved ids are the user's and that root cannot be taken
     * back. False, with why in `errorText`, when any step fails; the process may then be
     * half-switched and must not go on. Being that user already gives true.
     */
    static bool switchToUser(const SystemUser& user, QString* errorText);
};

} // namespace vela::utils
