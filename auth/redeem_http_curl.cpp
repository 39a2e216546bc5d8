// The redeem exchange through libcurl's easy interface: one blocking transfer
// that ends by the deadline, with no redirect followed.
#include "redeem_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

namespace veltrix {

namespace {

// What the two curl callbacks fill in through their user pointer. `cutShort` marks a transfer that
// keepBody stopped on purpose, which curl reports just like a real write error.
struct Transfer {
    WebsiteReply reply;
    bool cutShort = false;
};

// `prefix` must be in lower case, since only `text` is lowered. The length is checked first
// because curl does not end header lines with a null.
bool startsWithIgnoringCase(const char* text, std::size_t length, const char* prefix) {
    std::size_t i = 0;
    for (; prefix[i] != '\0'; ++i)
        if (i >= length || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// `length` doubles as the end index. Header lines arrive with their line break, which is stripped
// here with the other white space.
std::string trimmed(const char* text, std::size_t length) {
    std::size_t begin = 0;
    while (begin < length && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (length > begin && std::isspace(static_cast<unsigned char>(text[length - 1])))
        --length;
    return std::string(text + begin, length - begin);
}

// Called once per header line of every response, interim ones included.
std::size_t keepLocation(char* line, std::size_t size, std::size_t count, void* userData) {
    auto& transfer = *static_cast<Transfer*>(userData);
    const std::size_t length = size * count;
    constexpr char name[] = "location:";
    // A status line starts a new response, so a Location from an interim one is dropped and cannot
    // pass for the final one's. In the other branch, `sizeof name` counts the closing null: 10 - 1
    // skips the 9 characters of "location:".
    if (startsWithIgnoringCase(line, length, "http/"))
        transfer.reply.location.clear();
    else if (startsWithIgnoringCase(line, length, name))
        transfer.reply.location = trimmed(line + sizeof name - 1, length - (sizeof name - 1));
    return length;
}

// Keeps one byte more than the limit, so that the caller can tell a longer body,
// and stops the transfer there.
std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* userData) {
    auto& transfer = *static_cast<Transfer*>(userData);
    const std::size_t length = size * count;
    // At least 1 on each call, since filling the room ends the transfer. With 65530 bytes kept,
    // the room is 7: a chunk of 100 adds 7, makes 65537 and stops there.
    const std::size_t room = maximumReplyBytes + 1 - transfer.reply.body.size();
    transfer.reply.body.append(data, std::min(length, room));
    if (length < room)
        return length;
    transfer.cutShort = true;
    // Returning less than was offered makes curl end the transfer with CURLE_WRITE_ERROR.
    return 0;
}

bool curlIsReady() {
    // A static local is initialised once even when threads arrive together, and a failure is
    // remembered, not retried.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// The agent name that the service has always sent.
std::string userAgent() {
    return std::string("curl/") + curl_version_info(CURLVERSION_NOW)->version;
}

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// redeemRequestHeaders line by line, and no "Expect: 100-continue" for longer
// bodies: it would cost a round trip.
curl_slist* requestHeaderList() {
    std::vector<std::string> lines;
    const std::string block = redeemRequestHeaders;
    // Each line must end in "\r\n": text after the last one would be dropped without notice.
    for (std::size_t begin = 0, end; (end = block.find("\r\n", begin)) != std::string::npos; begin = end + 2)
        lines.push_back(block.substr(begin, end - begin));
    // A header name with nothing after the colon tells curl to leave out the header it would add
    // itself.
    lines.push_back("Expect:");
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
        // On failure curl returns null and leaves the old list alone, so `list` is replaced only
        // after success and can still be freed.
        curl_slist* longer = curl_slist_append(list, line.c_str());
        if (longer == nullptr) {
            curl_slist_free_all(list);
            return nullptr;
        }
        list = longer;
    }
    return list;
}

// A nonzero result makes curl abort the transfer, which postToWebsite then reports as unanswered.
int abortWhenStopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return websiteExchangesAborted() ? 1 : 0;
}

long wholeMilliseconds(std::chrono::steady_clock::duration duration) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

WebsiteReply postToWebsite(const WebsiteRequest& request) {
    Transfer transfer;
    // curl reads 0 as "no limit".
    const long remainingMs = wholeMilliseconds(request.deadline - std::chrono::steady_clock::now());
    if (remainingMs <= 0 || websiteExchangesAborted() || !curlIsReady())
        return transfer.reply;
    const std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    const std::unique_ptr<curl_slist, CurlCleanup> headers(requestHeaderList());
    if (curl == nullptr || headers == nullptr)
        return transfer.reply;

    const std::string agent = userAgent();
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which would be unsound in a process with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // curl keeps this pointer without copying, so the body must stay unchanged until the transfer
    // ends. The explicit size below spares curl from looking for a closing null.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // With 9000 ms left, connecting may take 5000; with 3000 left, it may take 3000.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min(remainingMs, wholeMilliseconds(redeemConnectionTimeout)));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, remainingMs);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, keepLocation);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // curl asks at least once a second, also while nothing arrives.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);

    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    transfer.reply.status = static_cast<int>(status);
    // A status alone proves nothing: a transfer that times out halfway through the body has one
    // too. Besides a clean finish, only the stop made by keepBody counts as an answer.
    transfer.reply.answered = status > 0 && (result == CURLE_OK || (result == CURLE_WRITE_ERROR && transfer.cutShort));
    return transfer.reply;
}

}  // namespace veltrix
