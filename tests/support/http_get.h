#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace fwu::test {

// What a server answered to a GET.
struct HttpReply {
    int status = 0;       // from the status line
    std::string headers;  // the header lines as received, CRLFs kept
    std::string body;
};

// The parts of "http://HOST:PORT/..." (an IPv4 host or a name).
struct HttpAddress {
    std::string host;
    int port = 0;
};
std::optional<HttpAddress> parse_http_url(const std::string& url);

// GET `target` ("/metrics?x=1", already percent-encoded) from the server at
// 127.0.0.1:`port` (or `host`), as HTTP/1.0 with no keep-alive, so that the
// body is whatever comes until the server closes. Nothing when it cannot
// connect, or the whole reply has not come within `limit`. For the tests'
// own use against servers on this machine; a body sent in chunks is not
// joined.
std::optional<HttpReply> http_get(const HttpAddress& server, const std::string& target,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));

// `text` percent-encoded for a query string.
std::string url_encode(const std::string& text);

}  // namespace fwu::test
