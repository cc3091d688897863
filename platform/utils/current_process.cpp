#include "current_process.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QFile>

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

    QString errorText;
    const auto user = findUser(name, &errorText);
    if (!user || !switchToUser(*user, &errorText))
    {
        VELA_ERROR(log::Tag::main(), "Cannot switch to user %1: %2", name, errorText);
        return false;
    }
    return true;
}

std::optional<SystemUser> CurrentProcess::findUser(const QString& name, QString* errorText)
{
    const QByteArray userName = name.toLocal8Bit();
    long bufferSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (bufferSize <= 0)
        bufferSize = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
    struct passwd entry;
    struct passwd* found = nullptr;
    int result = 0;
    while ((result = ::getpwnam_r(userName.constData(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (result != 0 || !found)
    {
        if (errorText)
            *errorText = result != 0 ? errnoText(result) : QStringLiteral("no such user");
        return std::nullopt;
    }
    SystemUser user;
    user.name = QString::fromLocal8Bit(found->pw_name);
    user.uid = found->pw_uid;
    user.gid = found->pw_gid;
    return user;
}

bool CurrentProcess::isRunningAs(const SystemUser& user)
{
    return ::getuid() == user.uid && ::geteuid() == user.uid
        && ::getgid() == user.gid && ::getegid() == user.gid;
}

bool CurrentProcess::giveToUser(const QString& path, const SystemUser& user, QString* errorText)
{
    const QByteArray encoded = QFile::encodeName(path);
    if (::fchownat(AT_FDCWD, encoded.constData(), user.uid, user.gid, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    const int error = errno;
    if (error == ENOENT)
        return true;
    if (errorText)
        *errorText = errnoText(error);
    return false;
}

bool CurrentProcess::switchToUser(const SystemUser& user, QString* errorText)
{
    if (isRunningAs(user))
    {
        VELA_DEBUG(log::Tag::main(), "Already running as user %1", user.name);
        return true;
    }

    const auto fail =
        [errorText](const QString& text)
        {
            if (errorText)
                *errorText = text;
            return false;
        };

    // While the process is still root: the groups first, since setuid() takes the right to
    // change them away.
    if (::initgroups(user.name.toLocal8Bit().constData(), user.gid) != 0)
        return fail(QStringLiteral("initgroups failed: %1").arg(errnoText(errno)));
    if (::setgid(user.gid) != 0)
    {
        return fail(QStringLiteral("setgid(%1) failed: %2")
            .arg(static_cast<qulonglong>(user.gid)).arg(errnoText(errno)));
    }
    if (::setuid(user.uid) != 0)
    {
        return fail(QStringLiteral("setuid(%1) failed: %2")
            .arg(static_cast<qulonglong>(user.uid)).arg(errnoText(errno)));
    }

    uid_t realUid = 0, effectiveUid = 0, savedUid = 0;
    gid_t realGid = 0, effectiveGid = 0, savedGid = 0;
    if (::getresuid(&realUid, &effectiveUid, &savedUid) != 0
        || ::getresgid(&realGid, &effectiveGid, &savedGid) != 0)
    {
        return fail(QStringLiteral("cannot read the ids after the switch: %1").arg(errnoText(errno)));
    }
    if (realUid != user.uid || effectiveUid != user.uid || savedUid != user.uid
        || realGid != user.gid || effectiveGid != user.gid || savedGid != user.gid)
    {
        return fail(QStringLiteral("the ids after the switch are uid %1/%2/%3, gid %4/%5/%6")
            .arg(realUid).arg(effectiveUid).arg(savedUid).arg(realGid).arg(effectiveGid).arg(savedGid));
    }
    if (user.uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0))
        return fail(QStringLiteral("root could be taken back after the switch"));

    VELA_INFO(log::Tag::main(), "Switched to user %1 (uid %2, gid %3)", user.name,
        static_cast<qulonglong>(user.uid), static_cast<qulonglong>(user.gid));
    return true;
}

} // namespace vela::utils
