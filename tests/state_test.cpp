/*
 * Checks how a ServiceAuthState gets to and from its JSON file, what expiry takes out of it, and
 * how published changes reach subscribers. The load tests plant something at a path, call
 * loadAuthState and compare both the record and the captured stderr; the save tests go the other
 * way and look at bytes, modes and the ".tmp" file beside the target. Loading derives the
 * authState label afresh but leaves lapsed data in the record, and expireAuthState is the separate
 * step that clears it. Subscriptions are shared by the whole process, so the StateChanges tests
 * unsubscribe before they end.
 */
#include "config.h"
#include "log.h"
#include "records.h"
#include "state.h"
#include "state_changes.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace veltrix {
namespace {

using test::readFile;
using test::ScopedEnvironment;
using test::TemporaryDirectory;
using test::writeFile;
using test::hourMs;
using test::signedInRecord;
using test::expiredRecord;
using test::pendingAt;
using test::jsonMember;

// Gives a load test its own directory and a state path in it where nothing exists yet. The
// directory must stay declared before path, whose initializer calls it. The website variable
// starts without a value, so the environment of whoever runs the tests cannot change the expected
// websiteBaseUrl; a test that wants a configured website calls site.apply.
struct LoadFixture : ::testing::Test {
    TemporaryDirectory directory;
    std::string path = directory.file("service-auth-state.json");
    ScopedEnvironment site{siteUrlVariable, std::nullopt};

    // Writes the text before the capture starts, so the captured output is that of the load alone.
    // The capture runs even when the caller passes no log, which keeps expected complaints out of
    // the test output.
    ServiceAuthState loadText(const std::string& text, std::string* log = nullptr) {
        writeFile(path, text);
        ::testing::internal::CaptureStderr();
        ServiceAuthState state = loadAuthState(path);
        const std::string output = ::testing::internal::GetCapturedStderr();
        if (log)
            *log = output;
        return state;
    }

    // What the log says of a file it could not read, and of one it could not
    // make sense of: what failed, where, and what the user can do.
    std::string unreadableLog() const {
        // Two log lines, each with its own prefix, compared as exact text. The path is part of the
        // second, so the expected text has to be built per fixture and cannot be a constant.
        return std::string(logLinePrefix) + "Veltrix Service auth state file exists but could not be read.\n" +
               logLinePrefix + "Veltrix Service starts signed out: it could not read " + path +
               " (a regular file of at most 1 MiB that this user can read); fix or remove it and restart the service, "
               "or sign in again, which replaces it.\n";
    }
    std::string invalidLog() const {
        return std::string(logLinePrefix) + "Veltrix Service auth state file is invalid JSON.\n" + logLinePrefix +
               "Veltrix Service starts signed out: " + path +
               " holds no auth state it can read; move it away to keep it, or sign in again, which replaces it.\n";
    }
};

TEST_F(LoadFixture, MissingFileGivesDefaultsSilently) {
    // A configured website that differs from the default shows that a missing file does not pick
    // it up: the result is the plain default record. Compare EmptyObjectTakesConfiguredWebsite,
    // where a readable object without a website does take the configured one.
    site.apply("http://localhost:9999");
    ::testing::internal::CaptureStderr();
    const ServiceAuthState state = loadAuthState(path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(state, ServiceAuthState());
    EXPECT_EQ(state.websiteBaseUrl, defaultWebsiteBaseUrl);
    EXPECT_EQ(state.authState, "signed_out");
}

TEST_F(LoadFixture, UnreadableOrInvalidFilesGiveDefaultsAndSayWhereAndWhatToDo) {
    site.apply("http://localhost:9999");
    struct Case {
        std::string text;
        std::string log;
    };
    const std::string unreadable = unreadableLog();
    const std::string invalid = invalidLog();
    // An empty file is reported as unreadable, while three blanks are reported as invalid JSON.
    // "[1, 2]" and "42" are well-formed JSON, yet they land in the invalid group because the top
    // level has to be an object.
    for (const Case& c : {Case{"", unreadable}, Case{"{\"accountUserId\": ", invalid}, Case{"[1, 2]", invalid},
                          Case{"   ", invalid}, Case{"42", invalid}, Case{"not json", invalid}}) {
        std::string log;
        EXPECT_EQ(loadText(c.text, &log), ServiceAuthState()) << c.text;
        EXPECT_EQ(log, c.log) << c.text;
    }
}

TEST_F(LoadFixture, DirectoryAtThePathCannotBeRead) {
    // A directory exists at the path, so this must not be mistaken for the silent missing-file
    // case; it gets the same two log lines as an empty file.
    std::filesystem::create_directory(path);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(loadAuthState(path), ServiceAuthState());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), unreadableLog());
}

