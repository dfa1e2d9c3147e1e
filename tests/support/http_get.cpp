/*
 * A small blocking HTTP client over a plain IPv4 socket. A URL is first split into host and port,
 * then a request is sent on a fresh connection and the reply is gathered whole before it is cut
 * into status, headers and body. Failures on the way come back as an empty optional, without
 * telling which step failed.
 */
#include "support/http_get.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "owned_fd.h"

namespace fwu::test {

std::optional<HttpAddress> parse_http_url(const std::string& url) {
    static const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) {
        return std::nullopt;
    }
    const auto host_end = url.find(':', scheme.size());
    if (host_end == std::string::npos) {
        return std::nullopt;
    }
    HttpAddress address;
    address.host = url.substr(scheme.size(), host_end - scheme.size());
    char* end = nullptr;
    const long port = std::strtol(url.c_str() + host_end + 1, &end, 10);
    // The port is required and must run up to a slash or the end: ":8080/x" gives 8080, while ":",
    // ":80x", ":0" and ":70000" are refused.
    if (end == url.c_str() + host_end + 1 || (*end != '\0' && *end != '/') || port <= 0 ||
        port > 65535) {
        return std::nullopt;
    }
    address.port = static_cast<int>(port);
    return address;
}

std::optional<HttpReply> http_get(const HttpAddress& server, const std::string& target,
                                  std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(), &hints, &found) !=
        0) {
        return std::nullopt;
    }
    OwnedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const bool connected =
        fd.get() >= 0 && connect(fd.get(), found->ai_addr, found->ai_addrlen) == 0;
    // Freed only after connect(), which reads the address out of this list.
    freeaddrinfo(found);
    if (!connected) {
        return std::nullopt;
    }
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: " + server.host + ":" +
                                std::to_string(server.port) + "\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error here instead of a SIGPIPE
    // that would end the test process.
    if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    std::string reply;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        // Each wait gets only what is left of the limit, so a server that trickles bytes cannot
        // extend it. The check for zero comes first because poll() takes a negative timeout as
        // waiting forever.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
            return std::nullopt;
        }
        char buffer[8192];
        const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    const auto head_end = reply.find("\r\n\r\n");
    int status = 0;
    if (head_end == std::string::npos ||
        std::sscanf(reply.c_str(), "HTTP/%*d.%*d %d", &status) != 1) {
        return std::nullopt;
    }
    const auto first_line_end = reply.find("\r\n");
    // The header slice keeps the last header's CRLF but not the blank line. For "HTTP/1.0 200 OK",
    // "A: b" and body "hi", the first line ends at 15 and the head at 21, so six bytes from 17 are
    // headers and the body starts at 25.
    return HttpReply{status, reply.substr(first_line_end + 2, head_end + 2 - first_line_end - 2),
                     reply.substr(head_end + 4)};
}

std::string url_encode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    // Unsigned, so that bytes above 127 stay valid for isalnum() and as indexes into the digits:
    // 0xC3 becomes "%C3".
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return encoded;
}

}  // namespace fwu::test
