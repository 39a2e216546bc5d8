// The one HTTP exchange that a redemption makes with the website, per hop.
// libcurl on POSIX (redeem_http_curl.cpp), WinHTTP on Windows
// (redeem_http_winhttp.cpp); the redemption itself follows redirects and judges
// the reply the same way on both.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace veltrix {

// Longer replies are not read further.
inline constexpr std::size_t maximumReplyBytes = 64 * 1024;

inline constexpr std::chrono::milliseconds redeemConnectionTimeout{5000};

// The extra headers of every redeem request.
inline constexpr char redeemRequestHeaders[] = "Content-Type: application/json\r\nAccept: application/json\r\n";

struct WebsiteRequest {
    std::string url;
    std::string body;
    std::chrono::steady_clock::time_point deadline;
};

struct WebsiteReply {
    // False when no whole answer arrived before the deadline: nothing to connect
    // to, a failed handshake, a broken connection, or a website too slow.
    bool answered = false;
    int status = 0;
    // The Location header as sent, for a redirect; empty when there was none.
    std::string location;
    // At most maximumReplyBytes + 1 bytes: a longer body is cut there.
    std::string body;
};

// Ends the exchanges under way and refuses later ones: the service is stopping.
// Safe from any thread.
void abortWebsiteExchanges();
bool websiteExchangesAborted();

// POSTs `body` to `url` with redeemRequestHeaders and follows no redirect.
// Returns by the deadline whatever the website does.
WebsiteReply postToWebsite(const WebsiteRequest& request);

}  // namespace veltrix
