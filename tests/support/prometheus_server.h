#pragma once

// Debian's Prometheus, started by a test to scrape stations, and asked over
// its HTTP API. The test process's sockets are made with test_socket()
// (support/mocked_machine.h): an HTTP library's own would read the
// environment under umockdev's preload while a uevent changes it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "owned_fd.h"
#include "support/mocked_machine.h"
#include "support/process.h"

namespace fwu::test {

inline const char* const prometheus_program = "/usr/bin/prometheus";
inline const char* const promtool_program = "/usr/bin/promtool";

// A TCP port of 127.0.0.1 that the system has just handed out and taken
// back, for a server that cannot name the port it bound; 0 when none.
inline int free_port() {
    OwnedFd fd(test_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// A directory of its own under /tmp, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/fwu-prometheus-XXXXXX";
        if (mkdtemp(name) != nullptr) {
            path_ = name;
        }
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The body of a 200 answer to GET `target` from the IPv4 `address`:`port`,
// over a connection closed after it (HTTP/1.0); nothing for another status,
// no answer or none complete within `limit`.
inline std::optional<std::string> http_get(const std::string& address, int port,
                                           const std::string& target,
                                           std::chrono::milliseconds limit) {
    OwnedFd fd(test_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd.get() < 0 || inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
        connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        return std::nullopt;
    }
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: " + address + "\r\n\r\n";
    if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    std::string answer;
    for (const auto deadline = std::chrono::steady_clock::now() + limit;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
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
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const auto body = answer.find("\r\n\r\n");
    const auto space = answer.find(' ');
    if (body == std::string::npos || space == std::string::npos ||
        answer.compare(space + 1, 4, "200 ") != 0) {
        return std::nullopt;
    }
    return answer.substr(body + 4);
}

// `text` with every byte but the unreserved ones as %XX, for a URL's query.
inline std::string url_encoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// A Prometheus server on 127.0.0.1 with `config` (its prometheus.yml), its
// data in a directory of its own; stopped (SIGTERM) and removed with it.
// Off the mock: Prometheus is no program under test.
class PrometheusServer {
  public:
    explicit PrometheusServer(const std::string& config) : port_(free_port()) {
        std::ofstream(dir_.path() + "/prometheus.yml") << config;
        process_ = std::make_unique<Process>(
            std::vector<std::string>{
                prometheus_program, "--config.file=" + dir_.path() + "/prometheus.yml",
                "--storage.tsdb.path=" + dir_.path() + "/data",
                "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
            std::vector<std::string>{"LD_PRELOAD="});
    }
    ~PrometheusServer() {
        kill(process_->pid(), SIGTERM);
        process_->wait(std::chrono::minutes(1));
    }
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    // Whether it answers /-/ready within `limit`.
    bool wait_ready(std::chrono::milliseconds limit) const {
        for (const auto deadline = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
            if (http_get("127.0.0.1", port_, "/-/ready", std::chrono::seconds(5))) {
                return true;
            }
        }
        return false;
    }

    // The result (an array of {"metric":{...},"value":[time,"value"]}) of
    // the instant query `expr`; nothing when it fails.
    std::optional<nlohmann::json> query(const std::string& expr) const {
        const auto body = http_get("127.0.0.1", port_, "/api/v1/query?query=" + url_encoded(expr),
                                   std::chrono::seconds(10));
        if (!body) {
            return std::nullopt;
        }
        const nlohmann::json answer = nlohmann::json::parse(*body, nullptr, false);
        if (!answer.is_object() || answer.value("status", "") != "success" ||
            !answer.contains("data") || !answer["data"].contains("result") ||
            !answer["data"]["result"].is_array()) {
            return std::nullopt;
        }
        return answer["data"]["result"];
    }

    // The value of the one sample `expr` gives; nothing when it gives
    // none, or more than one.
    std::optional<double> value(const std::string& expr) const {
        const auto result = query(expr);
        if (!result || result->size() != 1) {
            return std::nullopt;
        }
        return std::stod((*result)[0].at("value")[1].get<std::string>());
    }

    // Waits until `expr` gives one sample for which `holds(value)`, at most
    // `limit`; its value then, else nothing.
    template <typename Holds>
    std::optional<double> wait_value(const std::string& expr, Holds holds,
                                     std::chrono::milliseconds limit) const {
        for (const auto deadline = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
            const auto v = value(expr);
            if (v && holds(*v)) {
                return v;
            }
        }
        return std::nullopt;
    }

    std::string err_so_far() const { return process_->err_so_far(); }
    const std::string& dir() const { return dir_.path(); }

  private:
    TempDir dir_;
    int port_;
    std::unique_ptr<Process> process_;
};

}  // namespace fwu::test
