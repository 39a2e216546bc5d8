// veltrix-sign-in-probe: whole browser sign-ins, timed. Each round starts a
// sign-in on the service, submits the website's sign-in form as the browser
// would, and follows the website's redirect to the service's callback; an
// untimed sign-out comes first. Prints the medians in milliseconds of the
// round trip and of the callback alone.
//   veltrix-sign-in-probe SERVICE_PORT WEBSITE_PORT ROUNDS

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string stringMember(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\": \"";
    const auto at = json.find(key);
    if (at == std::string::npos)
        return {};
    const auto begin = at + key.size();
    return json.substr(begin, json.find('"', begin) - begin);
}

std::string pathOf(const std::string& url) {
    const auto authority = url.find("://");
    return authority == std::string::npos ? url : url.substr(url.find('/', authority + 3));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: veltrix-sign-in-probe SERVICE_PORT WEBSITE_PORT ROUNDS\n");
        return 2;
    }
    const int websitePort = std::atoi(argv[2]);
    const int rounds = std::atoi(argv[3]);
    httplib::Client service("127.0.0.1", std::atoi(argv[1]));
    httplib::Client website("127.0.0.1", websitePort);
    // As a browser does: kept-alive connections, and no wait for delayed
    // acknowledgements between a request's head and its body.
    for (httplib::Client* client : {&service, &website}) {
        client->set_keep_alive(true);
        client->set_tcp_nodelay(true);
    }
    const std::string startBody = "{\"siteBaseUrl\": \"http://127.0.0.1:" + std::to_string(websitePort) + "\"}";

    std::vector<double> roundTrips, callbacks;
    for (int round = 0; round < rounds; ++round) {
        // Untimed: any sign-in left pending, even by an earlier run, would be returned again.
        service.Post("/api/v1/auth/sign-out", "", "application/json");
        const auto started = Clock::now();
        const auto start = service.Post("/api/v1/auth/sign-in/start", startBody, "application/json");
        const std::string challenge = start ? stringMember(start->body, "challengeId") : std::string();
        const auto submitted = website.Post("/auth/service/complete",
                                            "challenge=" + challenge + "&email=ada%40example.com",
                                            "application/x-www-form-urlencoded");
        if (challenge.empty() || !submitted || !submitted->has_header("Location")) {
            std::fprintf(stderr, "round %d: the sign-in did not start\n", round);
            return 1;
        }
        const auto callbackStarted = Clock::now();
        const auto callback = service.Get(pathOf(submitted->get_header_value("Location")));
        const auto ended = Clock::now();
        if (!callback || callback->status != 200) {
            std::fprintf(stderr, "round %d: the callback answered %d\n", round, callback ? callback->status : 0);
            return 1;
        }
        roundTrips.push_back(milliseconds(ended - started));
        callbacks.push_back(milliseconds(ended - callbackStarted));
    }
    std::printf("%.2f %.2f\n", median(roundTrips), median(callbacks));
    return 0;
}