TEST_F(LoadFixture, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
    const std::string unreadable = unreadableLog();
    // The target of the link case is a complete signed-in record. If the load followed the link,
    // it would return that record, and the comparison with the default state would fail.
    const std::string owned = directory.file("owner-file.json");
    writeFile(owned, authStateFileText(signedInRecord(currentTimeUnixMs())));
    struct Case {
        const char* name;
        // The lambdas below capture nothing, so they convert to this plain function pointer;
        // whatever they need has to come in through the two parameters.
        void (*plant)(const std::string& path, const std::string& owned);
    };
    for (const Case& c : {
             Case{"fifo", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); }},
             Case{"link to /dev/zero",
                  [](const std::string& p, const std::string&) { std::filesystem::create_symlink("/dev/zero", p); }},
             Case{"link to a state file",
                  [](const std::string& p, const std::string& o) { std::filesystem::create_symlink(o, p); }},
             Case{"over 1 MiB",
                  [](const std::string& p, const std::string&) {
                      // The text is well-formed JSON, so size alone can rule it out: 1,048,576
                      // letters plus 21 characters around them make 1,048,597 bytes, just past the
                      // limit.
                      writeFile(p, "{\"accountUserId\": \"" + std::string(1024 * 1024, 'x') + "\"}");
                  }},
         }) {
        // Clears what the case before planted. Removing a symbolic link removes the link and not
        // its target, so the owned file outlives the cases. On the first pass nothing is there,
        // and remove simply returns false.
        std::filesystem::remove(path);
        c.plant(path, owned);
        // A FIFO that blocked the open would hang the load: run it where the test can give up.
        auto load = std::async(std::launch::async, [this] {
            ::testing::internal::CaptureStderr();
            // Capture and load run in the same task, so the log is complete by the time the future
            // is ready, and the pair hands both back to the test thread.
            ServiceAuthState state = loadAuthState(path);
            return std::make_pair(state, ::testing::internal::GetCapturedStderr());
        });
        ASSERT_EQ(load.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
        const auto [state, log] = load.get();
        EXPECT_EQ(state, ServiceAuthState()) << c.name;
        EXPECT_EQ(log, unreadable) << c.name;
    }
}

TEST_F(LoadFixture, FileOthersCanReadIsNarrowedToItsOwner) {
    const ServiceAuthState record = signedInRecord(currentTimeUnixMs());
    // The mode is widened after writing so the load finds 0644. Loading must still return the
    // whole record and, as a side effect, take the group and other bits off the file: 0644 becomes
    // 0600.
    writeFile(path, authStateFileText(record));
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(loadAuthState(path), record);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits for the
    // comparison.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LoadFixture, EmptyObjectTakesConfiguredWebsite) {
    // The trailing slash is there to be dropped: the state holds the address without it, the form
    // that the stored address in ReadsTolerantly is brought to as well.
    site.apply("http://localhost:9999/");
    const ServiceAuthState state = loadText("{}");
    EXPECT_EQ(state.websiteBaseUrl, "http://localhost:9999");
    EXPECT_EQ(state.authState, "signed_out");
    EXPECT_FALSE(state.pendingAuth);
}

