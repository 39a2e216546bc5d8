// Every check of an address goes through the one grammar of url.h: the website
// base URL rule, the page origins the API serves and the Host of a request.
#include "config.h"
#include "guard.h"
#include "response.h"
#include "test_support.h"
#include "url.h"

#include <gtest/gtest.h>

namespace veltrix {
namespace {

using test::ScopedEnvironment;

// A std::string, so that the rows below can append a path, a port or a false ending with +. It
// stands above the tables because objects in one file are initialised in the order of their
// definition.
const std::string defaultUrl = defaultWebsiteBaseUrl;
// Accepted in its own right: with three slashes appended it comes back as itself, not as
// defaultUrl.
const std::string secondUrl = secondWebsiteOrigin;

// One text judged by three rules that need not agree. Localhost with port 3000 and a closing slash
// is a good base URL once the slash is dropped, a foreign page origin because of that slash, and
// no Host value because it has a scheme.
struct AddressCase {
    std::string text;
    // A refused text and an empty one both give defaultUrl, so that value beside any other text
    // means the text was not accepted. Accepted text comes back without its trailing slashes and
    // otherwise unchanged.
    std::string baseUrl;  // what normalizeBaseUrl makes of the text
    // Neither stricter nor looser than the base URL rule throughout: a trailing slash makes an
    // origin foreign, yet https on localhost and a 127/8 address ending in .10 count as loopback
    // here while the base URL rule refuses them.
    OriginKind pageOrigin;  // classifyOrigin
    // True for a bare loopback name or one followed by the service's port. The rows spell that
    // port out as 45981, so they have to change together with listenPort.
    bool host;            // isAllowedHost on the service's port
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AddressCase. A failing row then shows its text instead of the bytes of the struct. Nothing is
// escaped: the row with a line break prints over two lines.
void PrintTo(const AddressCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

// The fixture holds nothing; it ties the parameter type to the test, and each row runs as a test
// of its own.
class Address : public ::testing::TestWithParam<AddressCase> {};

// All three checks are EXPECT, so a row that breaks one rule still reports on the other two. That
// shows whether the shared grammar changed or a single rule did.
TEST_P(Address, ReadsTheSameForEveryRule) {
    // Takes away any website configured on the machine running the tests; with one set, the
    // fallback in the rows could differ from defaultUrl. The object needs its name: an unnamed
    // temporary would be gone before the first check.
    ScopedEnvironment site(siteUrlVariable, std::nullopt);
    const AddressCase& c = GetParam();
    EXPECT_EQ(normalizeBaseUrl(c.text), c.baseUrl);
    EXPECT_EQ(classifyOrigin(c.text).kind, c.pageOrigin);
    EXPECT_EQ(isAllowedHost(c.text, listenPort), c.host);
}

// Rows are named by their position, so one inserted in the middle renumbers those after it. Limits
// come in pairs: port 65535 passes and 65536 does not, and a last address part of 1 passes where
// 01 and 256 do not. Keep both sides when changing a rule, since one alone would not notice a
// limit that moved.
INSTANTIATE_TEST_SUITE_P(
    Table, Address,
    ::testing::Values(
        // Local sites: any port, a path only in a base URL.
        AddressCase{"http://localhost", "http://localhost", OriginKind::loopback, false},
        AddressCase{"http://127.0.0.1", "http://127.0.0.1", OriginKind::loopback, false},
        AddressCase{"http://localhost:3000", "http://localhost:3000", OriginKind::loopback, false},
        AddressCase{"http://127.0.0.1:8787", "http://127.0.0.1:8787", OriginKind::loopback, false},
        AddressCase{"http://localhost:3000/", "http://localhost:3000", OriginKind::foreign, false},
        AddressCase{"http://127.0.0.1:8080/dev", "http://127.0.0.1:8080/dev", OriginKind::foreign, false},
        AddressCase{"http://localhost:0", "http://localhost:0", OriginKind::loopback, false},
        AddressCase{"http://localhost:65535", "http://localhost:65535", OriginKind::loopback, false},
        // A port has one spelling: with a leading zero it would name a page
        // or host that a check of the canonical spelling never saw.
        AddressCase{"http://127.0.0.1:05114", defaultUrl, OriginKind::foreign, false},
        AddressCase{"127.0.0.1:045981", defaultUrl, OriginKind::foreign, false},
        // The maker's website: any port in a base URL, its origins exactly as a page origin.
        AddressCase{defaultUrl, defaultUrl, OriginKind::listed, false},
        AddressCase{secondUrl, secondUrl, OriginKind::listed, false},
        AddressCase{defaultUrl + "/some/path/", defaultUrl + "/some/path", OriginKind::foreign, false},
        AddressCase{secondUrl + "///", secondUrl, OriginKind::foreign, false},
        AddressCase{defaultUrl + ":8443", defaultUrl + ":8443", OriginKind::foreign, false},
        AddressCase{defaultUrl + "/", defaultUrl, OriginKind::foreign, false},
        // Empty: the configured website.
        AddressCase{"", defaultUrl, OriginKind::foreign, false},
        AddressCase{"////", defaultUrl, OriginKind::foreign, false},
        // Scheme and host are compared exactly.
        AddressCase{"HTTP://localhost", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://LOCALHOST", defaultUrl, OriginKind::foreign, false},
        AddressCase{"https://localhost", defaultUrl, OriginKind::loopback, false},
        AddressCase{"https://example.org", defaultUrl, OriginKind::foreign, false},
        AddressCase{"https://evil.test", defaultUrl, OriginKind::foreign, false},
        AddressCase{" http://localhost", defaultUrl, OriginKind::foreign, false},
        AddressCase{"null", defaultUrl, OriginKind::foreign, false},
        // A known name that merely starts another host, or a user part.
        AddressCase{"http://localhost.evil.test", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://127.0.0.1@evil.test", defaultUrl, OriginKind::foreign, false},
        // Any 127/8 address is this machine's, written as a browser writes it.
        AddressCase{"http://127.0.0.10", defaultUrl, OriginKind::loopback, false},
        AddressCase{"http://127.1.2.3:5173", defaultUrl, OriginKind::loopback, false},
        AddressCase{"http://127.0.0.01", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://127.0.0.256", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://127.0.0", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://127.0.0.1.5", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://128.0.0.1", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://1127.0.0.1", defaultUrl, OriginKind::foreign, false},
        AddressCase{defaultUrl + ".evil.test", defaultUrl, OriginKind::foreign, false},
        AddressCase{defaultUrl + "@evil.test/", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://127.0.0.1:8080.evil.test", defaultUrl, OriginKind::foreign, false},
        // Ports.
        AddressCase{"http://localhost:", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://127.0.0.1:", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://localhost:123456", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://localhost:65536", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://localhost:80x", defaultUrl, OriginKind::foreign, false},
        // Paths: plain characters only; no query, fragment or quote.
        AddressCase{"http://localhost:8787/a?b=c", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://localhost:8787/a#b", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://localhost:8787/a b", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://localhost:8787/a\"b", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://localhost:8787/a\\b", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://localhost:8787/a`b", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://localhost:8787/a\nb", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://localhost:8787/a{b}", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://localhost:8787/a'b", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://localhost:8787/$(touch$IFS/tmp/x);a&b!*+,=:@~%20",
                    "http://localhost:8787/$(touch$IFS/tmp/x);a&b!*+,=:@~%20", OriginKind::foreign, false},
        // Host values: a loopback name in any case, and no port but the service's.
        AddressCase{"127.0.0.1", defaultUrl, OriginKind::foreign, true},
        AddressCase{"localhost", defaultUrl, OriginKind::foreign, true},
        AddressCase{"LocalHost:45981", defaultUrl, OriginKind::foreign, true},
        AddressCase{"127.0.0.1:45981", defaultUrl, OriginKind::foreign, true},
        AddressCase{"localhost:1", defaultUrl, OriginKind::foreign, false},
        AddressCase{"localhost:", defaultUrl, OriginKind::foreign, false},
        AddressCase{"evil.test", defaultUrl, OriginKind::foreign, false},
        AddressCase{"evil.test:45981", defaultUrl, OriginKind::foreign, false},
        AddressCase{"127.0.0.2", defaultUrl, OriginKind::foreign, false},
        AddressCase{"[::1]", defaultUrl, OriginKind::foreign, false},
        // IPv6 loopback pages, as browsers write them; never a website base URL.
        AddressCase{"http://[::1]:3000", defaultUrl, OriginKind::loopback, false},
        AddressCase{"http://[::2]:3000", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://[::1", defaultUrl, OriginKind::foreign, false},
        AddressCase{"http://[::1]x", defaultUrl, OriginKind::foreign, false},
        AddressCase{"[::1]:45981", defaultUrl, OriginKind::foreign, false}));

// Each entry between commas is judged alone, so a bad one does not spoil its neighbours: a
// wildcard entry followed by a plain one gives one refusal and one origin.
struct OriginListCase {
    std::string text;
    // Duplicates stay: two spellings of one origin, with one slash and with two, give it twice.
    // Blank entries appear neither here nor in refused, so a text of only commas and spaces leaves
    // both empty.
    std::vector<std::string> origins;  // the accepted entries as a browser sends them, in order
    // The entry stands as it was typed, with its path, quotes or bad port, so that whoever wrote
    // the list can find it again.
    std::vector<std::string> refused;  // "entry: reason"
};

void PrintTo(const OriginListCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

// Leaves the path out, so these rows would not show one left in the parsed origin. It adds no
// brackets either: the IPv6 rows match only if the host itself carries them.
std::string originText(const Url& origin) {
    // Asks whether a port is there, not whether it is nonzero, so port 0 would be written as ":0".
    // The parentheses are needed because + binds tighter than the conditional.
    return origin.scheme + "://" + origin.authority.host +
           (origin.authority.port ? ":" + std::to_string(*origin.authority.port) : std::string());
}

// Separate from Address because a fixture has one parameter type.
class OriginListTable : public ::testing::TestWithParam<OriginListCase> {};

// Both results are flattened to strings, so that vector equality checks content, count and order
// at once and a failure prints readable lists. The text "*" gives no origins and one refusal, "*:
// wildcards are not supported".
TEST_P(OriginListTable, TakesEachEntryAsABrowserSendsItAndNamesWhyAnotherIsIgnored) {
    const OriginListCase& c = GetParam();
    const OriginList list = parseOriginList(c.text);
    std::vector<std::string> origins;
    for (const Url& origin : list.origins)
        origins.push_back(originText(origin));
    EXPECT_EQ(origins, c.origins);
    std::vector<std::string> refused;
    for (const RefusedOrigin& entry : list.refused)
        refused.push_back(entry.entry + ": " + entry.reason);
    EXPECT_EQ(refused, c.refused);
}

// Starts with the colon and space that the test puts between entry and reason, so a row only
// appends it to its entry. The wording is compared exactly and has to follow the parser's message.
const std::string notAnOrigin = ": it is not an origin; write scheme://host or scheme://host:port";

// Port 80 is dropped after http but kept after https, where it is not the default. A star in the
// port place is reported as a wildcard, not as a bad port, so the order of the parser's checks
// matters. Only commas separate: two origins with just a space between them are one refused entry.
INSTANTIATE_TEST_SUITE_P(
    Table, OriginListTable,
    ::testing::Values(
        OriginListCase{"", {}, {}},
        OriginListCase{" , ,", {}, {}},
        OriginListCase{"https://app.example", {"https://app.example"}, {}},
        OriginListCase{"https://a.example, http://b.example:8080,\tchrome-extension://abcdef ,",
                       {"https://a.example", "http://b.example:8080", "chrome-extension://abcdef"}, {}},
        // Written as people write them, taken as browsers send them: default
        // ports dropped, scheme and host in lower case, no trailing "/".
        OriginListCase{"https://app.example.com:443, http://b.example:80, https://b.example:80",
                       {"https://app.example.com", "http://b.example", "https://b.example:80"}, {}},
        OriginListCase{"HTTPS://App.Example, https://a.example/, https://a.example//",
                       {"https://app.example", "https://a.example", "https://a.example"}, {}},
        OriginListCase{"http://[::1]:3000, http://[FE80::1]", {"http://[::1]:3000", "http://[fe80::1]"}, {}},
        // No wildcards of any kind.
        OriginListCase{"*", {}, {"*: wildcards are not supported"}},
        OriginListCase{"https://*.example, https://a.example", {"https://a.example"},
                       {"https://*.example: wildcards are not supported"}},
        OriginListCase{"https://a.example:*", {}, {"https://a.example:*: wildcards are not supported"}},
        // An origin has no path, no user part, no query and a real port.
        OriginListCase{"https://a.example/app", {}, {"https://a.example/app: an origin has no path"}},
        OriginListCase{"https://a.example/a b", {}, {"https://a.example/a b: an origin has no path"}},
        OriginListCase{"https://user@a.example", {}, {"https://user@a.example: an origin has no user part"}},
        OriginListCase{"https://a.example?x=1", {}, {"https://a.example?x=1: an origin has no query or fragment"}},
        OriginListCase{"https://a.example:65536", {}, {"https://a.example:65536" + notAnOrigin}},
        OriginListCase{"a.example", {}, {"a.example" + notAnOrigin}},
        OriginListCase{"null", {}, {"null" + notAnOrigin}},
        OriginListCase{"http://[::1", {}, {"http://[::1" + notAnOrigin}},
        OriginListCase{"\"https://a.example\"", {}, {"\"https://a.example\"" + notAnOrigin}},
        OriginListCase{"https://a.example https://b.example", {}, {"https://a.example https://b.example" + notAnOrigin}}));

// The first address is a plain prefix of the second. Matched against it, the longer text leaves
// "m/x", which is neither a port nor a path, and the search has to go on to the next website
// instead of refusing.
TEST(AcceptedBaseUrl, EveryWebsiteOriginIsTriedNotOnlyTheFirstThatStartsTheText) {
    // The shorter address has to come first; in the other order the longer one would match at once
    // and the first expectation would prove nothing.
    const std::vector<Url> websites = {*parseUrl("https://veltrix.co"), *parseUrl("https://veltrix.com")};
    EXPECT_TRUE(isAcceptedBaseUrl("https://veltrix.com/x", websites));
    EXPECT_TRUE(isAcceptedBaseUrl("https://veltrix.co/x", websites));
    EXPECT_TRUE(isAcceptedBaseUrl("https://veltrix.com", websites));
    // One letter too many, then one too few: a host counts only when it matches whole, not when
    // either text merely starts the other.
    EXPECT_FALSE(isAcceptedBaseUrl("https://veltrix.coma", websites));
    EXPECT_FALSE(isAcceptedBaseUrl("https://veltrix.c", websites));
}

TEST(ParseUrl, SplitsIntoSchemeHostPortAndPath) {
    const auto url = parseUrl("http://127.0.0.1:8080/dev/a");
    // ASSERT rather than EXPECT, because the following lines dereference the result.
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "http");
    EXPECT_EQ(url->authority.host, "127.0.0.1");
    // Comparing the optional itself makes a missing port an ordinary failure, with no dereference
    // of an empty value.
    EXPECT_EQ(url->authority.port, 8080);
    EXPECT_EQ(url->path, "/dev/a");
    const auto bare = parseUrl("https://veltrix.example");
    ASSERT_TRUE(bare);
    // A port left out stays absent and is not filled in from the scheme. In the same way the path
    // stays empty rather than becoming "/", which keeps a bare origin distinct from one with a
    // slash.
    EXPECT_FALSE(bare->authority.port);
    EXPECT_EQ(bare->path, "");
    // In order: no host, no host before a path, no scheme, a scheme that starts with a digit, a
    // single slash, an underscore in the host and a second port. The text is streamed into the
    // message because the loop would otherwise not say which one was accepted.
    for (const char* refused : {"http://", "http:///a", "://localhost", "1http://localhost", "http:/localhost",
                                "http://local_host", "http://localhost:1:2"})
        EXPECT_FALSE(parseUrl(refused)) << refused;
}

}  // namespace
}  // namespace veltrix
