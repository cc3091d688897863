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
    // A cancelled operation, whoever cancelled it, completes as every cancelled operation does.
    if (errorCode == boost::asio::error::operation_aborted)
        return SystemError::interrupted;
    if (errorCode.category() == boost::system::system_category()
        || errorCode.category() == boost::system::generic_category())
    {
        return errorCode.value();
    }
    if (errorCode == boost::asio::error::eof)
        return SystemError::connectionReset;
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
