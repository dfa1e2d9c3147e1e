/*
 * Turns arrivals and departures on USB sockets, and the ends of runs, into decisions to start a
 * run, hold a device or say nothing. sockets_ and node_socket_ hold the live picture with
 * steady-clock deadlines; memory_ holds what outlives a restart, stamped with the wall clock.
 * restore() comes first, then device_added() for the devices found, then started(). A start
 * decision does not mark the socket as running: the caller does that with run_started(), and
 * closes it with run_ended(). A taken socket becomes free through the passing of time only in
 * expire(), and next_due() tells when to call it.
 */
#include "station/unit_policy.h"

#include <algorithm>

namespace fwu {

namespace {

using Last = UnitPolicy::SocketMemory::Last;

// Whether two serial numbers name two units for certain: both are known,
// and they differ.
bool other_unit(const std::string& a, const std::string& b) {
    return !a.empty() && !b.empty() && a != b;
}

// Whether a device of `serial` may be the unit of `last`: it cannot be told
// apart from it.
bool may_be(const std::string& serial, const std::string& last) {
    return !other_unit(serial, last);
}

// An unset deadline is never due, and one equal to `now` is. device_added() tests its windows with
// a strict less-than, so at the exact moment of a deadline both treat the window as over.
bool due(const std::optional<UnitPolicy::Clock::time_point>& at,
         UnitPolicy::Clock::time_point now) {
    return at && *at <= now;
}

}  // namespace

// Only a socket whose unit was updated, has a serial number and was still present gets a live
// entry, without nodes until device_added() reports one. Other sockets stay in memory_ alone, so a
// device found on one whose last run failed meets a free socket and gets a run.
void UnitPolicy::restore(Memory memory) {
    memory_ = std::move(memory);
    for (const auto& [usb_path, socket] : memory_.sockets) {
        if (socket.present && socket.last == Last::updated && !socket.serial.empty()) {
            Socket& s = sockets_[usb_path];
            s.taken = true;
            s.remembered = true;
        }
    }
    // Must follow the loop: bound() spares sockets that have an entry in sockets_, and the
    // remembered ones have theirs only now.
    bound();
    changed();
}

void UnitPolicy::started() {
    // A remembered unit that is not on its socket now left while no station
    // was watching: whoever comes next is plugged in anew.
    for (auto it = sockets_.begin(); it != sockets_.end();) {
        Socket& socket = it->second;
        if (socket.remembered && socket.nodes.empty()) {
            socket.remembered = false;
            socket.taken = false;
            // Records the absence in memory_ as well; otherwise a further restart would take the
            // unit for one that had stayed on its socket.
            set_present(it->first, socket);
        }
        if (!socket.taken && !socket.running && socket.nodes.empty()) {
            it = sockets_.erase(it);
            continue;
        }
        ++it;
    }
}

// Counts the change before the caller has made it, so the caller writes through the reference
// straight away. The reference survives later insertions, as std::map does not move its elements,
// and bound() does not erase a socket that is in sockets_.
UnitPolicy::SocketMemory& UnitPolicy::remember(const std::string& usb_path) {
    changed();
    return memory_.sockets[usb_path];
}

// Counts a change only when presence really flips, so a second port on an occupied socket causes
// no new save. An empty socket that memory_ does not know gets no entry.
void UnitPolicy::set_present(const std::string& usb_path, const Socket& socket) {
    const bool present = !socket.nodes.empty();
    const auto it = memory_.sockets.find(usb_path);
    if (it == memory_.sockets.end()) {
        if (present) {
            remember(usb_path).present = true;
        }
    } else if (it->second.present != present) {
        it->second.present = present;
        changed();
    }
}

// Collects the sockets that share `serial`, the asking one first. Fewer than two means nothing is
// shared, and a serial number already in memory_.warned is not reported again.
std::optional<UnitPolicy::NotUnique> UnitPolicy::warn_if_shared(const std::string& usb_path,
                                                                const std::string& serial,
                                                                bool updating) {
    if (serial.empty() || memory_.warned.count(serial) != 0) {
        return std::nullopt;
    }
    NotUnique shared{serial, {usb_path}};
    for (const auto& [path, socket] : sockets_) {
        if (path == usb_path) {
            continue;
        }
        for (const auto& [node, s] : socket.nodes) {
            if (s == serial) {
                shared.usb_paths.push_back(path);
                break;
            }
        }
    }
    // A run also counts the socket of the last update, even if nothing is there now: a serial
    // number updated on 1-1 and now starting on 1-2 gives {1-2, 1-1}. The search keeps a socket
    // from being listed twice when the device is also seen there.
    if (updating) {
        if (const auto it = memory_.updated.find(serial);
            it != memory_.updated.end() && it->second.usb_path != usb_path &&
            std::find(shared.usb_paths.begin(), shared.usb_paths.end(), it->second.usb_path) ==
                shared.usb_paths.end()) {
            shared.usb_paths.push_back(it->second.usb_path);
        }
    }
    if (shared.usb_paths.size() < 2) {
        return std::nullopt;
    }
    std::sort(shared.usb_paths.begin() + 1, shared.usb_paths.end());
    memory_.warned.insert(serial);
    changed();
    bound();
    return shared;
}

UnitPolicy::Decision UnitPolicy::start(const std::string& usb_path, const std::string& serial,
                                       StationFeed::Labels labels, Decision decision) {
    decision.action = Action::start;
    if (!serial.empty()) {
        if (const auto it = memory_.updated.find(serial); it != memory_.updated.end()) {
            labels.again = StationFeed::Previous{it->second.at, it->second.usb_path};
        }
    }
    decision.labels = std::move(labels);
    // device_added() may have found the warning already. Asking again would then return nothing,
    // since the serial number is now in memory_.warned, and would wipe out the warning in the
    // decision.
    if (!decision.not_unique) {
        decision.not_unique = warn_if_shared(usb_path, serial, true);
    }
    return decision;
}

UnitPolicy::Decision UnitPolicy::device_added(const std::string& usb_path, const std::string& node,
                                              const std::string& serial, Now now) {
    Decision decision;
    decision.usb_path = usb_path;
    decision.serial = serial;
    if (const auto old = node_socket_.find(node); old != node_socket_.end()) {
        if (old->second == usb_path) {
            return decision;  // heard and listed: counted once
        }
        // A node name comes back on another socket: the old port is gone.
        device_removed(node, now);
    }
    node_socket_[node] = usb_path;
    Socket& socket = sockets_[usb_path];
    // Read before the node goes in: only the first port on an empty socket can lead to a run, so a
    // device with two ports does not get two.
    const bool was_empty = socket.nodes.empty();
    socket.nodes[node] = serial;
    set_present(usb_path, socket);
    decision.not_unique = warn_if_shared(usb_path, serial, false);
    if (socket.running || !was_empty) {
        return decision;  // its run goes on, or the socket's device has another port
    }
    const SocketMemory* last = nullptr;
    if (const auto it = memory_.sockets.find(usb_path); it != memory_.sockets.end()) {
        last = &it->second;
    }
    // For a socket never seen before, set_present() has just made an entry with an empty serial
    // number. other_unit() is then false, and `taken` alone decides.
    const std::string last_serial = last != nullptr ? last->serial : std::string();

    // The first arrival uses up the retry window, whoever it is. A device without a serial number
    // counts as the lost unit; one with another serial number falls through and starts as a new
    // unit, without the retry label.
    if (socket.retry_until) {
        const bool back = now.steady < *socket.retry_until && may_be(serial, last_serial);
        socket.retry_until.reset();
        socket.retry_at.reset();
        if (back) {
            return start(usb_path, serial, {std::nullopt, true}, std::move(decision));
        }
    }
    // One return is let pass, then the window is gone. With a run ended at 100 s, the unit back at
    // 104 s gets no run, but plugged in once more at 110 s it is updated again.
    if (socket.returning_until) {
        const bool back = now.steady < *socket.returning_until && may_be(serial, last_serial);
        socket.returning_until.reset();
        if (back) {
            return decision;  // the updated unit, home from its update's last restart
        }
    }
    // Applies to the first arrival after a restart only. restore() remembers just units with a
    // serial number, so a device without one never matches and goes on to a run.
    if (socket.remembered) {
        socket.remembered = false;
        if (last != nullptr && serial == last_serial) {
            decision.action = Action::hold;
            decision.why = Why::already_updated;
            decision.remembered = StationFeed::Remembered{serial, last->at, last->image_md5};
            return decision;
        }
        socket.taken = false;  // not the unit remembered, or not for certain
    }
    // `taken` may be out of date here: a socket empty for longer than socket_free_after still
    // counts as taken until expire() has run. Another known serial number starts at once
    // regardless.
    if (!socket.taken || other_unit(serial, last_serial)) {
        return start(usb_path, serial, {}, std::move(decision));
    }
    if (last != nullptr && last->last == Last::updated && !serial.empty() &&
        serial == last_serial) {
        // The unit updated here, plugged in again: updated again, and said so.
        return start(usb_path, serial, {}, std::move(decision));
    }
    // What is left is a taken socket whose device may be the last unit, either because a serial
    // number is missing or because that unit's last run did not end in an update.
    decision.action = Action::hold;
    decision.why = Why::not_free;
    return decision;
}

void UnitPolicy::device_removed(const std::string& node, Now now) {
    const auto where = node_socket_.find(node);
    if (where == node_socket_.end()) {
        return;
    }
    if (const auto it = sockets_.find(where->second); it != sockets_.end()) {
        Socket& socket = it->second;
        if (socket.nodes.erase(node) != 0 && socket.nodes.empty()) {
            socket.empty_since = now.steady;
            // retry_until stays, so device_added() can still recognise the return. Left set,
            // retry_at would come due on the empty socket, and expire() would drop the retry
            // window without starting anything.
            socket.retry_at.reset();  // gone as expected: its return is awaited
            set_present(it->first, socket);
        }
    }
    node_socket_.erase(where);
}

void UnitPolicy::declined(const std::string& node, Now now) {
    device_removed(node, now);
}

void UnitPolicy::run_started(const std::string& usb_path, const std::string& serial,
                             const StationFeed::Labels& labels, Now now) {
    Socket& socket = sockets_[usb_path];
    socket.running = true;
    socket.taken = true;
    socket.remembered = false;
    // Kept until run_ended(), where it denies a second retry to a run that was itself the retry.
    socket.retried = labels.retry;
    socket.returning_until.reset();
    socket.retry_until.reset();
    socket.retry_at.reset();
    SocketMemory& last = remember(usb_path);
    last.serial = serial;
    // If the station stops during the run, this is what the next one restores: not an update, so
    // the unit is not held as already updated.
    last.last = Last::running;
    last.image_md5.clear();
    last.at = now.wall;
    last.present = !socket.nodes.empty();
}

void UnitPolicy::busy(const std::string& usb_path, Now now) {
    Socket& socket = sockets_[usb_path];
    socket.taken = true;
    socket.remembered = false;
    // A new entry has no meaningful empty_since; without this, expire() could free the socket at
    // once.
    if (socket.nodes.empty()) {
        socket.empty_since = now.steady;
    }
}

UnitPolicy::Decision UnitPolicy::run_ended(const std::string& usb_path, const RunEnd& end,
                                           Now now) {
    Socket& socket = sockets_[usb_path];
    socket.running = false;
    socket.taken = true;
    if (socket.nodes.empty()) {
        // A device that left at 10 s in a run that ended at 12 s leaves the socket free at 15 s,
        // not at 13 s.
        socket.empty_since = now.steady;  // left during the run: counted from its end
    }
    SocketMemory& last = remember(usb_path);
    if (end.outcome != Outcome::busy) {
        last.serial = end.serial;
        last.at = now.wall;
        last.image_md5.clear();
        // The default for all outcomes but busy; the updated case below replaces it.
        last.last = Last::failed;
    }
    last.present = !socket.nodes.empty();
    switch (end.outcome) {
        case Outcome::updated:
            last.last = Last::updated;
            last.image_md5 = end.image_md5;
            if (!end.serial.empty()) {
                memory_.updated[end.serial] = UnitMemory{now.wall, usb_path};
                bound();
            }
            // Without --verify the unit is still to come back. With it, the
            // run saw the unit back; a device the station has not yet heard
            // of again is that return, on its way.
            // A unit without a serial number cannot be told from the next:
            // the free-socket rule alone.
            if (!end.serial.empty() && (!end.verified || socket.nodes.empty())) {
                socket.returning_until = now.steady + unit_return_window;
            }
            break;
        case Outcome::port_lost:
            // For a run ended at 50 s the window lasts until 80 s. If the device is still seen,
            // retry_at is 51 s: a removal before then cancels it and the return is awaited,
            // otherwise expire() starts the retry.
            if (!socket.retried) {
                socket.retry_until = now.steady + unit_return_window;
                if (!socket.nodes.empty()) {
                    socket.retry_at = now.steady + lost_port_grace;
                }
            }
            break;
        case Outcome::busy:
            // run_started() had written `running`; as the run touched nothing, no result is
            // recorded.
            if (last.last == Last::running) {
                last.last = Last::none;
            }
            break;
        case Outcome::failed:
        case Outcome::other_unit:
            break;
    }
    // Cleared only after the switch, which reads it for port_lost.
    socket.retried = false;

    // A device on the socket now that is another unit than the run's gets a
    // run of its own.
    Decision decision;
    decision.usb_path = usb_path;
    // device_added() answered none for devices that came during the run, so a new unit among them
    // would wait for ever if it were not picked up here. The ended run's windows are dropped with
    // it, as they were meant for the other unit.
    for (const auto& [node, serial] : socket.nodes) {
        if (other_unit(serial, end.serial)) {
            socket.retry_until.reset();
            socket.retry_at.reset();
            socket.returning_until.reset();
            decision.serial = serial;
            return start(usb_path, serial, {}, std::move(decision));
        }
    }
    return decision;
}

// Handles retry_at before retry_until, because a retry that comes due uses up the window too.
std::vector<UnitPolicy::Decision> UnitPolicy::expire(Now now, std::vector<std::string>* freed) {
    std::vector<Decision> starts;
    for (auto it = sockets_.begin(); it != sockets_.end();) {
        Socket& socket = it->second;
        if (due(socket.retry_at, now.steady)) {
            // The port was lost, yet the device never left the station's
            // sight: it is back, or never went.
            socket.retry_at.reset();
            socket.retry_until.reset();
            if (!socket.running && !socket.nodes.empty()) {
                Decision decision;
                decision.usb_path = it->first;
                decision.serial = socket.nodes.begin()->second;
                starts.push_back(
                    start(it->first, decision.serial, {std::nullopt, true}, std::move(decision)));
            }
        }
        if (due(socket.retry_until, now.steady)) {
            socket.retry_until.reset();
        }
        if (due(socket.returning_until, now.steady)) {
            socket.returning_until.reset();
        }
        const bool idle = !socket.running && socket.nodes.empty();
        if (idle && socket.taken && socket.empty_since + socket_free_after <= now.steady) {
            socket.taken = false;
            if (freed != nullptr) {
                freed->push_back(it->first);
            }
        }
        // An open window keeps the entry alive after the socket is free. An updated unit that
        // leaves as its run ends at 100 s frees the socket at 103 s, but the entry stays until 130
        // s so that its return is still recognised.
        if (idle && !socket.taken && !socket.remembered && !socket.retry_until &&
            !socket.returning_until) {
            it = sockets_.erase(it);
            continue;
        }
        ++it;
    }
    return starts;
}

// Mirrors the deadlines that expire() acts on; one added there must be added here too, or the
// caller may sleep past it.
std::optional<UnitPolicy::Clock::time_point> UnitPolicy::next_due() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&next](Clock::time_point at) {
        if (!next || at < *next) {
            next = at;
        }
    };
    for (const auto& [usb_path, socket] : sockets_) {
        for (const auto& at : {socket.retry_at, socket.retry_until, socket.returning_until}) {
            if (at) {
                consider(*at);
            }
        }
        if (!socket.running && socket.nodes.empty() && socket.taken) {
            consider(socket.empty_since + socket_free_after);
        }
    }
    return next;
}

