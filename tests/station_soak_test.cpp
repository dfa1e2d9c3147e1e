// A soak of the flashing station (--watch) on the pty rig: many units
// through 8 sockets, each with a fault drawn at random, while conditions
// outside the station come and go (its stdout a pipe read only now and then,
// the record's lock held by another process, board clients that connect and
// idle). At the end the station holds what it held after the first 50 units,
// every unit has the record lines and event lines its fault calls for, and
// no line names a unit that was not on its socket then.
//
//   FWU_SOAK_UNITS  how many units (default 80; at least 60)
//   FWU_SOAK_SEED   the random generator's seed, to replay a soak's plan
//                   (printed at the start)
//
// Like station_test, this program runs under umockdev's preload
// (support/preloaded_main.cpp), whose uevents the station hears.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/board_connections.h"
#include "owned_fd.h"
#include "support/lock_holder.h"
#include "support/sim_device.h"
#include "support/station_bench.h"
#include "support/station_events.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;
using json = nlohmann::json;

constexpr int sockets = 8;
// The station's footprint is taken after this many units, and compared with
// the one at the end.
constexpr int first_units = 50;
// The board's clients at once while they are on (board/board_connections.h
// starts a worker per connection open at once and keeps it a minute, so the
// board's threads follow this figure, never more).
constexpr int board_clients = 4;

unsigned long env_number(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    return text == nullptr || *text == '\0' ? fallback : std::stoul(text);
}

// What is wrong with a unit.
enum class Fault {
    clean,
    slow_restart,  // restarts of 2.5 to 6 s: its run waits longer for it
    silent,        // no acknowledgement of a data packet: failed
    wrong_answer,  // a wrong or short acknowledgement: failed
    vanish,        // off the bus mid-update, back soon after its run failed: retried
    swap,          // away in its updater for good, another unit plugged in its place
};

const char* fault_name(Fault fault) {
    static const char* const names[] = {"clean",        "slow restart", "silent",
                                        "wrong answer", "vanish",       "swap"};
    return names[static_cast<int>(fault)];
}

// One unit of the soak, as drawn from the seed.
struct Unit {
    Fault fault = Fault::clean;
    std::string serial;
    std::string newcomer;  // swap: the unit plugged in its place
    std::vector<Misbehaviour> misbehaviours;
    std::chrono::milliseconds restart{1200};
    std::chrono::milliseconds pause{0};  // vanish: before it is back; swap: before the swap
    std::chrono::milliseconds swap{0};   // the socket empty before the next unit
};

std::vector<Unit> plan(std::mt19937& random, int count) {
    const auto between = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    // A data packet well inside its section: 39 in the updater's, 180 in
    // the main code's.
    const auto packet_fault = [&](Misbehaviour::Kind kind) {
        const int section = between(0, 1);
        return Misbehaviour{.at = Await::packet_ack,
                            .section = section,
                            .packet = between(2, section == 0 ? 35 : 170),
                            .kind = kind};
    };
    std::vector<Unit> units;
    for (int i = 0; i < count; ++i) {
        Unit u;
        u.serial = "SK" + std::to_string(i);
        const int draw = between(0, 99);
        u.fault = draw < 45   ? Fault::clean
                  : draw < 56 ? Fault::slow_restart
                  : draw < 67 ? Fault::silent
                  : draw < 78 ? Fault::wrong_answer
                  : draw < 89 ? Fault::vanish
                              : Fault::swap;
        switch (u.fault) {
            case Fault::clean:
                break;
            case Fault::slow_restart:
                u.restart = std::chrono::milliseconds(between(2500, 6000));
                break;
            case Fault::silent:
                u.misbehaviours = {packet_fault(Misbehaviour::silent)};
                break;
            case Fault::wrong_answer:
                u.misbehaviours = {packet_fault(between(0, 1) == 0 ? Misbehaviour::wrong_byte
                                                                   : Misbehaviour::short_answer)};
                break;
            case Fault::vanish:
                u.misbehaviours = {packet_fault(Misbehaviour::vanish)};
                u.pause = std::chrono::milliseconds(between(100, 3000));
                break;
            case Fault::swap:
                u.restart = 1h;  // the station's run waits in vain
                u.pause = std::chrono::milliseconds(between(300, 2000));
                u.newcomer = "SN" + std::to_string(i);
                break;
        }
        u.swap = std::chrono::milliseconds(between(0, 800));
        units.push_back(std::move(u));
    }
    return units;
}

