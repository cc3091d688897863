/*
 * Matches the program's arguments against registered options and stores the results through the
 * caller's pointers or handlers. Options must be added before parse(), and their targets must
 * still exist then, because only the pointers are kept. Targets of options that do not appear are
 * left untouched, so their initial values serve as defaults.
 */
#include "command_line.h"

#include <iostream>

namespace vela::tools {

CommandLine::CommandLine(const char* usage):
    m_usage(usage)
{
}

void CommandLine::addOption(const char* name, QString* value)
{
    addOption(name,
        [value](const char* text)
        {
            *value = QString::fromLocal8Bit(text);
            return true;
        });
}

void CommandLine::addOption(const char* name, QByteArray* value)
{
    addOption(name,
        [value](const char* text)
        {
            *value = text;
            return true;
        });
}

void CommandLine::addOption(const char* name, ValueHandler handler)
{
    m_options.push_back(Option{QString::fromLatin1(name), std::move(handler), nullptr});
}

void CommandLine::addFlag(const char* name, bool* value)
{
    m_options.push_back(Option{QString::fromLatin1(name), nullptr, value});
}

boost::optional<int> CommandLine::parse(int argc, char** argv) const
{
    for (int i = 1; i < argc; ++i)
    {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        const bool hasValue = i + 1 < argc;
        bool taken = false;
        for (const Option& option: m_options)
        {
            if (arg != option.name)
                continue;
            if (option.flag)
            {
                *option.flag = true;
                taken = true;
            }
            else if (hasValue)
            {
                // The next argument is consumed whatever it looks like: in "--host --verbose" the
                // host becomes "--verbose" and the flag stays unset.
                if (!option.valueHandler(argv[++i]))
                    return usageError();
                taken = true;
            }
            break;
        }
        if (!taken)
        {
            std::cerr << m_usage;
            // A known option that came last without its value also ends here, with 2.
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    return boost::none;
}

int CommandLine::usageError() const
{
    std::cerr << m_usage;
    return 2;
}

void print(const QString& text)
{
    std::cout << text.toStdString() << std::endl;
}

} // namespace vela::tools