std::optional<UnitPolicy::Clock::time_point> UnitPolicy::free_at(
    const std::string& usb_path) const {
    const auto it = sockets_.find(usb_path);
    if (it == sockets_.end() || !it->second.taken || it->second.running ||
        !it->second.nodes.empty()) {
        return std::nullopt;
    }
    return it->second.empty_since + socket_free_after;
}

std::optional<std::string> UnitPolicy::socket_of(const std::string& node) const {
    const auto it = node_socket_.find(node);
    if (it == node_socket_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// A socket without an entry is free. Time alone does not change the answer: expire() must have
// cleared `taken` first.
bool UnitPolicy::is_free(const std::string& usb_path) const {
    const auto it = sockets_.find(usb_path);
    return it == sockets_.end() || (!it->second.taken && !it->second.running);
}

bool UnitPolicy::knows(const std::string& usb_path, const std::string& node) const {
    const auto it = node_socket_.find(node);
    return it != node_socket_.end() && it->second == usb_path;
}

// A copy, so the caller can go through it while device_removed() or declined() changes
// node_socket_.
std::vector<std::string> UnitPolicy::nodes() const {
    std::vector<std::string> all;
    all.reserve(node_socket_.size());
    for (const auto& [node, usb_path] : node_socket_) {
        all.push_back(node);
    }
    return all;
}

// Does not count a change itself: its callers do so in the same step.
void UnitPolicy::bound() {
    // The oldest updates go first; then sockets with nothing on them, the
    // longest quiet first; then the warnings, in serial-number order.
    if (memory_.updated.size() > remembered_units) {
        std::vector<std::pair<WallTime, std::string>> by_age;
        by_age.reserve(memory_.updated.size());
        for (const auto& [serial, unit] : memory_.updated) {
            by_age.emplace_back(unit.at, serial);
        }
        std::sort(by_age.begin(), by_age.end());
        // The subtraction is unsigned and relies on the size check above. With 10001 entries only
        // the oldest goes; equal times fall back to serial-number order.
        for (std::size_t i = 0; i < by_age.size() - remembered_units; ++i) {
            memory_.updated.erase(by_age[i].second);
        }
    }
    if (memory_.sockets.size() > remembered_sockets) {
        std::vector<std::pair<WallTime, std::string>> by_age;
        for (const auto& [usb_path, socket] : memory_.sockets) {
            // Live sockets are never dropped, so the table may stay above its limit while more
            // than that many are in use.
            if (sockets_.count(usb_path) == 0) {
                by_age.emplace_back(socket.at, usb_path);
            }
        }
        std::sort(by_age.begin(), by_age.end());
        for (std::size_t i = 0; i < by_age.size() && memory_.sockets.size() > remembered_sockets;
             ++i) {
            memory_.sockets.erase(by_age[i].second);
        }
    }
    // A serial number dropped here can be warned of once more.
    while (memory_.warned.size() > remembered_warnings) {
        memory_.warned.erase(memory_.warned.begin());
    }
}

}  // namespace fwu
