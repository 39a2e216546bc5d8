// The redeem exchange through WinHTTP, synchronous, one session per exchange.
// Every blocking step gets the time left until the deadline as its timeout,
// and the body is read in pieces, so that a website dripping its reply cannot
// hold the exchange past the deadline. Closing a request that was not read to
// its end drops the connection instead of reading the rest of a long body.
// (JUCE's WinINet stream, used before, reads that rest when it is closed, and
// waits for a whole buffer on every read.)
#include "redeem_http.h"
#include "text_windows.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <memory>

namespace veltrix {

namespace {

// The agent name that the Windows build has always sent.
constexpr wchar_t userAgent[] = L"juce";

struct HandleCloser {
    void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Milliseconds left, at least 1: WinHTTP reads 0 as "no limit".
DWORD millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
}

bool isPast(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::steady_clock::now() >= deadline;
}

void limitNextStep(HINTERNET request, std::chrono::steady_clock::time_point deadline) {
    DWORD left = millisecondsLeft(deadline);
    const DWORD connect =
        std::min(left, static_cast<DWORD>(std::chrono::milliseconds(redeemConnectionTimeout).count()));
    WinHttpSetTimeouts(request, static_cast<int>(left), static_cast<int>(connect), static_cast<int>(left),
                       static_cast<int>(left));
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left);
}

HINTERNET openSession() {
    // The system's proxy settings where the system has them (Windows 8.1 on), else WinHTTP's own.
    HINTERNET session = WinHttpOpen(userAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr)
        session = WinHttpOpen(userAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    return session;
}

std::string locationHeader(HINTERNET request) {
    DWORD bytes = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &bytes, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0)
        return {};
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                             WINHTTP_NO_HEADER_INDEX))
        return {};
    value.resize(bytes / sizeof(wchar_t));
    return platform::utf8FromWide(value);
}

}  // namespace

WebsiteReply postToWebsite(const WebsiteRequest& request) {
    WebsiteReply reply;
    if (isPast(request.deadline) || websiteExchangesAborted())
        return reply;
    const std::wstring url = platform::wideFromUtf8(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts))
        return reply;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    const std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    const Handle session(openSession());
    const Handle connection(session ? WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0) : nullptr);
    const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    const Handle exchange(connection ? WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr,
                                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure)
                                     : nullptr);
    if (exchange == nullptr)
        return reply;
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(exchange.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);

    const std::wstring headers = platform::wideFromUtf8(redeemRequestHeaders);
    const auto bodyLength = static_cast<DWORD>(request.body.size());
    limitNextStep(exchange.get(), request.deadline);
    if (!WinHttpSendRequest(exchange.get(), headers.c_str(), static_cast<DWORD>(-1),
                            const_cast<char*>(request.body.data()), bodyLength, bodyLength, 0))
        return reply;
    limitNextStep(exchange.get(), request.deadline);
    if (!WinHttpReceiveResponse(exchange.get(), nullptr) || isPast(request.deadline))
        return reply;

    DWORD status = 0;
    DWORD statusBytes = sizeof status;
    if (!WinHttpQueryHeaders(exchange.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusBytes, WINHTTP_NO_HEADER_INDEX))
        return reply;
    reply.location = locationHeader(exchange.get());

    // Only what has arrived is read: a read for more would wait for all of it.
    char buffer[8192];
    while (reply.body.size() <= maximumReplyBytes) {
        limitNextStep(exchange.get(), request.deadline);
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(exchange.get(), &available) || isPast(request.deadline) ||
            websiteExchangesAborted())
            return reply;
        if (available == 0)
            break;
        const auto wanted = static_cast<DWORD>(
            std::min({static_cast<std::size_t>(available), maximumReplyBytes + 1 - reply.body.size(), sizeof buffer}));
        DWORD read = 0;
        if (!WinHttpReadData(exchange.get(), buffer, wanted, &read))
            return reply;
        if (read == 0)
            break;
        reply.body.append(buffer, read);
    }
    reply.status = static_cast<int>(status);
    reply.answered = reply.status > 0;
    return reply;
}

}  // namespace veltrix
