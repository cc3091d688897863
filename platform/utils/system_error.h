#pragma once

#include <cerrno>

#include <QtCore/QString>

/**
 * Operating-system error codes as the socket layer reports them. Codes are the OS error numbers
 * (errno values on Linux), 0 is success.
 */
namespace SystemError {

using ErrorCode = int;

constexpr ErrorCode noError = 0;
constexpr ErrorCode connectionReset = ECONNRESET;
constexpr ErrorCode connectionRefused = ECONNREFUSED;
constexpr ErrorCode connectionAbort = ECONNABORTED;
constexpr ErrorCode timedOut = ETIMEDOUT;
constexpr ErrorCode wouldBlock = EWOULDBLOCK;
constexpr ErrorCode interrupted = EINTR;
constexpr ErrorCode invalidData = EINVAL;
constexpr ErrorCode notConnected = ENOTCONN;
constexpr ErrorCode addressInUse = EADDRINUSE;
constexpr ErrorCode hostNotFound = EHOSTUNREACH;
constexpr ErrorCode messageTooLarge = EMSGSIZE;
constexpr ErrorCode notSupported = EOPNOTSUPP;
constexpr ErrorCode badDescriptor = EBADF;
constexpr ErrorCode operationCanceled = ECANCELED;
constexpr ErrorCode noMemory = ENOMEM;
constexpr ErrorCode tooManyOpenFiles = EMFILE;

/** The last error of the calling thread: the one set by setLastErrorCode, else errno. */
ErrorCode getLastOSErrorCode();

/** Remembers `code` as the last error of the calling thread (and in errno). */
void setLastErrorCode(ErrorCode code);

/** The OS text of an error code, e.g. "Connection reset by peer"; "No error" for 0. */
QString toString(ErrorCode code);

/** toString(getLastOSErrorCode()). */
QString getLastOSErrorText();

} // namespace SystemError
