#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace vela::tools {

/**
 * The options of a small command-line tool: `--name VALUE` options and `--name` flags. An unknown
 * argument, an option without its value, --help or -h ends the parse with the usage text on stderr.
 */
class CommandLine
{
public:
    /** Takes a value and reports whether it is acceptable; it prints its own complaint. */
    using ValueHandler = std::function<bool(const char* value)>;

    explicit CommandLine(const char* usage);

    void addOption(const char* name, QString* value);
    void addOption(const char* name, QByteArray* value);
    void addOption(const char* name, ValueHandler handler);
    void addFlag(const char* name, bool* value);

    /**
     * Reads argv[1..argc). Nothing when every argument was taken; otherwise the tool's exit code:
     * 0 after --help or -h, 2 for a bad argument (the usage text is printed in both cases).
     */
    boost::optional<int> parse(int argc, char** argv) const;

    /** Prints the usage text to stderr and returns the exit code of a bad command line (2). */
    int usageError() const;

private:
    struct Option
    {
        QString name; //< with the leading dashes
        ValueHandler valueHandler; //< set for options that take a value
        bool* flag = nullptr; //< set for flags
    };

    const char* m_usage; //< not owned; a literal of the tool
    std::vector<Option> m_options; //< in the order added
};

/** Prints one line of the tool's output to stdout and flushes it. */
void print(const QString& text);

} // namespace vela::tools
