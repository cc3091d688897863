#pragma once

// The library is built with hidden symbols; what a host program may call is marked with
// CONNECTION_MEDIATOR_API and is all that libconnection_mediator.so exports.
#if defined(__GNUC__) || defined(__clang__)
#define CONNECTION_MEDIATOR_API __attribute__((visibility("default")))
#else
#define CONNECTION_MEDIATOR_API
#endif
