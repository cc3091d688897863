#pragma once

namespace vela::hpm {

/** The identity of this build of the mediator, as CMake saw it when it configured. */
struct BuildInfo
{
    /** The project version, "1.0.0". */
    static const char* version();
    /** The abbreviated commit id of the source, or "unknown" outside a git work tree. */
    static const char* commit();
    /** CMAKE_BUILD_TYPE ("Debug", "Release", ...), or "none". */
    static const char* buildType();
};

} // namespace vela::hpm
