#include "redeem.h"

#include "json.h"

#include <memory>

namespace veltrix {

namespace {

constexpr char unreachableMessage[] = "Veltrix Service could not reach the website auth handoff endpoint.";
constexpr char rejectedMessage[] = "Veltrix Service auth handoff was rejected by the website.";
constexpr char invalidJsonMessage[] = "Veltrix Service auth handoff returned invalid JSON.";
constexpr char invalidPayloadMessage[] = "Veltrix Service auth handoff returned an invalid payload.";
constexpr char incompleteMessage[] = "Veltrix Service auth handoff response was incomplete.";

constexpr int connectionTimeoutMs = 5000;
constexpr int maximumRedirects = 2;

std::string requestBody(const std::string& handoff) {
    juce::var document = newJsonObject();
    members(document).setProperty("handoff", toJuceString(handoff));
    return toJsonText(document);
}

}  // namespace

std::optional<HandoffRedemption> readRedeemReply(int status, const std::string& body, std::string& errorMessage) {
    if (status < 200 || status > 299) {
        errorMessage = body.empty() ? std::string(rejectedMessage) : std::string(rejectedMessage) + " " + body;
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
    HandoffRedemption redemption{jsonMemberText(document, "challengeId"),
                                 jsonMemberText(document, "accountUserId"),
                                 jsonMemberText(document, "accountEmail"),
                                 jsonMemberText(document, "issuedAtUtc"),
                                 jsonMemberText(document, "expiresAtUtc"),
                                 jsonMemberText(document, "serviceAccessToken"),
                                 readJsonInt64(document["serviceAccessExpiresAtUnixMs"])};
    if (redemption.challengeId.empty() || redemption.accountUserId.empty() || redemption.accountEmail.empty() ||
        redemption.serviceAccessToken.empty() || redemption.serviceAccessExpiresAtUnixMs <= 0) {
        errorMessage = incompleteMessage;
        return std::nullopt;
    }
    return redemption;
}

std::optional<HandoffRedemption> redeemHandoff(const PendingAuth& pendingAuth, const std::string& handoff,
                                               std::string& errorMessage) {
    const std::string address = pendingAuth.websiteBaseUrl + redeemPath;
    const std::string body = requestBody(handoff);
    const juce::URL url = juce::URL(toJuceString(address))
                              .withPOSTData(juce::MemoryBlock(body.data(), body.size()));
    int status = 0;
    const auto options = juce::URL::InputStreamOptions(juce::URL::ParameterHandling::inPostData)
                             .withExtraHeaders("Content-Type: application/json\r\nAccept: application/json\r\n")
                             .withConnectionTimeoutMs(connectionTimeoutMs)
                             .withNumRedirectsToFollow(maximumRedirects)
                             .withStatusCode(&status)
                             .withHttpRequestCmd("POST");
    const std::unique_ptr<juce::InputStream> stream = url.createInputStream(options);
    if (stream == nullptr) {
        errorMessage = unreachableMessage;
        return std::nullopt;
    }
    juce::MemoryBlock reply;
    stream->readIntoMemoryBlock(reply);
    const std::string replyBody =
        reply.isEmpty() ? std::string() : std::string(static_cast<const char*>(reply.getData()), reply.getSize());
    return readRedeemReply(status, replyBody, errorMessage);
}

}  // namespace veltrix