// The record file's lines as they come, read by a thread of their own, by
// serial number.
class RecordTail {
  public:
    explicit RecordTail(std::string path) : path_(std::move(path)), thread_([this] { read(); }) {}
    ~RecordTail() {
        {
            std::lock_guard guard(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    RecordTail(const RecordTail&) = delete;
    RecordTail& operator=(const RecordTail&) = delete;

    // Waits up to `limit` for `serial`'s n-th line; what has come of its lines.
    std::vector<json> wait_for(const std::string& serial, std::size_t n,
                               std::chrono::milliseconds limit) {
        std::unique_lock guard(mutex_);
        changed_.wait_for(guard, limit, [&] { return stop_ || lines_[serial].size() >= n; });
        return lines_[serial];
    }
    std::map<std::string, std::vector<json>> all() {
        std::lock_guard guard(mutex_);
        return lines_;
    }
    std::vector<std::string> broken() {
        std::lock_guard guard(mutex_);
        return broken_;
    }

  private:
    void read() {
        std::string partial;
        std::ifstream in;
        std::unique_lock guard(mutex_);
        while (!stop_) {
            guard.unlock();
            if (!in.is_open()) {
                in.open(path_);
            }
            std::vector<std::string> whole;
            char buffer[65536];
            while (in.is_open()) {
                in.read(buffer, sizeof buffer);
                partial.append(buffer, static_cast<std::size_t>(in.gcount()));
                if (in.gcount() < static_cast<std::streamsize>(sizeof buffer)) {
                    in.clear();  // at the end for now; more may come
                    break;
                }
            }
            for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
                whole.push_back(partial.substr(0, end));
                partial.erase(0, end + 1);
            }
            guard.lock();
            for (const std::string& line : whole) {
                const json j = json::parse(line, nullptr, false);
                if (j.is_discarded() || !j.contains("serial") || !j.at("serial").is_string()) {
                    broken_.push_back(line);
                } else {
                    lines_[j.at("serial").get<std::string>()].push_back(j);
                }
            }
            if (!whole.empty()) {
                changed_.notify_all();
            }
            changed_.wait_for(guard, 50ms, [&] { return stop_; });
        }
    }

    const std::string path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<json>> lines_;
    std::vector<std::string> broken_;
    bool stop_ = false;
    std::thread thread_;
};

// What the station holds: descriptors, threads, resident memory. The
// board's workers are counted apart: they follow the clients of the last
// minute (board/board_connections.h), not the units.
struct Footprint {
    int fds = 0;
    int threads = 0;  // but the board's workers
    int board_workers = 0;
    long rss_kib = 0;
    bool operator==(const Footprint& o) const { return fds == o.fds && threads == o.threads; }
};

Footprint footprint(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    Footprint f;
    f.fds = static_cast<int>(std::distance(std::filesystem::directory_iterator(dir + "/fd"), {}));
    for (const auto& task : std::filesystem::directory_iterator(dir + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        ++(name == BoardConnections::worker_name ? f.board_workers : f.threads);
    }
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            f.rss_kib = std::stol(line.substr(6));
        }
    }
    return f;
}

bool has_children(int pid) {
    const std::string task = std::to_string(pid);
    std::ifstream in("/proc/" + task + "/task/" + task + "/children");
    std::string any;
    return static_cast<bool>(in >> any);
}

// The station at rest: no run of its own going, and its descriptors and
// threads the same over a second (a board connection just closed, a run
// just reaped, settle); at most `limit`.
Footprint at_rest(int pid, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Footprint last = footprint(pid);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1s);
        const Footprint now = footprint(pid);
        if (!has_children(pid) && now == last) {
            return now;
        }
        last = now;
    }
    return last;
}

// A TCP connection to the board that asks for nothing, or starts a request
// and never ends it.
std::unique_ptr<OwnedFd> idle_client(int port, bool half_a_request) {
    auto fd = std::make_unique<OwnedFd>(test_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        half_a_request) {
        const std::string start = "GET /api/sockets HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        (void)!write(fd->get(), start.data(), start.size());
    }
    return fd;
}

