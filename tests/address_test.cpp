// Every check of an address goes through the one grammar of url.h: the website
// base URL rule, the page origins the API serves and the Host of a request.
#include "config.h"
#include "response.h"
#include "test_support.h"
#include "url.h"

#include <gtest/gtest.h>

namespace veltrix {
namespace {

using test::ScopedEnvironment;

const std::string defaultUrl = defaultWebsiteBaseUrl;
const std::string secondUrl = secondWebsiteOrigin;

struct AddressCase {
    std::string text;
    std::string baseUrl;  // what normalizeBaseUrl makes of the text
    bool pageOrigin;      // isAllowedOrigin
    bool host;            // isAllowedHost on the service's port
};

void PrintTo(const AddressCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class Address : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Address, ReadsTheSameForEveryRule) {
    ScopedEnvironment site(siteUrlVariable, std::nullopt);
    const AddressCase& c = GetParam();
    EXPECT_EQ(normalizeBaseUrl(c.text), c.baseUrl);
    EXPECT_EQ(isAllowedOrigin(c.text), c.pageOrigin);
    EXPECT_EQ(isAllowedHost(c.text, listenPort), c.host);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Address,
    ::testing::Values(
        // Local sites: any port, a path only in a base URL.
        AddressCase{"http://localhost", "http://localhost", true, false},
        AddressCase{"http://127.0.0.1", "http://127.0.0.1", true, false},
        AddressCase{"http://localhost:3000", "http://localhost:3000", true, false},
        AddressCase{"http://127.0.0.1:8787", "http://127.0.0.1:8787", true, false},
        AddressCase{"http://localhost:3000/", "http://localhost:3000", false, false},
        AddressCase{"http://127.0.0.1:8080/dev", "http://127.0.0.1:8080/dev", false, false},
        AddressCase{"http://localhost:0", "http://localhost:0", true, false},
        AddressCase{"http://localhost:65535", "http://localhost:65535", true, false},
        // The maker's website: any port in a base URL, its origins exactly as a page origin.
        AddressCase{defaultUrl, defaultUrl, true, false},
        AddressCase{secondUrl, secondUrl, true, false},
        AddressCase{defaultUrl + "/some/path/", defaultUrl + "/some/path", false, false},
        AddressCase{secondUrl + "///", secondUrl, false, false},
        AddressCase{defaultUrl + ":8443", defaultUrl + ":8443", false, false},
        AddressCase{defaultUrl + "/", defaultUrl, false, false},
        // Empty: the configured website.
        AddressCase{"", defaultUrl, false, false},
        AddressCase{"////", defaultUrl, false, false},
        // Scheme and host are compared exactly.
        AddressCase{"HTTP://localhost", defaultUrl, false, false},
        AddressCase{"http://LOCALHOST", defaultUrl, false, false},
        AddressCase{"https://localhost", defaultUrl, false, false},
        AddressCase{"https://example.org", defaultUrl, false, false},
        AddressCase{"https://evil.test", defaultUrl, false, false},
        AddressCase{" http://localhost", defaultUrl, false, false},
        AddressCase{"null", defaultUrl, false, false},
        // A known name that merely starts another host, or a user part.
        AddressCase{"http://localhost.evil.test", defaultUrl, false, false},
        AddressCase{"http://127.0.0.1@evil.test", defaultUrl, false, false},
        AddressCase{"http://127.0.0.10", defaultUrl, false, false},
        AddressCase{defaultUrl + ".evil.test", defaultUrl, false, false},
        AddressCase{defaultUrl + "@evil.test/", defaultUrl, false, false},
        AddressCase{"http://127.0.0.1:8080.evil.test", defaultUrl, false, false},
        // Ports.
        AddressCase{"http://localhost:", defaultUrl, false, false},
        AddressCase{"http://127.0.0.1:", defaultUrl, false, false},
        AddressCase{"http://localhost:123456", defaultUrl, false, false},
        AddressCase{"http://localhost:65536", defaultUrl, false, false},
        AddressCase{"http://localhost:80x", defaultUrl, false, false},
        // Paths: plain characters only; no query, fragment or quote.
        AddressCase{"http://localhost:8787/a?b=c", defaultUrl, false, false},
        AddressCase{"http://localhost:8787/a#b", defaultUrl, false, false},
        AddressCase{"http://localhost:8787/a b", defaultUrl, false, false},
        AddressCase{"http://localhost:8787/a\"b", defaultUrl, false, false},
        AddressCase{"http://localhost:8787/a\\b", defaultUrl, false, false},
        AddressCase{"http://localhost:8787/a`b", defaultUrl, false, false},
        AddressCase{"http://localhost:8787/a\nb", defaultUrl, false, false},
        AddressCase{"http://localhost:8787/a{b}", defaultUrl, false, false},
        AddressCase{"http://localhost:8787/a'b", defaultUrl, false, false},
        AddressCase{"http://localhost:8787/$(touch$IFS/tmp/x);a&b!*+,=:@~%20",
                    "http://localhost:8787/$(touch$IFS/tmp/x);a&b!*+,=:@~%20", false, false},
        // Host values: a loopback name in any case, and no port but the service's.
        AddressCase{"127.0.0.1", defaultUrl, false, true},
        AddressCase{"localhost", defaultUrl, false, true},
        AddressCase{"LocalHost:45981", defaultUrl, false, true},
        AddressCase{"127.0.0.1:45981", defaultUrl, false, true},
        AddressCase{"localhost:1", defaultUrl, false, false},
        AddressCase{"localhost:", defaultUrl, false, false},
        AddressCase{"evil.test", defaultUrl, false, false},
        AddressCase{"evil.test:45981", defaultUrl, false, false},
        AddressCase{"127.0.0.2", defaultUrl, false, false},
        AddressCase{"[::1]", defaultUrl, false, false},
        AddressCase{"[::1]:45981", defaultUrl, false, false}));

struct OriginListCase {
    std::string text;
    std::vector<std::string> origins;  // hosts of the accepted entries, in order
    std::vector<std::string> refused;
};

void PrintTo(const OriginListCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class OriginListTable : public ::testing::TestWithParam<OriginListCase> {};

TEST_P(OriginListTable, TakesExactOriginsAndNamesEveryOtherEntry) {
    const OriginListCase& c = GetParam();
    const OriginList list = parseOriginList(c.text);
    std::vector<std::string> hosts;
    for (const Url& origin : list.origins)
        hosts.push_back(origin.authority.host);
    EXPECT_EQ(hosts, c.origins);
    EXPECT_EQ(list.refused, c.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OriginListTable,
    ::testing::Values(
        OriginListCase{"", {}, {}},
        OriginListCase{" , ,", {}, {}},
        OriginListCase{"https://app.example", {"app.example"}, {}},
        OriginListCase{"https://a.example, http://b.example:8080,\tchrome-extension://abcdef ,",
                       {"a.example", "b.example", "abcdef"}, {}},
        // No wildcards of any kind.
        OriginListCase{"*", {}, {"*"}},
        OriginListCase{"https://*.example, https://a.example", {"a.example"}, {"https://*.example"}},
        OriginListCase{"https://a.example:*", {}, {"https://a.example:*"}},
        // An origin has no path, no user part, no query and a real port.
        OriginListCase{"https://a.example/", {}, {"https://a.example/"}},
        OriginListCase{"https://a.example/app", {}, {"https://a.example/app"}},
        OriginListCase{"https://user@a.example", {}, {"https://user@a.example"}},
        OriginListCase{"https://a.example?x=1", {}, {"https://a.example?x=1"}},
        OriginListCase{"https://a.example:65536", {}, {"https://a.example:65536"}},
        OriginListCase{"a.example", {}, {"a.example"}},
        OriginListCase{"null", {}, {"null"}},
        OriginListCase{"\"https://a.example\"", {}, {"\"https://a.example\""}},
        OriginListCase{"https://a.example https://b.example", {}, {"https://a.example https://b.example"}},
        // Browsers send lower case; an entry in upper case would never match.
        OriginListCase{"HTTPS://a.example, https://App.example", {}, {"HTTPS://a.example", "https://App.example"}}));

TEST(AcceptedBaseUrl, EveryWebsiteOriginIsTriedNotOnlyTheFirstThatStartsTheText) {
    const std::vector<Url> websites = {*parseUrl("https://veltrix.co"), *parseUrl("https://veltrix.com")};
    EXPECT_TRUE(isAcceptedBaseUrl("https://veltrix.com/x", websites));
    EXPECT_TRUE(isAcceptedBaseUrl("https://veltrix.co/x", websites));
    EXPECT_TRUE(isAcceptedBaseUrl("https://veltrix.com", websites));
    EXPECT_FALSE(isAcceptedBaseUrl("https://veltrix.coma", websites));
    EXPECT_FALSE(isAcceptedBaseUrl("https://veltrix.c", websites));
}

TEST(ParseUrl, SplitsIntoSchemeHostPortAndPath) {
    const auto url = parseUrl("http://127.0.0.1:8080/dev/a");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "http");
    EXPECT_EQ(url->authority.host, "127.0.0.1");
    EXPECT_EQ(url->authority.port, 8080);
    EXPECT_EQ(url->path, "/dev/a");
    const auto bare = parseUrl("https://veltrix.example");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->authority.port);
    EXPECT_EQ(bare->path, "");
    for (const char* refused : {"http://", "http:///a", "://localhost", "1http://localhost", "http:/localhost",
                                "http://local_host", "http://localhost:1:2"})
        EXPECT_FALSE(parseUrl(refused)) << refused;
}

}  // namespace
}  // namespace veltrix
