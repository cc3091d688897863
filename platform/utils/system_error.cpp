#include "system_error.h"

#include <cstring>

namespace SystemError {

ErrorCode getLastOSErrorCode()
{
    return errno;
}

void setLastErrorCode(ErrorCode code)
{
    errno = code;
}

QString toString(ErrorCode code)
{
    if (code == noError)
        return QStringLiteral("No error");
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in the buffer.
    const char* text = ::strerror_r(code, buffer, sizeof(buffer));
    return QString::fromLocal8Bit(text);
}

QString getLastOSErrorText()
{
    return toString(getLastOSErrorCode());
}

} // namespace SystemError
