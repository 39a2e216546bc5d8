/*
 * Turns the program's arguments into one of four requests and builds the texts that answer them.
 * Nothing here prints or exits: the text functions return strings for the caller to write, already
 * ending in a newline. The help text takes its address and variable names from the configuration
 * constants, so it follows them when they change.
 */
#include "command_line.h"

#include "config.h"

namespace veltrix {

namespace {

constexpr char programName[] = "veltrix-service";
// Matched in readCommandLine() and named in the hint for an unknown argument; usageText() spells
// the options out itself and has to be changed along with this.
constexpr char helpOption[] = "--help";
constexpr char versionOption[] = "--version";

}  // namespace

CommandLineRequest readCommandLine(int argc, const char* const* argv, std::string& argument) {
    // argc counts the program's own name, so below 2 means no arguments; `argument` then keeps
    // what the caller had in it.
    if (argc < 2)
        return CommandLineRequest::serve;
    argument = argv[1];
    if (argc == 2 && (argument == helpOption || argument == "-h"))
        return CommandLineRequest::help;
    if (argc == 2 && argument == versionOption)
        return CommandLineRequest::version;
    return CommandLineRequest::unknown;
}

namespace {

// Windows has no service manager that hands a program its socket.
std::string handedSocketHelp(const std::string& address) {
#ifdef _WIN32
    (void)address;
    // Empty, so usageText() gains no lines where it splices this in.
    return std::string();
#else
    return "  LISTEN_FDS, LISTEN_PID           a socket from the user's service manager\n"
           "                                   (veltrix-service.socket), served instead of\n"
           "                                   binding; it must be one TCP socket listening\n"
           "                                   on " + address.substr(std::string("http://").size()) + "\n";
#endif
}

}  // namespace

std::string usageText(const std::string& stateFilePath) {
    const std::string address = std::string("http://") + listenAddress + ":" + std::to_string(listenPort);
    // Starts from a std::string because two bare character arrays cannot be joined with +.
    return std::string("Usage: ") + programName + " [--help | --version]\n" +
           "\n"
           "Signs this machine in to the user's Veltrix account through the browser,\n"
           "and serves a JSON HTTP API on " + address + " to programs of this user\n"
           "and to pages in the user's browser. It serves until it receives SIGINT\n"
           "(Ctrl+C) or SIGTERM. With no arguments it serves.\n"
           "\n"
           "Options:\n"
           "  --help, -h   print this text and exit\n"
           "  --version    print the version and exit\n"
           "\n"
           "Environment:\n"
           "  " + stateDirVariable + "        directory of the state file\n"
           "  " + siteUrlVariable + "         website base URL used when a client names none\n"
           "                                   (" + defaultWebsiteBaseUrl + " by default)\n"
           "  " + allowedOriginsVariable + "  more page origins that may call the API,\n"
           "                                   comma-separated\n" +
           handedSocketHelp(address) +
           "\n"
           "State file (holds the account's access token, readable by its owner only):\n"
           "  " + stateFilePath + "\n"
           "\n"
           "Log: one line per event on standard error; under the systemd user unit,\n"
           "  journalctl --user -u " + programName + "\n";
}

std::string versionText() {
    return std::string(programName) + " " + VELTRIX_VERSION + "\n";
}

std::string unknownArgumentText(const std::string& argument) {
    return std::string(programName) + ": unknown argument \"" + argument + "\"\nTry '" + programName + " " +
           helpOption + "'.\n";
}

}  // namespace veltrix
