// The program's command line: no arguments to serve, --help and --version to
// ask about it.
#pragma once

#include <string>

namespace veltrix {

enum class CommandLineRequest { serve, help, version, unknown };

// What the arguments ask for; `unknown` names the first argument it does not
// take in `argument`. Cannot fail.
CommandLineRequest readCommandLine(int argc, const char* const* argv, std::string& argument);

// What --help prints: what the program does, its options, the environment it
// reads, where its state file is now (`stateFilePath`) and where its log goes.
std::string usageText(const std::string& stateFilePath);

// What --version prints: the program's name and version, one line.
std::string versionText();

// What an argument it does not take gets, on standard error, before exit
// status 2.
std::string unknownArgumentText(const std::string& argument);

}  // namespace veltrix