// Whether the board answers GET /api/sockets with 200 within 10 s, over a
// socket of the test's own (test_socket: an HTTP library's would read the
// environment under umockdev's preload while a uevent changes it).
bool board_answers(int port) {
    const std::unique_ptr<OwnedFd> fd = idle_client(port, false);
    const std::string request =
        "GET /api/sockets HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd->get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return false;
    }
    std::string answer;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
        pollfd p{fd->get(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = recv(fd->get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer.rfind("HTTP/1.1 200", 0) == 0;
}

// The conditions outside the station, each switched on and off by a thread
// of its own at random: its stdout a pipe nobody reads (filled, then read
// again), the record's lock held by another process, board clients that
// connect and idle. pause() switches them all off until resume().
class Weather {
  public:
    Weather(Bench& bench, std::string record, int board_port, unsigned seed)
        : bench_(bench), record_(std::move(record)), port_(board_port) {
        reader_ = std::thread([this] { read_output(); });
        for (int c = 0; c < 3; ++c) {
            threads_.emplace_back([this, c, seed] { change(c, seed + static_cast<unsigned>(c)); });
        }
    }
    ~Weather() {
        {
            std::lock_guard guard(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (auto& t : threads_) {
            t.join();
        }
        reader_.join();
    }
    Weather(const Weather&) = delete;
    Weather& operator=(const Weather&) = delete;

    // Returns once every condition is off.
    void pause() {
        std::unique_lock guard(mutex_);
        paused_ = true;
        changed_.notify_all();
        changed_.wait(guard, [&] { return on_ == 0; });
    }
    void resume() {
        std::lock_guard guard(mutex_);
        paused_ = false;
        changed_.notify_all();
    }
    // The board's clients once, as when they are on, for a moment: the
    // board's workers as many as ever.
    void board_burst() { (void)board_clients_on(); }
    int stalls() const { return counts_[0]; }
    int holds() const { return counts_[1]; }
    int bursts() const { return counts_[2]; }
    int asked() const { return asked_; }
    int answered() const { return answered_; }

  private:
    // The board's clients connected: all but one idle (half of those with
    // a request begun), the last asking for the sockets' states. Returns
    // the idle ones, which stay until they are destroyed.
    std::vector<std::unique_ptr<OwnedFd>> board_clients_on() {
        std::vector<std::unique_ptr<OwnedFd>> idle;
        for (int i = 0; i + 1 < board_clients; ++i) {
            idle.push_back(idle_client(port_, i % 2 == 1));
        }
        const bool answered = board_answers(port_);
        std::lock_guard guard(mutex_);
        ++asked_;
        answered_ += answered ? 1 : 0;
        return idle;
    }

    // Waits `time` unless stopped or paused meanwhile; false then.
    bool wait(std::chrono::milliseconds time) {
        std::unique_lock guard(mutex_);
        return !changed_.wait_for(guard, time, [&] { return stop_ || paused_; });
    }

    void change(int condition, unsigned seed) {
        std::mt19937 random(seed);
        const auto between = [&](int low, int high) {
            return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random));
        };
        for (;;) {
            {
                std::unique_lock guard(mutex_);
                changed_.wait(guard, [&] { return stop_ || !paused_; });
                if (stop_) {
                    return;
                }
            }
            if (!wait(between(1000, 4000))) {
                continue;
            }
            {
                std::lock_guard guard(mutex_);
                if (paused_ || stop_) {
                    continue;
                }
                ++on_;
            }
            ++counts_[condition];
            // Held well under the record's 10 s lock wait, so that every
            // line is written.
            const auto hold = between(2000, 5000);
            if (condition == 0) {
                stall_output(hold);
            } else if (condition == 1) {
                const LockHolder holder(record_);
                (void)wait(hold);
            } else {
                const auto idle = board_clients_on();
                (void)wait(hold);
            }
            std::lock_guard guard(mutex_);
            --on_;
            changed_.notify_all();
        }
    }

    // The pipe filled to the brim and left unread for `time`: the station's
    // writes block. The filling goes through a description of the pipe of
    // its own, so the station's stays blocking.
    void stall_output(std::chrono::milliseconds time) {
        reading_ = false;
        const std::string end = "/proc/self/fd/" + std::to_string(bench_.out.write_end());
        const OwnedFd fill(open(end.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        const std::string filler = std::string(4095, '#') + "\n";  // one atomic write
        while (fill.get() >= 0 && write(fill.get(), filler.data(), filler.size()) > 0) {
        }
        (void)wait(time);
        reading_ = true;
    }

    void read_output() {
        std::unique_lock guard(mutex_);
        while (!stop_) {
            guard.unlock();
            if (reading_) {
                (void)bench_.out.so_far();
            }
            guard.lock();
            changed_.wait_for(guard, 200ms, [&] { return stop_; });
        }
    }

    Bench& bench_;
    const std::string record_;
    const int port_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool paused_ = false;
    int on_ = 0;
    int asked_ = 0, answered_ = 0;
    std::atomic<bool> reading_{true};
    std::atomic<int> counts_[3] = {0, 0, 0};
    std::vector<std::thread> threads_;
    std::thread reader_;
};

// A unit's stay on a socket, as the bench saw it: every line naming its
// serial number on that socket must fall within it.
struct Stay {
    std::string usb_path;
    std::string serial;
    Wall::time_point from, until;
};

// The line's local time, to the second.
std::optional<Wall::time_point> line_time(const std::string& text) {
    std::tm tm{};
    if (strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) {
        return std::nullopt;
    }
    tm.tm_isdst = -1;
    return Wall::from_time_t(std::mktime(&tm));
}

// The operators of the 8 sockets and their bookkeeping.
class Line {
  public:
    Line(Bench& bench, RecordTail& records, std::vector<Unit>& units)
        : bench_(bench), records_(records), units_(units) {}

    // The first unit of each socket, attached in socket order so that the
    // n-th is at "1-n", plugged 250 ms apart.
    void open_sockets() {
        for (int s = 0; s < sockets; ++s) {
            const Unit& u = units_[static_cast<std::size_t>(s)];
            const std::string tty = next_tty();
            SimDevice& d =
                bench_.attach(tty, u.serial, Program::main_app, u.misbehaviours, u.restart);
            bench_.machine.uevent(tty, "add");
            first_[s] = {&d, tty};
            begin_stay(path(s), u.serial);
            std::this_thread::sleep_for(250ms);
        }
        next_ = sockets;
    }

    // Units from `next` on, all sockets at once, until `end`; returns once
    // every socket is empty.
    void run_until(int end) {
        end_ = end;
        std::vector<std::thread> operators;
        for (int s = 0; s < sockets; ++s) {
            operators.emplace_back([this, s] { operate(s); });
        }
        for (auto& t : operators) {
            t.join();
        }
    }

    std::vector<Stay> stays() {
        std::lock_guard guard(lock_);
        return stays_;
    }
    // The devices of a unit's runs that should have updated it.
    std::vector<std::pair<std::string, SimDevice*>> updated_devices() {
        std::lock_guard guard(lock_);
        return updated_devices_;
    }

  private:
    static std::string path(int s) { return "1-" + std::to_string(s + 1); }

    std::string next_tty() { return "ttyACM" + std::to_string(ttys_++); }

    void begin_stay(const std::string& usb_path, const std::string& serial) {
        stays_.push_back({usb_path, serial, Wall::now(), Wall::time_point::max()});
    }
    void end_stay(const std::string& usb_path, const std::string& serial) {
        std::lock_guard guard(lock_);
        for (Stay& s : stays_) {
            if (s.usb_path == usb_path && s.serial == serial &&
                s.until == Wall::time_point::max()) {
                s.until = Wall::now();
            }
        }
    }

    // A unit plugged into socket `s`, 200 ms at least after the last plug
    // anywhere (umockdev's sender takes one uevent at a time).
    std::pair<SimDevice*, std::string> plug(int s, const std::string& serial,
                                            const std::vector<Misbehaviour>& misbehaviours,
                                            std::chrono::milliseconds restart) {
        std::lock_guard guard(lock_);
        std::this_thread::sleep_until(last_plug_ + 200ms);
        const std::string tty = next_tty();
        SimDevice& d = bench_.plug_on(path(s), tty, serial, misbehaviours, restart);
        last_plug_ = std::chrono::steady_clock::now();
        begin_stay(path(s), serial);
        return {&d, tty};
    }

    // Takes the unit on `tty` out of its socket, unless it has gone already
    // (a vanish, a restart that never ends), and stops serving it.
    void unplug(const std::string& tty, SimDevice* device) {
        std::lock_guard guard(lock_);
        if (std::filesystem::exists(bench_.machine.root_dir() + "/sys/class/tty/" + tty)) {
            bench_.unplug(tty);
        }
        device->stop();
    }

    // Waits for the record lines `results` of `serial`: the operator's cue
    // that its runs have ended (the record, unlike stdout, is never stalled
    // for more than a few seconds here).
    void expect_records(const Unit& u, const std::string& serial,
                        const std::vector<std::string>& results) {
        const auto lines = records_.wait_for(serial, results.size(), 60s);
        std::vector<std::string> got;
        for (const json& j : lines) {
            got.push_back(j.value("result", "?"));
        }
        if (got.size() < results.size()) {
            ADD_FAILURE() << serial << " (" << fault_name(u.fault)
                          << "): its record lines did not all come: " << json(got).dump();
        }
    }

    void operate(int s) {
        std::optional<std::size_t> index;
        std::pair<SimDevice*, std::string> current{};
        if (first_[s].first != nullptr) {
            index = static_cast<std::size_t>(s);
            current = first_[s];
            first_[s] = {};
        }
        for (;; index.reset()) {
            if (!index) {
                std::lock_guard guard(lock_);
                if (next_ >= end_) {
                    return;
                }
                index = static_cast<std::size_t>(next_++);
            }
            const Unit& u = units_[*index];
            if (current.first == nullptr) {
                current = plug(s, u.serial, u.misbehaviours, u.restart);
            }
            auto [device, tty] = current;
            current = {};
            switch (u.fault) {
                case Fault::clean:
                case Fault::slow_restart:
                    expect_records(u, u.serial, {"updated"});
                    note_updated(u.serial, device);
                    break;
                case Fault::silent:
                case Fault::wrong_answer:
                    expect_records(u, u.serial, {"failed"});
                    break;
                case Fault::vanish: {
                    expect_records(u, u.serial, {"failed"});
                    std::this_thread::sleep_for(u.pause);
                    device->stop();
                    const auto back = plug(s, u.serial, {}, 1200ms);
                    expect_records(u, u.serial, {"failed", "updated"});
                    note_updated(u.serial, back.first);
                    device = back.first;
                    tty = back.second;
                    break;
                }
                case Fault::swap: {
                    if (!device->wait_for_event("restart updater", 60s)) {
                        ADD_FAILURE() << u.serial << " never restarted into its updater";
                    }
                    std::this_thread::sleep_for(u.pause);
                    const auto newcomer = plug(s, u.newcomer, {}, 1200ms);
                    device->stop();  // it would come back only after an hour
                    expect_records(u, u.serial, {"failed"});
                    end_stay(path(s), u.serial);
                    expect_records(u, u.newcomer, {"updated"});
                    note_updated(u.newcomer, newcomer.first);
                    device = newcomer.first;
                    tty = newcomer.second;
                    break;
                }
            }
            unplug(tty, device);
            end_stay(path(s), u.fault == Fault::swap ? u.newcomer : u.serial);
            std::this_thread::sleep_for(u.swap);
        }
    }

    void note_updated(const std::string& serial, SimDevice* device) {
        std::lock_guard guard(lock_);
        updated_devices_.emplace_back(serial, device);
    }

    Bench& bench_;
    RecordTail& records_;
    std::vector<Unit>& units_;
    std::mutex lock_;  // the bench and the bookkeeping, shared by the operators
    std::pair<SimDevice*, std::string> first_[sockets] = {};
    int next_ = 0;
    int end_ = 0;
    int ttys_ = 0;
    std::chrono::steady_clock::time_point last_plug_{};
    std::vector<Stay> stays_;
    std::vector<std::pair<std::string, SimDevice*>> updated_devices_;
};

// The record lines each unit's fault calls for, in order, by serial number.
struct Expected {
    std::vector<std::string> results;
    bool retry_last = false;                   // the last run is the retry of a lost port
    std::string other_serial;                  // the first run ended by another unit
    int started = 0, updated = 0, failed = 0;  // its event lines
};

std::map<std::string, Expected> expectations(const std::vector<Unit>& units) {
    std::map<std::string, Expected> all;
    for (const Unit& u : units) {
        Expected& e = all[u.serial];
        switch (u.fault) {
            case Fault::clean:
            case Fault::slow_restart:
                e = {{"updated"}, false, "", 1, 1, 0};
                break;
            case Fault::silent:
            case Fault::wrong_answer:
                e = {{"failed"}, false, "", 1, 0, 1};
                break;
            case Fault::vanish:
                e = {{"failed", "updated"}, true, "", 2, 1, 1};
                break;
            case Fault::swap:
                e = {{"failed"}, false, u.newcomer, 1, 0, 1};
                all[u.newcomer] = {{"updated"}, false, "", 1, 1, 0};
                break;
        }
    }
    return all;
}

TEST(StationSoak, ManyUnitsWithFaultsThroughEightSocketsLoseNothingAndLeakNothing) {
    const int count = static_cast<int>(env_number("FWU_SOAK_UNITS", 80));
    ASSERT_GE(count, first_units + 10) << "FWU_SOAK_UNITS: at least " << first_units + 10;
    const auto seed = static_cast<unsigned>(env_number("FWU_SOAK_SEED", std::random_device{}()));
    std::printf("soak of %d units, seed %u (FWU_SOAK_SEED=%u replays its plan)\n", count, seed,
                seed);
    std::fflush(stdout);
    std::mt19937 random(seed);
    std::vector<Unit> units = plan(random, count);
    std::map<Fault, int> drawn;
    for (const Unit& u : units) {
        ++drawn[u.fault];
    }
    for (const auto& [fault, n] : drawn) {
        std::printf("  %s: %d\n", fault_name(fault), n);
    }

    const auto began = std::chrono::steady_clock::now();
    Bench bench;
    // At a fast line's pace (921600 baud, 8N1), so that the devices set the
    // runs' pace rather than two loaded cores (see bench/board_cost.cpp).
    bench.payload_byte_time = std::chrono::nanoseconds(1000000000LL * 10 / 921600);
    const std::string record = bench.machine.root_dir() + "/records.jsonl";
    std::ofstream(record).flush();  // for the lock's holder
    bench.start({"--watch", "--record", record, "--http", "127.0.0.1:0"});
    const auto url = bench.board_url();
    ASSERT_TRUE(url) << bench.station->err_so_far();
    const int port = std::stoi(url->substr(url->rfind(':') + 1));
    const int pid = bench.station->pid();
    RecordTail records(record);
    std::this_thread::sleep_for(500ms);  // listening

    Line line(bench, records, units);
    Footprint after_first{}, at_end{};
    {
        Weather weather(bench, record, port, seed + 1);
        line.open_sockets();
        line.run_until(first_units);
        weather.pause();
        weather.board_burst();
        after_first = at_rest(pid);
        std::printf(
            "after %d units: %d descriptors, %d threads and %d board workers, VmRSS %ld KiB\n",
            first_units, after_first.fds, after_first.threads, after_first.board_workers,
            after_first.rss_kib);
        std::fflush(stdout);
        weather.resume();
        line.run_until(count);
        weather.pause();
        weather.board_burst();
        at_end = at_rest(pid);
        std::printf(
            "after %d units: %d descriptors, %d threads and %d board workers, VmRSS %ld KiB\n",
            count, at_end.fds, at_end.threads, at_end.board_workers, at_end.rss_kib);
        std::fflush(stdout);
        std::printf(
            "outside: %d output stalls, %d lock holds, %d board bursts (%d of %d asked "
            "answered)\n",
            weather.stalls(), weather.holds(), weather.bursts(), weather.answered(),
            weather.asked());
        EXPECT_EQ(weather.answered(), weather.asked()) << "the board did not answer";
    }
    // Nothing a unit leaves behind may stay: not a descriptor (none of
    // slack), not a thread. Memory may grow by what the station remembers
    // of each unit (a few hundred bytes, bounded) and by the allocator's
    // ways: 4 MiB. Built with AddressSanitizer, the station keeps freed
    // memory in quarantine (256 MiB at most) by design; its leak check
    // speaks for memory there.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long rss_slack_kib = 256 * 1024;
#else
    constexpr long rss_slack_kib = 4096;
#endif
    EXPECT_EQ(at_end.fds, after_first.fds);
    EXPECT_EQ(at_end.threads, after_first.threads);
    EXPECT_LE(at_end.board_workers, BoardConnections::Limits{}.most);
    EXPECT_LE(at_end.rss_kib, after_first.rss_kib + rss_slack_kib);

    bench.signal(SIGTERM);
    // The limit is counted from the station's start.
    const ProcessResult result =
        bench.station->wait(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - began) +
                            60s);
    const std::string out = bench.out.so_far();
    ASSERT_FALSE(result.timed_out);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("%d units in %.0f s\n", count, took);

    // The record: one line per run, each with its fault's result.
    const std::map<std::string, Expected> expected = expectations(units);
    const auto recorded = records.all();
    EXPECT_TRUE(records.broken().empty()) << records.broken().front();
    int updated = 0, failed = 0;
    for (const auto& [serial, e] : expected) {
        SCOPED_TRACE(serial);
        updated += e.updated;
        failed += e.updated == 0 ? 1 : 0;
        const auto it = recorded.find(serial);
        const std::vector<json> lines = it == recorded.end() ? std::vector<json>{} : it->second;
        std::vector<std::string> results;
        for (const json& j : lines) {
            results.push_back(j.value("result", "?"));
        }
        EXPECT_EQ(results, e.results);
        if (results != e.results) {
            continue;
        }
        for (std::size_t k = 0; k < lines.size(); ++k) {
            const bool retry = e.retry_last && k + 1 == lines.size();
            EXPECT_EQ(lines[k].at("retry"), retry) << lines[k].dump();
            EXPECT_EQ(lines[k].at("again"), nullptr) << lines[k].dump();
        }
        if (!e.other_serial.empty()) {
            EXPECT_EQ(lines[0].value("other_serial", ""), e.other_serial) << lines[0].dump();
        }
    }
    for (const auto& [serial, lines] : recorded) {
        EXPECT_TRUE(expected.contains(serial)) << "a record line of no unit: " << lines[0].dump();
    }

    // The event lines: each one names a unit on its socket at that time,
    // and each unit has the lines of its runs.
    const std::vector<Stay> stays = line.stays();
    std::map<std::string, std::map<std::string, int>> seen;  // serial, event: lines
    const std::set<std::string> known = {"started", "updated", "failed", "stopping", "summary"};
    for (const Fields& f : event_lines(out)) {
        if (f.size() < 4) {
            continue;  // the filler of the stalled pipe
        }
        EXPECT_TRUE(known.contains(f[3])) << "unexpected: " << f[0] << " " << f[1] << " " << f[2]
                                          << " " << f[3] << (f.size() > 4 ? " " + f[4] : "");
        if (f[1] == "-") {
            continue;
        }
        ++seen[f[2]][f[3]];
        const auto when = line_time(f[0]);
        ASSERT_TRUE(when) << f[0];
        // The lines' times are to the second, the stays' to the microsecond.
        bool there = false;
        for (const Stay& s : stays) {
            there = there || (s.usb_path == f[1] && s.serial == f[2] && *when >= s.from - 2s &&
                              (s.until == Wall::time_point::max() || *when <= s.until + 2s));
        }
        EXPECT_TRUE(there) << "a line names a unit not on its socket then: " << f[0] << " " << f[1]
                           << " " << f[2] << " " << f[3];
        if (f[3] == "started") {
            const auto& e = expected.find(f[2]);
            const bool retry = e != expected.end() && e->second.retry_last &&
                               seen[f[2]]["started"] == e->second.started;
            EXPECT_EQ(f.size() > 5 ? f[5] : "", retry ? "retry" : "")
                << f[0] << " " << f[1] << " " << f[2];
        }
    }
    for (const auto& [serial, e] : expected) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(seen[serial]["started"], e.started);
        EXPECT_EQ(seen[serial]["updated"], e.updated);
        EXPECT_EQ(seen[serial]["failed"], e.failed);
    }
    const auto summary = events_of(out, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0][4],
              "updated " + std::to_string(updated) + ", failed " + std::to_string(failed));
    EXPECT_EQ(result.exit_status, failed > 0 ? 1 : 0);

    // Every update whole, from the units' side.
    for (const auto& [serial, device] : line.updated_devices()) {
        EXPECT_EQ(device->received(), verified_update(bench.fw)) << serial;
        EXPECT_FALSE(device->violated()) << serial;
    }

    if (::testing::Test::HasFailure()) {
        // Kept for the diagnosis: the station's lines and its record.
        const std::string kept = "station_soak-" + std::to_string(seed);
        std::ofstream(kept + ".out") << out;
        std::filesystem::copy_file(record, kept + ".jsonl",
                                   std::filesystem::copy_options::overwrite_existing);
        std::printf("kept the station's lines and record in %s/%s.out, .jsonl\n",
                    std::filesystem::current_path().c_str(), kept.c_str());
    }
}

}  // namespace
}  // namespace fwu::test
