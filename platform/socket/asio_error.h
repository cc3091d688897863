#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "system_error.h"

namespace vela::network::detail {

/** The OS error number of an asio error; asio's own (misc) errors get the nearest OS code. */
inline SystemError::ErrorCode toSystemErrorCode(const boost::system::error_code& errorCode)
{
    if (!errorCode)
        return SystemError::noError;
    if (errorCode.category() == boost::system::system_category()
        || errorCode.category() == boost::system::generic_category())
    {
        return errorCode.value();
    }
    if (errorCode == boost::asio::error::eof)
        return SystemError::connectionReset;
    if (errorCode == boost::asio::error::operation_aborted)
        return SystemError::operationCanceled;
    return SystemError::invalidData;
}

/** Stores the error as the thread's last error and returns false (success gives true). */
inline bool reportResult(const boost::system::error_code& errorCode)
{
    if (!errorCode)
        return true;
    SystemError::setLastErrorCode(toSystemErrorCode(errorCode));
    return false;
}

} // namespace vela::network::detail
