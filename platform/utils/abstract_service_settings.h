#pragma once

#include <QtCore/QString>

#include "platform/utils/log/log_settings.h"

namespace vela::utils {

/** The settings of a service as the service base (Service) sees them. */
class AbstractServiceSettings
{
public:
    virtual ~AbstractServiceSettings() = default;

    /**
     * Reads the command line and the settings file and fills the settings. Throws
     * std::runtime_error with a clear text when they cannot be read (missing explicit settings
     * file, syntax error, command-line key without a value) or hold a value that is refused
     * (a malformed endpoint, a period that is too short).
     */
    virtual void load(int argc, const char** argv) = 0;

    /** Whether "--help" (or "-h") was on the command line. */
    virtual bool isShowHelpRequested() const = 0;

    /** Prints the command-line help (every key with its default) to stdout. */
    virtual void printCmdLineArgsHelp() = 0;

    /** Whether "--version" was on the command line. */
    virtual bool isShowVersionRequested() const { return false; }

    /** Prints the name, version, commit and build type to stdout. */
    virtual void printVersion() {}

    /** Directory of the service's data (its log directory lies below it by default). */
    virtual QString dataDir() const = 0;

    virtual log::Settings logging() const = 0;

    /** The module name: default base name of the log file and of the settings file. */
    virtual QString moduleName() const = 0;
};

} // namespace vela::utils
