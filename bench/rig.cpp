// The rig that fwu_bench's rooms share (fwu_bench.h).
#include <pthread.h>
#include <sched.h>

#include <cstdio>

#include "fwu_bench.h"
#include "image/embedded.h"
#include "protocol/catalogue.h"
#include "protocol/transfer.h"
#include "quiet_stderr.h"
#include "support/expected_output.h"

namespace fwu::bench {

Options options;
// Negative means unpinned: pin_to() returns at once and leaves the thread's affinity as it was.
int tool_cpu = -1, device_cpu = -1;

void pin_to(int cpu) {
    if (cpu < 0) {
        return;
    }
    cpu_set_t set;
    // The set is an uninitialised local, so it must be cleared before the one CPU is added.
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

const FirmWare& carried() {
    // Built on the first call and kept until exit, so the returned reference stays valid between
    // rounds.
    static const FirmWare fw = test::carried_firmware();
    return fw;
}

ByteView section() {
    return carried().maincode_data;
}

std::size_t packets_of(std::size_t bytes) {
    // Rounds up: 0 bytes give 0 packets, max_packet bytes give 1, and one byte more gives 2.
    return (bytes + protocol::max_packet - 1) / protocol::max_packet;
}

std::size_t run_packets() {
    const FirmWare& fw = carried();
    // Each section is rounded up by itself, so a short last packet counts once per section.
    return packets_of(fw.fwupdater_data.size()) + packets_of(fw.maincode_data.size()) +
           packets_of(fw.fpgacore_data.size());
}

double against_peer(int master, const std::function<void()>& transfer,
                    const test::PacketHook& on_packet) {
    // The thread borrows on_packet by reference, which holds because it is joined before this
    // function returns.
    std::thread peer = device_thread(
        [master, &on_packet] { test::serve_packets(master, section().size(), on_packet); });
    const auto start = Clock::now();
    transfer();
    // Taken before the join, so the peer's winding down is not in the figure.
    const double elapsed = since(start);
    peer.join();
    return elapsed;
}

void send_section(SerialPort& sp) {
    QuietStderr quiet;
    if (Error err = send_blob(sp, section())) {
        fail("send_blob: " + err.text());
    }
}

void open_port(SerialPort& sp, const std::string& path) {
    if (Error err = sp.Open(path, 115200, section_timeout)) {
        fail("cannot open " + path + ": " + err.text());
    }
}

test::MeasuredRun run_measured(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, bool count) {
    return test::run_measured(FWU_MEASURED_RUN, argv, env, count);
}

}  // namespace fwu::bench
