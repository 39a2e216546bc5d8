/*
 * Turns a handoff code into an account and access token by POSTing it to the website, and hands
 * back either the redemption or a message saying why there is none. redeemHandoff drives the
 * exchange: each hop goes through postToWebsite, a redirect is resolved against the URL that
 * answered and must stay in the starting origin, and a reply that leads nowhere further is judged
 * by readRedeemReply. One deadline, set before the first hop, covers them all. The only state kept
 * between calls is a stop flag, which a transport can read while its transfer is running.
 */
#include "redeem.h"

#include "config.h"
#include "json.h"
#include "redeem_http.h"

#include <atomic>
#include <cctype>
#include <cstring>

namespace veltrix {

namespace {

// Only ever set to true, so a stop lasts for the rest of the process. Atomic because one thread
// may set it while another is inside an exchange.
std::atomic<bool> exchangesAborted{false};

}  // namespace

void abortWebsiteExchanges() {
    exchangesAborted.store(true);
}

bool websiteExchangesAborted() {
    return exchangesAborted.load();
}

namespace {

constexpr char unreachableMessage[] = "Veltrix Service could not reach the website auth handoff endpoint.";
constexpr char rejectedMessage[] = "Veltrix Service auth handoff was rejected by the website.";
constexpr char invalidJsonMessage[] = "Veltrix Service auth handoff returned invalid JSON.";
constexpr char invalidPayloadMessage[] = "Veltrix Service auth handoff returned an invalid payload.";
constexpr char incompleteMessage[] = "Veltrix Service auth handoff response was incomplete.";

// Counts redirects followed, not requests sent: the POST goes out at most three times, and a
// redirect in answer to the third is a failure.
constexpr int maximumRedirects = 2;

std::string requestBody(const std::string& handoff) {
    juce::var document = newJsonObject();
    members(document).setProperty("handoff", toJuceString(handoff));
    return toJsonText(document);
}

bool isSuccess(int status) {
    return status >= 200 && status <= 299;
}

// Other 3xx codes, such as 300 and 304, are not followed; readRedeemReply treats them as
// rejections.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first `characters` UTF-8 characters of `text`, never cutting one apart.
std::string leadingCharacters(const std::string& text, std::size_t characters) {
    std::size_t end = 0;
    for (std::size_t started = 0; end < text.size(); ++end) {
        // UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character.
        // Stopping only at the start of the next character keeps the last one whole: for "aéb" (61
        // C3 A9 62) and 2 characters, the loop stops at index 3 and "aé" is returned.
        const bool startsCharacter = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
        if (startsCharacter && started++ == characters)
            break;
    }
    return text.substr(0, end);
}

std::string rejection(const std::string& body) {
    if (body.empty())
        return rejectedMessage;
    return std::string(rejectedMessage) + " " + leadingCharacters(body, maximumRejectionTextCharacters);
}

// The two UTC texts are not checked and may be empty. The token must expire strictly after
// `nowUnixMs`; an equal time is too late.
bool isComplete(const HandoffRedemption& redemption, std::int64_t nowUnixMs) {
    const auto fits = [](const std::string& text, std::size_t maximumBytes) {
        return !text.empty() && text.size() <= maximumBytes;
    };
    return fits(redemption.challengeId, maximumChallengeIdBytes) &&
           fits(redemption.accountUserId, maximumAccountUserIdBytes) &&
           fits(redemption.accountEmail, maximumAccountEmailBytes) &&
           fits(redemption.serviceAccessToken, maximumServiceAccessTokenBytes) &&
           redemption.serviceAccessExpiresAtUnixMs > nowUnixMs && redemption.serviceAccessExpiresAtUnixMs > 0;
}

// "scheme://authority" of an absolute URL: what a redirect must keep.
std::string originOf(const std::string& url) {
    const std::size_t authority = url.find("://");
    if (authority == std::string::npos)
        return url;
    return url.substr(0, url.find_first_of("/?#", authority + 3));
}

bool isWithinOrigin(const std::string& url, const std::string& origin) {
    return url.compare(0, origin.size(), origin) == 0 &&
           (url.size() == origin.size() || std::strchr("/?#", url[origin.size()]) != nullptr);
}

// The service's own listener: a website there would make the service call itself.
bool isServiceAddress(const std::string& origin) {
    const std::string port = ":" + std::to_string(listenPort);
    return origin == std::string("http://") + listenAddress + port || origin == "http://localhost" + port;
}

bool hasScheme(const std::string& reference) {
    std::size_t i = 0;
    while (i < reference.size() && (std::isalnum(static_cast<unsigned char>(reference[i])) ||
                                    std::strchr("+-.", reference[i]) != nullptr))
        ++i;
    return i > 0 && i < reference.size() && reference[i] == ':' &&
           std::isalpha(static_cast<unsigned char>(reference[0]));
}

// A Location header's reference taken against the URL that answered with it,
// without its fragment.
std::string resolveReference(const std::string& base, const std::string& reference) {
    std::string resolved;
    // With the query gone, the search for the last '/' below cannot land on a slash inside it.
    const std::string baseWithoutQuery = base.substr(0, base.find_first_of("?#"));
    if (hasScheme(reference))
        resolved = reference;
    else if (reference.compare(0, 2, "//") == 0)
        resolved = base.substr(0, base.find(':') + 1) + reference;
    else if (reference.compare(0, 1, "/") == 0)
        resolved = originOf(base) + reference;
    else if (reference.compare(0, 1, "?") == 0 || reference.empty())
        resolved = baseWithoutQuery + reference;
    else if (baseWithoutQuery.size() > originOf(base).size())
        resolved = baseWithoutQuery.substr(0, baseWithoutQuery.rfind('/') + 1) + reference;
    else
        resolved = originOf(base) + "/" + reference;
    return resolved.substr(0, resolved.find('#'));
}

}  // namespace

std::optional<HandoffRedemption> readRedeemReply(int status, const std::string& body, std::int64_t nowUnixMs,
                                                 std::string& errorMessage) {
    // The status comes first because a rejection's body need not be JSON or within the size limit:
    // only its beginning is quoted.
    if (!isSuccess(status)) {
        errorMessage = rejection(body);
        return std::nullopt;
    }
    if (body.size() > maximumReplyBytes) {
        errorMessage = unreachableMessage;
        return std::nullopt;
    }
    juce::var document;
    if (!parseJson(body, document) || document.isVoid()) {
        errorMessage = invalidJsonMessage;
        return std::nullopt;
    }
    if (!isJsonObject(document)) {
        errorMessage = invalidPayloadMessage;
        return std::nullopt;
    }
    // The values must follow the member order of HandoffRedemption. Six of them are strings, so
    // the compiler would not notice a swap.
    HandoffRedemption redemption{jsonMemberText(document, "challengeId"),
                                 jsonMemberText(document, "accountUserId"),
                                 jsonMemberText(document, "accountEmail"),
                                 jsonMemberText(document, "issuedAtUtc"),
                                 jsonMemberText(document, "expiresAtUtc"),
                                 jsonMemberText(document, "serviceAccessToken"),
                                 readJsonInt64(document["serviceAccessExpiresAtUnixMs"])};
    if (!isComplete(redemption, nowUnixMs)) {
        errorMessage = incompleteMessage;
        return std::nullopt;
    }
    return redemption;
}

std::optional<HandoffRedemption> redeemHandoff(const PendingAuth& pendingAuth, const std::string& handoff,
                                               std::string& errorMessage) {
    // The deadline is fixed here and travels with the request, so a redirect gets only the time
    // that earlier hops have left.
    WebsiteRequest request{pendingAuth.websiteBaseUrl + redeemPath, requestBody(handoff),
                           std::chrono::steady_clock::now() + redeemTotalTimeout};
    const std::string origin = originOf(request.url);
    // One check before the first POST is enough for the later hops too, as they must keep this
    // same origin.
    if (isServiceAddress(origin)) {
        errorMessage = unreachableMessage;
        return std::nullopt;
    }
    for (int redirects = 0;; ++redirects) {
        const WebsiteReply reply = postToWebsite(request);
        if (!reply.answered) {
            errorMessage = unreachableMessage;
            return std::nullopt;
        }
        // A redirect without a Location has no next hop and falls through as a rejection. The
        // clock is read only now, so the token's expiry is compared with the time of the reply,
        // not of the request.
        if (!isRedirect(reply.status) || reply.location.empty())
            return readRedeemReply(reply.status, reply.body, currentTimeUnixMs(), errorMessage);
        // The same POST again, and only within the website that the sign-in was started against.
        request.url = resolveReference(request.url, reply.location);
        if (redirects == maximumRedirects || !isWithinOrigin(request.url, origin)) {
            errorMessage = unreachableMessage;
            return std::nullopt;
        }
    }
}

}  // namespace veltrix