TEST_F(LoadFixture, ReadsTolerantly) {
    const std::int64_t now = currentTimeUnixMs();
    // The expiry lies an hour ahead because the label depends on it; a fixed number would sooner
    // or later be in the past and turn the expected "signed_in" into "signed_out".
    const std::string expiry = std::to_string(now + hourMs);
    const ServiceAuthState state = loadText(R"({
        "authState": "signed_out",
        "accountUserId": 12345,
        "accountEmail": "  ada@example.com\t",
        "websiteBaseUrl": " http://localhost:3000/ ",
        "serviceAccessToken": " tok ",
        "serviceAccessExpiresAtUnixMs": " )" + expiry + R"(  ",
        "lastAuthAtUnixMs": 1712345678901.9,
        "lastUpdatedAtUnixMs": "17abc",
        "unknown": {"x": 1}
    })");
    // A number where text is expected is taken as its digits, so 12345 becomes "12345". Null,
    // objects and arrays give empty text instead, as WrongTypesReadAsEmptyOrZero shows.
    EXPECT_EQ(state.accountUserId, "12345");
    EXPECT_EQ(state.accountEmail, "ada@example.com");
    EXPECT_EQ(state.websiteBaseUrl, "http://localhost:3000");
    EXPECT_EQ(state.serviceAccessToken, "tok");
    EXPECT_EQ(state.serviceAccessExpiresAtUnixMs, now + hourMs);
    // The fraction is cut off and not rounded: 1712345678901.9 gives 1712345678901, where rounding
    // would give a value ending in 902.
    EXPECT_EQ(state.lastAuthAtUnixMs, 1712345678901);
    // Digits are read up to the first character that is not one, so "17abc" gives 17, whereas
    // "soon" in the next test has no leading digits and gives 0.
    EXPECT_EQ(state.lastUpdatedAtUnixMs, 17);
    // The stored label plays no part.
    EXPECT_EQ(state.authState, "signed_in");
}

// One badly typed member must not cost the rest of the file: the load still succeeds, and each
// such member falls back on its own. The website falls back to the default because this test
// configures none.
TEST_F(LoadFixture, WrongTypesReadAsEmptyOrZero) {
    const ServiceAuthState state = loadText(R"({"accountUserId": null, "accountEmail": {"a": 1},
        "serviceAccessToken": ["t"], "serviceAccessExpiresAtUnixMs": "soon", "lastAuthAtUnixMs": null,
        "websiteBaseUrl": 7, "pendingAuth": "yes"})");
    EXPECT_EQ(state.accountUserId, "");
    EXPECT_EQ(state.accountEmail, "");
    EXPECT_EQ(state.serviceAccessToken, "");
    EXPECT_EQ(state.serviceAccessExpiresAtUnixMs, 0);
    EXPECT_EQ(state.lastAuthAtUnixMs, 0);
    EXPECT_EQ(state.websiteBaseUrl, defaultWebsiteBaseUrl);
    EXPECT_FALSE(state.pendingAuth);
}

TEST_F(LoadFixture, SignedInLabelNeedsEveryAccountField) {
    const std::string expiry = std::to_string(currentTimeUnixMs() + hourMs);
    // The stored label claims "signed_in", and the user, token and expiry are all usable. The
    // email is a single blank, which trims to nothing, and that alone makes the label
    // "signed_out".
    EXPECT_EQ(loadText(R"({"authState": "signed_in", "accountUserId": "u", "accountEmail": " ",
        "serviceAccessToken": "t", "serviceAccessExpiresAtUnixMs": )" + expiry + "}")
                  .authState,
              "signed_out");
    // An expiry of 0 keeps the token but never reads as signed in.
    const ServiceAuthState zero = loadText(R"({"accountUserId": "u", "accountEmail": "e",
        "serviceAccessToken": "t", "serviceAccessExpiresAtUnixMs": 0})");
    EXPECT_EQ(zero.authState, "signed_out");
    EXPECT_EQ(zero.serviceAccessToken, "t");
}

