/*
 * Switches the whole process to a named user: looks the name up in the password database, then
 * sets supplementary groups, group and user in that order. An empty name, or a user and group
 * already in effect, counts as success with nothing changed; failures are logged and returned as
 * false.
 */
#include "current_process.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/utils/log/log.h"

namespace vela::utils {

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

bool CurrentProcess::changeUser(const QString& name)
{
    if (name.isEmpty())
        return true;

    const QByteArray userName = name.toLocal8Bit();
    long bufferSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() returns -1 when the system sets no limit, hence a starting size that the loop
    // below can double.
    if (bufferSize <= 0)
        bufferSize = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
    struct passwd entry;
    struct passwd* found = nullptr;
    int result = 0;
    while ((result = ::getpwnam_r(userName.constData(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // getpwnam_r() reports an unknown name as result 0 with a null entry, so both are tested.
    if (result != 0 || !found)
    {
        VELA_ERROR(log::Tag::main(), "Cannot switch to user %1: %2", name,
            result != 0 ? errnoText(result) : QStringLiteral("no such user"));
        return false;
    }

    if (::geteuid() == found->pw_uid && ::getegid() == found->pw_gid)
    {
        VELA_DEBUG(log::Tag::main(), "Already running as user %1", name);
        return true;
    }

    // Groups go first because changing them needs privileges that setuid() to an ordinary user
    // gives up.
    if (::initgroups(found->pw_name, found->pw_gid) != 0)
    {
        // Saved at once, since building the log line may overwrite errno.
        const int error = errno;
        VELA_ERROR(log::Tag::main(), "Cannot switch to user %1: initgroups failed: %2", name, errnoText(error));
        return false;
    }
    if (::setgid(found->pw_gid) != 0)
    {
        const int error = errno;
        VELA_ERROR(log::Tag::main(), "Cannot switch to user %1: setgid(%2) failed: %3",
            name, static_cast<qulonglong>(found->pw_gid), errnoText(error));
        return false;
    }
    if (::setuid(found->pw_uid) != 0)
    {
        const int error = errno;
        VELA_ERROR(log::Tag::main(), "Cannot switch to user %1: setuid(%2) failed: %3",
            name, static_cast<qulonglong>(found->pw_uid), errnoText(error));
        return false;
    }

    VELA_INFO(log::Tag::main(), "Switched to user %1 (uid %2, gid %3)", name,
        static_cast<qulonglong>(found->pw_uid), static_cast<qulonglong>(found->pw_gid));
    return true;
}

} // namespace vela::utils
