/*
 * Checks how the service draws its configuration from environment variables: the website base URL,
 * the log line about a URL variable it does not take, and the path of the state file. Each test
 * puts its variables in place through ScopedEnvironment and then calls the function under test, so
 * these functions have to read the environment at the time of the call. Unset and empty are
 * separate inputs here, because the state path rule tells them apart for LOCALAPPDATA.
 */
#include "config.h"
#include "log.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veltrix {
namespace {

using test::ScopedEnvironment;

const std::string defaultUrl = defaultWebsiteBaseUrl;

TEST(NormalizeBaseUrlEnvironment, EmptyCandidateTakesTheAcceptedVariable) {
    ScopedEnvironment site(siteUrlVariable, "http://127.0.0.1:8787/");
    EXPECT_EQ(normalizeBaseUrl(""), "http://127.0.0.1:8787");
    // A candidate made of slashes alone counts as empty, so the variable is used here too.
    EXPECT_EQ(normalizeBaseUrl("///"), "http://127.0.0.1:8787");
    // A candidate of its own is never replaced by the variable.
    EXPECT_EQ(normalizeBaseUrl("https://example.org"), defaultUrl);
}

TEST(NormalizeBaseUrlEnvironment, UnacceptedVariableGivesDefault) {
    ScopedEnvironment site(siteUrlVariable, "https://example.org");
    EXPECT_EQ(normalizeBaseUrl(""), defaultUrl);
}

TEST(NormalizeBaseUrlEnvironment, AVariableItDoesNotTakeIsNamedWithTheReasonAndTheWebsiteUsed) {
    const std::string ignored = std::string(logLinePrefix) + "Veltrix Service ignores \"";
    const std::string instead = std::string("; sign-ins go to ") + defaultWebsiteBaseUrl + ".\n";
    // No value means the variable is unset; an empty log means that nothing may be written.
    struct Case {
        std::optional<std::string> value;
        std::string log;
    };
    // The first three rows stay silent: unset, a loopback address, and the default website, whose
    // trailing slash does not matter. The last row has a line break in its value, which the log
    // shows as '?', so the report stays on one line.
    const std::vector<Case> cases{
        {std::nullopt, ""},
        {"http://localhost:8787", ""},
        {std::string(defaultWebsiteBaseUrl) + "/", ""},
        {"https://evil.example",
         ignored + "https://evil.example\" in VELTRIX_SERVICE_SITE_URL: it is neither the Veltrix website nor "
                   "http://127.0.0.1 or http://localhost" + instead},
        {"localhost:8787",
         ignored + "localhost:8787\" in VELTRIX_SERVICE_SITE_URL: it is not a URL; write scheme://host[:port][/path]" +
             instead},
        {"http://a\nb.example",
         ignored + "http://a?b.example\" in VELTRIX_SERVICE_SITE_URL: it is not a URL; write "
                   "scheme://host[:port][/path]" + instead},
    };
    for (const Case& c : cases) {
        ScopedEnvironment site(siteUrlVariable, c.value);
        ::testing::internal::CaptureStderr();
        reportIgnoredSiteUrl();
        // Fetching the captured text also ends the capture, which has to happen before the next
        // round starts another.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log) << c.value.value_or("unset");
    }
}

TEST(ReadEnvironmentValue, StripsOnlyTrailingForwardSlashes) {
    ScopedEnvironment variable("VELTRIX_TEST_VALUE", "a/b///");
    EXPECT_EQ(readEnvironmentValue("VELTRIX_TEST_VALUE"), "a/b");
    variable.apply("a\\ ");
    EXPECT_EQ(readEnvironmentValue("VELTRIX_TEST_VALUE"), "a\\ ");
    variable.apply("///");
    // Nothing but slashes strips down to an empty value, the same result as for the unset variable
    // below.
    EXPECT_EQ(readEnvironmentValue("VELTRIX_TEST_VALUE"), "");
    variable.apply(std::nullopt);
    EXPECT_EQ(readEnvironmentValue("VELTRIX_TEST_VALUE"), "");
}

struct StatePathCase {
    std::optional<std::string> stateDir;
    std::optional<std::string> localAppData;
    std::string expected;  // empty: the current directory's file
};

class ResolveStateFilePath : public ::testing::TestWithParam<StatePathCase> {};

TEST_P(ResolveStateFilePath, FollowsTheRules) {
    // Both variables are set or cleared for each case, so a value from the machine running the
    // tests cannot decide the result.
    ScopedEnvironment stateDir(stateDirVariable, GetParam().stateDir);
    ScopedEnvironment localAppData(localAppDataVariable, GetParam().localAppData);
    const std::string expected = GetParam().expected.empty()
                                     ? (std::filesystem::current_path() / "service-auth-state.json").string()
                                     : GetParam().expected;
    EXPECT_EQ(resolveStateFilePath(), expected);
}

// A state directory is used as it stands, while LOCALAPPDATA gets Veltrix/Service appended. A
// state directory of "/" strips to nothing and so falls through to LOCALAPPDATA.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveStateFilePath,
    ::testing::Values(
        StatePathCase{"/srv/svc-state//", "/home/u/.local", "/srv/svc-state/service-auth-state.json"},
        StatePathCase{"relative/dir", std::nullopt, "relative/dir/service-auth-state.json"},
        // On POSIX a backslash is an ordinary character, not a separator.
        StatePathCase{"dir\\", std::nullopt, "dir\\/service-auth-state.json"},
        StatePathCase{"/", "/home/u/.local", "/home/u/.local/Veltrix/Service/service-auth-state.json"},
        StatePathCase{std::nullopt, "/home/u/.local/", "/home/u/.local/Veltrix/Service/service-auth-state.json"},
        // Only presence of LOCALAPPDATA counts, not emptiness.
        StatePathCase{std::nullopt, "", "Veltrix/Service/service-auth-state.json"},
        StatePathCase{"", std::nullopt, ""},
        StatePathCase{std::nullopt, std::nullopt, ""}));

}  // namespace
}  // namespace veltrix
