/*
 * Builds settings from a synthetic command line, with a placeholder program path in front.
 */
#include "test_helpers.h"

namespace vela::hpm::test {

std::unique_ptr<conf::Settings> makeSettings(const std::vector<std::string>& args)
{
    // The pointers borrow from args, unchanged until load() returns.
    std::vector<const char*> argv{"/path/to/bin"};
    for (const std::string& arg: args)
        argv.push_back(arg.c_str());
    auto settings = std::make_unique<conf::Settings>();
    settings->load(static_cast<int>(argv.size()), argv.data());
    return settings;
}

} // namespace vela::hpm::test
