#include "config.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace veltrix {
namespace {

using test::ScopedEnvironment;

struct BaseUrlCase {
    std::string candidate;
    std::string expected;
};

class NormalizeBaseUrl : public ::testing::TestWithParam<BaseUrlCase> {};

TEST_P(NormalizeBaseUrl, MapsCandidate) {
    ScopedEnvironment site(siteUrlVariable, std::nullopt);
    EXPECT_EQ(normalizeBaseUrl(GetParam().candidate), GetParam().expected) << GetParam().candidate;
}

const std::string defaultUrl = defaultWebsiteBaseUrl;

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeBaseUrl,
    ::testing::Values(
        BaseUrlCase{"http://localhost:3000/", "http://localhost:3000"},
        BaseUrlCase{"http://127.0.0.1:8080/dev", "http://127.0.0.1:8080/dev"},
        BaseUrlCase{"http://localhost", "http://localhost"},
        BaseUrlCase{defaultUrl + "/some/path/", defaultUrl + "/some/path"},
        BaseUrlCase{std::string(secondWebsiteOrigin) + "///", secondWebsiteOrigin},
        BaseUrlCase{"", defaultUrl},
        BaseUrlCase{"////", defaultUrl},
        // Case and scheme are compared exactly.
        BaseUrlCase{"HTTP://localhost", defaultUrl},
        BaseUrlCase{"http://LOCALHOST", defaultUrl},
        BaseUrlCase{"https://localhost", defaultUrl},
        BaseUrlCase{"https://example.org", defaultUrl},
        BaseUrlCase{" http://localhost", defaultUrl},
        // A prefix that merely starts another host name or a user part.
        BaseUrlCase{"http://localhost.evil.test", defaultUrl},
        BaseUrlCase{"http://127.0.0.1@evil.test", defaultUrl},
        BaseUrlCase{"http://127.0.0.10", defaultUrl},
        BaseUrlCase{defaultUrl + ".evil.test", defaultUrl},
        BaseUrlCase{defaultUrl + "@evil.test/", defaultUrl},
        // Ports and paths.
        BaseUrlCase{"http://localhost:", defaultUrl},
        BaseUrlCase{"http://localhost:123456", defaultUrl},
        BaseUrlCase{"http://localhost:80x", defaultUrl},
        BaseUrlCase{"http://localhost:8787/a?b=c", defaultUrl},
        BaseUrlCase{"http://localhost:8787/a#b", defaultUrl},
        BaseUrlCase{"http://localhost:8787/a b", defaultUrl},
        BaseUrlCase{"http://localhost:8787/a\"b", defaultUrl},
        BaseUrlCase{"http://localhost:8787/a\\b", defaultUrl},
        BaseUrlCase{"http://localhost:8787/a`b", defaultUrl},
        BaseUrlCase{"http://localhost:8787/a\nb", defaultUrl},
        BaseUrlCase{"http://localhost:8787/$(touch$IFS/tmp/x);a&b!*+,=:@~%20",
                    "http://localhost:8787/$(touch$IFS/tmp/x);a&b!*+,=:@~%20"},
        BaseUrlCase{"http://localhost:8787/a{b}", defaultUrl},
        BaseUrlCase{"http://localhost:8787/a'b", defaultUrl}));

TEST(NormalizeBaseUrlEnvironment, EmptyCandidateTakesTheAcceptedVariable) {
    ScopedEnvironment site(siteUrlVariable, "http://127.0.0.1:8787/");
    EXPECT_EQ(normalizeBaseUrl(""), "http://127.0.0.1:8787");
    EXPECT_EQ(normalizeBaseUrl("///"), "http://127.0.0.1:8787");
    // A candidate of its own is never replaced by the variable.
    EXPECT_EQ(normalizeBaseUrl("https://example.org"), defaultUrl);
}

TEST(NormalizeBaseUrlEnvironment, UnacceptedVariableGivesDefault) {
    ScopedEnvironment site(siteUrlVariable, "https://example.org");
    EXPECT_EQ(normalizeBaseUrl(""), defaultUrl);
}

TEST(ReadEnvironmentValue, StripsOnlyTrailingForwardSlashes) {
    ScopedEnvironment variable("VELTRIX_TEST_VALUE", "a/b///");
    EXPECT_EQ(readEnvironmentValue("VELTRIX_TEST_VALUE"), "a/b");
    variable.apply("a\\ ");
    EXPECT_EQ(readEnvironmentValue("VELTRIX_TEST_VALUE"), "a\\ ");
    variable.apply("///");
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
    ScopedEnvironment stateDir(stateDirVariable, GetParam().stateDir);
    ScopedEnvironment localAppData(localAppDataVariable, GetParam().localAppData);
    const std::string expected = GetParam().expected.empty()
                                     ? (std::filesystem::current_path() / "service-auth-state.json").string()
                                     : GetParam().expected;
    EXPECT_EQ(resolveStateFilePath(), expected);
}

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