TEST_F(LoadFixture, IncompletePendingAuthIsDropped) {
    // Each entry breaks one condition: an id that trims to nothing, a missing start, a start of 0,
    // and a negative expiry. A pending sign-in is kept when it has an id and both times are above
    // zero.
    const std::vector<std::string> pendings = {
        R"({"challengeId": "  ", "startedAtUnixMs": 5, "expiresAtUnixMs": 6})",
        R"({"challengeId": "abc", "expiresAtUnixMs": 6})",
        R"({"challengeId": "abc", "startedAtUnixMs": 0, "expiresAtUnixMs": 6})",
        R"({"challengeId": "abc", "startedAtUnixMs": 5, "expiresAtUnixMs": -1})",
    };
    for (const auto& pending : pendings)
        EXPECT_FALSE(loadText(R"({"pendingAuth": )" + pending + "}").pendingAuth) << pending;

    // The counterpart that passes, with values that still need work: the id is trimmed from " abc
    // " to "abc", and the expiry "6" is read from text.
    const ServiceAuthState kept = loadText(
        R"({"pendingAuth": {"challengeId": " abc ", "websiteBaseUrl": "https://example.org", "startedAtUnixMs": 5, "expiresAtUnixMs": "6"}})");
    ASSERT_TRUE(kept.pendingAuth);
    EXPECT_EQ(*kept.pendingAuth, (PendingAuth{"abc", defaultWebsiteBaseUrl, 5, 6}));
    // A lapsed pending sign-in still loads; the caller's expiry step removes it.
    EXPECT_EQ(kept.authState, "sign_in_pending");
}

TEST_F(LoadFixture, ExpiredTokenLoadsSignedOutAndExpiresOnce) {
    const std::int64_t now = currentTimeUnixMs();
    const ServiceAuthState record = expiredRecord(now);
    writeFile(path, authStateFileText(record));
    // The load already labels the record "signed_out" because its token has lapsed, but it leaves
    // account and token in place. That is why the expireAuthState call after it still finds
    // something to clear and returns true.
    ServiceAuthState state = loadAuthState(path);
    EXPECT_EQ(state.authState, "signed_out");
    EXPECT_TRUE(expireAuthState(state));
    EXPECT_EQ(state.accountUserId, "");
    EXPECT_EQ(state.accountEmail, "");
    EXPECT_EQ(state.serviceAccessToken, "");
    EXPECT_EQ(state.serviceAccessExpiresAtUnixMs, 0);
    // Expiry wipes the account and the token but keeps the time of the last sign-in and the
    // website, which are not credentials. The update time moves on, to a value no earlier than
    // now, which was taken before the load.
    EXPECT_EQ(state.lastAuthAtUnixMs, record.lastAuthAtUnixMs);
    EXPECT_EQ(state.websiteBaseUrl, record.websiteBaseUrl);
    EXPECT_GE(state.lastUpdatedAtUnixMs, now);
    // With nothing left to clear, the second call returns false. The return value therefore tells
    // a caller whether the record changed.
    EXPECT_FALSE(expireAuthState(state));
}

TEST(ExpireAuthState, DropsLapsedPendingAndExpiredToken) {
    const std::int64_t now = currentTimeUnixMs();

    // A signed-in record with a lapsed pending sign-in on top: dropping the pending part must not
    // touch the account below it. The label goes back to "signed_in" because the token is still
    // good.
    ServiceAuthState pendingOnly = signedInRecord(now);
    pendingOnly.pendingAuth = pendingAt(now - 600000);  // lapsed at now
    recomputeAuthState(pendingOnly);
    EXPECT_TRUE(expireAuthState(pendingOnly));
    EXPECT_FALSE(pendingOnly.pendingAuth);
    EXPECT_EQ(pendingOnly.authState, "signed_in");
    EXPECT_EQ(pendingOnly.accountUserId, "user-1");

    // Token and pending sign-in have both lapsed, and one call has to remove both. Stopping after
    // the first would leave the other in the record until the next call.
    ServiceAuthState both = expiredRecord(now);
    both.pendingAuth = pendingAt(now - 700000);
    EXPECT_TRUE(expireAuthState(both));
    EXPECT_FALSE(both.pendingAuth);
    EXPECT_EQ(both.serviceAccessToken, "");
    EXPECT_EQ(both.authState, "signed_out");

    ServiceAuthState live = signedInRecord(now);
    live.pendingAuth = pendingAt(now);
    recomputeAuthState(live);
    // The copy is compared as a whole, so a false return also promises that no field moved, the
    // update time included. The label is "sign_in_pending" although the account is complete: a
    // live pending sign-in outranks it.
    const ServiceAuthState before = live;
    EXPECT_FALSE(expireAuthState(live));
    EXPECT_EQ(live, before);
    EXPECT_EQ(live.authState, "sign_in_pending");

    // A token without a positive expiry never expires by this rule.
    ServiceAuthState zero = signedInRecord(now);
    zero.serviceAccessExpiresAtUnixMs = 0;
    EXPECT_FALSE(expireAuthState(zero));
    EXPECT_EQ(zero.serviceAccessToken, "secret-token");
}

// The path lies two directories below the temporary one, and neither exists at the start, so a
// plain save has to create both. Tests that plant files beforehand create a/b themselves.
struct SaveFixture : ::testing::Test {
    TemporaryDirectory directory;
    std::string path = directory.file("a/b/service-auth-state.json");
};

TEST_F(SaveFixture, RoundTripsThroughMissingPrivateDirectories) {
    const std::int64_t now = currentTimeUnixMs();
    ServiceAuthState state = signedInRecord(now);
    // The email mixes a two-byte UTF-8 letter, a quote, a backslash and the control character 7,
    // so the round trip fails if writing and reading disagree on any escape. The hex escape ends
    // at '@', which is not a hex digit.
    state.accountEmail = "zoë\"\\\x07@example.com";
    state.pendingAuth = pendingAt(now);
    recomputeAuthState(state);

    ASSERT_TRUE(saveAuthState(path, state));
    EXPECT_EQ(loadAuthState(path), state);
    // The text goes to a ".tmp" file first, which then takes the place of the state file. After a
    // successful save nothing may be left under the temporary name.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Both created levels are checked, since creating a/b with a narrow mode for the last
    // directory alone would leave a open to others.
    ASSERT_EQ(::stat(directory.file("a").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(directory.file("a/b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SaveFixture, WritesEveryMemberInOrder) {
    ServiceAuthState state;
    ASSERT_TRUE(saveAuthState(path, state));
    // The file is compared byte for byte: CRLF line ends, two blanks of indent, a fixed member
    // order and no line end after the closing brace. Without a pending sign-in the pendingAuth
    // member is left out and not written as null.
    EXPECT_EQ(readFile(path), std::string("{\r\n"
                                          "  \"authState\": \"signed_out\",\r\n"
                                          "  \"accountUserId\": \"\",\r\n"
                                          "  \"accountEmail\": \"\",\r\n"
                                          "  \"websiteBaseUrl\": \"") +
                                  defaultWebsiteBaseUrl +
                                  "\",\r\n"
                                  "  \"serviceAccessToken\": \"\",\r\n"
                                  "  \"serviceAccessExpiresAtUnixMs\": 0,\r\n"
                                  "  \"lastAuthAtUnixMs\": 0,\r\n"
                                  "  \"lastUpdatedAtUnixMs\": 0\r\n"
                                  "}");
    state.pendingAuth = PendingAuth{"c", "http://localhost", 1712345678901, 1712346278901};
    ASSERT_TRUE(saveAuthState(path, state));
    // Searching from the last fixed member to the closing brace pins pendingAuth as the final
    // member and its own members at a deeper indent. The part before that is covered by the
    // comparison above.
    EXPECT_NE(readFile(path).find("  \"lastUpdatedAtUnixMs\": 0,\r\n"
                                  "  \"pendingAuth\": {\r\n"
                                  "    \"challengeId\": \"c\",\r\n"
                                  "    \"websiteBaseUrl\": \"http://localhost\",\r\n"
                                  "    \"startedAtUnixMs\": 1712345678901,\r\n"
                                  "    \"expiresAtUnixMs\": 1712346278901\r\n"
                                  "  }\r\n}"),
              std::string::npos);
}

TEST_F(SaveFixture, ReplacesReadOnlyFileAndNarrowsAnOldTemporaryFile) {
    std::filesystem::create_directories(directory.file("a/b"));
    // A mode of 0400 stops a process from opening the old file for writing, but replacing a
    // directory entry needs write permission on the directory, so the save still goes through.
    writeFile(path, "old");
    ::chmod(path.c_str(), 0400);
    // A leftover temporary file with a wider mode must neither stop the save nor pass its text on:
    // the load below has to give exactly the record saved.
    writeFile(path + ".tmp", "stale temporary content that is longer");
    ::chmod((path + ".tmp").c_str(), 0644);
    ASSERT_TRUE(saveAuthState(path, ServiceAuthState()));
    EXPECT_EQ(loadAuthState(path), ServiceAuthState());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SaveFixture, PlantedLinksAreReplacedNeverWrittenThrough) {
    std::filesystem::create_directories(directory.file("a/b"));
    const std::string victim = directory.file("victim");
    const std::string otherVictim = directory.file("other-victim");
    writeFile(victim, "precious");
    writeFile(otherVictim, "also precious");
    // One link waits under the temporary name and one under the final name, because a save touches
    // both. Opening the first for writing in the usual way would put the record, token included,
    // into the victim file.
    std::filesystem::create_symlink(victim, path + ".tmp");
    std::filesystem::create_symlink(otherVictim, path);

    const ServiceAuthState record = signedInRecord(currentTimeUnixMs());
    ASSERT_TRUE(saveAuthState(path, record));
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(readFile(otherVictim), "also precious");
    // The final name must now be a file of its own. Reading the right text back would not show
    // that by itself, as reading through a link works too.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(readFile(path), authStateFileText(record));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// Runs a save in a child whose file size limit stops the write part-way.
TEST_F(SaveFixture, WriteFailingPartWayKeepsTheOldFile) {
    ServiceAuthState old;
    old.accountUserId = "keep-me";
    ASSERT_TRUE(saveAuthState(path, old));
    const std::string before = readFile(path);

    ServiceAuthState bigger = old;
    // The 4096 letters make the new text far longer than the 100 bytes the child may write, so the
    // write is certain to fail after it has begun.
    bigger.accountEmail = std::string(4096, 'x');
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit holds for the whole process, and lowering the hard value cannot be undone
        // without privilege, hence the child. SIGXFSZ is ignored first because its default action
        // would kill the child; ignored, it lets the write return an error.
        const rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // _Exit ends the child without running destructors or exit handlers, so the fixture it
        // inherited does not clean up the directory the parent still uses. Exit code 3 means the
        // save returned false, and 0 that it succeeded.
        std::_Exit(saveAuthState(path, bigger) ? 0 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has no exit code, so this check comes before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(readFile(path), before);
}

TEST_F(SaveFixture, StorageFailuresReturnFalseWithTheirLogLine) {
    // One obstacle for each stage of a save: creating the directory, opening the temporary file,
    // replacing the state file. The cases use separate subtrees (a, c and d) of the one fixture
    // directory, so an obstacle cannot get in the way of a later case.
    struct Case {
        const char* name;
        // Puts the obstacle in place and returns the state path to save to.
        std::string (*block)(const TemporaryDirectory& directory);
        const char* message;  // of the log line
        // True just for the last stage, where the temporary file has been written in full before
        // the replacement fails.
        bool temporaryFileStays;
    };
    const Case cases[] = {
        {"a regular file where a directory must be",
         [](const TemporaryDirectory& d) {
             writeFile(d.file("a"), "x");
             return d.file("a/b/service-auth-state.json");
         },
         "Veltrix Service could not create the auth state directory.\n", false},
        {"a directory where the temporary file must be",
         [](const TemporaryDirectory& d) {
             std::filesystem::create_directories(d.file("c/service-auth-state.json.tmp"));
             return d.file("c/service-auth-state.json");
         },
         "Veltrix Service could not open the auth state file for writing.\n", false},
        {"a non-empty directory where the state file must be",
         [](const TemporaryDirectory& d) {
             std::filesystem::create_directories(d.file("d/service-auth-state.json/inside"));
             return d.file("d/service-auth-state.json");
         },
         "Veltrix Service could not replace the auth state file.\n", true},
    };
    for (const Case& c : cases) {
        const std::string blocked = c.block(directory);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(saveAuthState(blocked, ServiceAuthState())) << c.name;
        // Equality and not a search: a failed save logs its one line and nothing else.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), logLinePrefix + std::string(c.message)) << c.name;
        // Tests for a regular file and not for mere existence, because in the second case the
        // obstacle itself is a directory under the ".tmp" name.
        EXPECT_EQ(std::filesystem::is_regular_file(blocked + ".tmp"), c.temporaryFileStays) << c.name;
    }
}

// A state directory in a user's name: the names of the Windows tests, where a
// profile path in the ANSI code page once lost the state.
TEST(StateDirectoryNames, HoldTheStateUnderTheirOwnName) {
    // The names cover two-, three- and four-byte UTF-8 sequences and blanks, with a plain ASCII
    // name for comparison.
    const std::vector<std::string> names{"Zoë Müller", "Зоя Мюллер", "山田 太郎", "Zoë 🦊", "Zoe Muller"};
    for (const std::string& name : names) {
        TemporaryDirectory directory;
        ScopedEnvironment stateDir(stateDirVariable, directory.file(name) + "/Veltrix");
        const std::string path = resolveStateFilePath();
        ASSERT_EQ(path, directory.file(name) + "/Veltrix/service-auth-state.json") << name;

        const ServiceAuthState signedIn = signedInRecord(currentTimeUnixMs());
        ASSERT_TRUE(saveAuthState(path, signedIn)) << name;
        EXPECT_EQ(loadAuthState(path).authState, "signed_in") << name;
        // Saving a signed-out record over the signed-in one must empty the token in the file
        // itself, so the raw text is read here and not a loaded state.
        ASSERT_TRUE(saveAuthState(path, ServiceAuthState())) << name;
        EXPECT_EQ(jsonMember(readFile(path), "serviceAccessToken"), "") << name;

        std::vector<std::string> entries;
        // A name mangled on the way to the file system would show up as a second folder next to
        // the expected one, even if save and load agreed on it. The listing must hold exactly the
        // one name, byte for byte.
        for (const auto& entry : std::filesystem::directory_iterator(directory.path))
            entries.push_back(entry.path().filename().string());
        EXPECT_EQ(entries, std::vector<std::string>{name}) << "no other folder beside the state directory";
    }
}

}  // namespace
}  // namespace veltrix

namespace veltrix {
namespace {

TEST(StateChanges, EachSubscriberGetsEveryChangeInOrderUntilItFallsTooFarBehind) {
    int notified = 0;
    const auto subscription = subscribeToStateChanges(nullptr, [&notified] { ++notified; });
    ServiceAuthState record;
    for (std::int64_t i = 1; i <= 3; ++i) {
        // The same record is changed and published again, so a queued change has to hold its own
        // snapshot; a reference would make changes[0] read 3 instead of 1.
        record.lastUpdatedAtUnixMs = i;
        publishStateChange(record);
    }
    // Starts as true so that the check below shows takeStateChanges writing the flag, not leaving
    // it alone.
    bool overflowed = true;
    auto changes = takeStateChanges(*subscription, overflowed);
    EXPECT_FALSE(overflowed);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0]->snapshot.lastUpdatedAtUnixMs, 1);
    EXPECT_EQ(changes[2]->snapshot.lastUpdatedAtUnixMs, 3);
    EXPECT_EQ(notified, 3);

    // One change more than the queue holds: the subscriber learns it missed one.
    for (std::size_t i = 0; i <= stateChangeQueueLimit; ++i)
        publishStateChange(record);
    // The earlier take emptied the queue, so the limit plus one publishes lose exactly one change.
    // The subscriber still gets a full queue, and the flag is its sign that the sequence has a
    // gap.
    changes = takeStateChanges(*subscription, overflowed);
    EXPECT_TRUE(overflowed);
    EXPECT_EQ(changes.size(), stateChangeQueueLimit);

    unsubscribeFromStateChanges(subscription);
    EXPECT_FALSE(hasStateSubscribers());
    publishStateChange(record);
    // Three, then the limit plus one: the callback ran even for the publish that overflowed the
    // queue, but not for the one after unsubscribing.
    EXPECT_EQ(notified, 3 + static_cast<int>(stateChangeQueueLimit) + 1);
}

// Counts the texts made, to see that subscribers share them.
int textsMade = 0;
// The counter is a global because a plain function has no captures to keep it in. otherText leaves
// it alone, so the count speaks for this function only.
std::string countedText(const ServiceAuthState& snapshot) {
    ++textsMade;
    return "at " + std::to_string(snapshot.lastUpdatedAtUnixMs);
}
std::string otherText(const ServiceAuthState& snapshot) {
    return "other " + std::to_string(snapshot.lastUpdatedAtUnixMs);
}

TEST(StateChanges, EachChangeIsToldOnceForAllItsSubscribers) {
    // Reset here because the global keeps its value if the tests are repeated within one process.
    textsMade = 0;
    std::vector<std::shared_ptr<StateSubscription>> alike;
    for (int i = 0; i < 3; ++i)
        alike.push_back(subscribeToStateChanges(countedText, nullptr));
    const auto other = subscribeToStateChanges(otherText, nullptr);
    ServiceAuthState record;
    for (std::int64_t i = 1; i <= 2; ++i) {
        record.lastUpdatedAtUnixMs = i;
        publishStateChange(record);
    }
    // Two publishes to three subscribers with the same text function: one text per change gives 2,
    // one per subscriber would give 6.
    EXPECT_EQ(textsMade, 2) << "a text made for each subscriber instead of each change";

    bool overflowed = false;
    const auto first = takeStateChanges(*alike[0], overflowed);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]->text, "at 1");
    EXPECT_EQ(first[1]->text, "at 2");
    for (std::size_t i = 1; i < alike.size(); ++i) {
        const auto changes = takeStateChanges(*alike[i], overflowed);
        ASSERT_EQ(changes.size(), 2u);
        // Compares the pointers and not the texts, so equal copies would fail as well.
        EXPECT_EQ(changes[0], first[0]) << "subscribers got copies, not the one change";
        EXPECT_EQ(changes[1], first[1]);
    }
    const auto toldOtherwise = takeStateChanges(*other, overflowed);
    ASSERT_EQ(toldOtherwise.size(), 2u);
    EXPECT_EQ(toldOtherwise[1]->text, "other 2") << "a subscriber got another's text";

    for (const auto& subscription : alike)
        unsubscribeFromStateChanges(subscription);
    unsubscribeFromStateChanges(other);
    // With the last subscriber gone a publish has nobody to tell, so it must not spend time on
    // building a text; the count stays at 2.
    publishStateChange(record);
    EXPECT_EQ(textsMade, 2) << "a change with no subscriber made its text";
}

}  // namespace
}  // namespace veltrix
