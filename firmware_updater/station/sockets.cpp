#include "station/sockets.h"

namespace fwu {

Sockets::Verdict Sockets::device_added(const std::string& usb_path, const std::string& node,
                                       const std::string& serial, Clock::time_point) {
    if (const auto old = node_socket_.find(node);
        old != node_socket_.end() && old->second != usb_path) {
        // A node name comes back on another socket: the old port is gone.
        if (const auto s = taken_.find(old->second); s != taken_.end()) {
            s->second.nodes.erase(node);
        }
    }
    node_socket_[node] = usb_path;
    const auto it = taken_.find(usb_path);
    if (it == taken_.end()) {
        taken_[usb_path].nodes.insert(node);
        return Verdict::start;
    }
    Socket& socket = it->second;
    const bool was_empty = socket.nodes.empty();
    socket.nodes.insert(node);
    // A further port on an occupied socket, or the same port reported twice, is no new arrival,
    // even after the run has ended.
    if (socket.running || !was_empty) {
        return Verdict::own_device;
    }
    if (!socket.returning_serial.empty() && (serial == socket.returning_serial || serial.empty())) {
        socket.returning_serial.clear();
        return Verdict::own_device;
    }
    // Only the first arrival can be the returning unit: once another serial shows up, a later
    // match gets not_free too.
    socket.returning_serial.clear();
    return Verdict::not_free;
}

void Sockets::device_removed(const std::string& node, Clock::time_point now) {
    const auto where = node_socket_.find(node);
    if (where == node_socket_.end()) {
        return;
    }
    // The entry can be missing here, since release() drops it but leaves the port in node_socket_.
    if (const auto it = taken_.find(where->second); it != taken_.end()) {
        Socket& socket = it->second;
        if (socket.nodes.erase(node) != 0 && socket.nodes.empty()) {
            socket.empty_since = now;
        }
    }
    node_socket_.erase(where);
}

bool Sockets::knows(const std::string& usb_path, const std::string& node) const {
    const auto it = node_socket_.find(node);
    return it != node_socket_.end() && it->second == usb_path;
}

std::vector<std::string> Sockets::nodes() const {
    std::vector<std::string> known;
    for (const auto& [node, usb_path] : node_socket_) {
        known.push_back(node);
    }
    return known;
}

void Sockets::hold(const std::string& usb_path, Clock::time_point now) {
    run_started(usb_path);
    run_ended(usb_path, false, "", now);
}

// Ports still attached stay in node_socket_, so passing one to device_added() again yields start.
void Sockets::release(const std::string& usb_path) {
    taken_.erase(usb_path);
}

void Sockets::run_started(const std::string& usb_path) {
    Socket& socket = taken_[usb_path];
    socket.running = true;
    socket.returning_serial.clear();
}

void Sockets::run_ended(const std::string& usb_path, bool updated, const std::string& serial,
                        Clock::time_point now) {
    Socket& socket = taken_[usb_path];
    socket.running = false;
    socket.returning_serial = updated ? serial : std::string();
    if (socket.nodes.empty()) {
        // Left during the run: counted from the run's end.
        socket.empty_since = now;
    }
}

// With the 3 s wait, a socket emptied at 10 s is returned as due at 13 s by a call at 12 s, and
// freed by a call at exactly 13 s.
std::optional<Sockets::Clock::time_point> Sockets::expire(Clock::time_point now,
                                                          std::vector<std::string>* freed) {
    std::optional<Clock::time_point> next;
    for (auto it = taken_.begin(); it != taken_.end();) {
        const Socket& socket = it->second;
        if (socket.running || !socket.nodes.empty()) {
            ++it;
            continue;
        }
        const auto due = socket.empty_since + socket_free_after;
        if (due <= now) {
            if (freed != nullptr) {
                freed->push_back(it->first);
            }
            it = taken_.erase(it);
            continue;
        }
        if (!next || due < *next) {
            next = due;
        }
        ++it;
    }
    return next;
}

// Elapsed time alone frees nothing: the socket counts as taken until expire() or release() erases
// it.
bool Sockets::is_free(const std::string& usb_path) const {
    return taken_.find(usb_path) == taken_.end();
}

}  // namespace fwu
