#pragma once

#include <string>

#include "command_line.h"
#include "link/port_enumerator.h"
#include "link/socket_locks.h"
#include "station/device_monitor.h"

namespace fwu {

struct StationOptions {
    // --watch: keep going and update each device as it is plugged in;
    // otherwise (--all) end once the devices attached at the start are done.
    bool watch = false;
    std::string log_dir;  // --log-dir, or empty
    std::string record;   // --record, passed on to every run, or empty
};

// The flashing station, on the calling thread: one run (ChildRun) per USB
// socket with a device of the ids, side by side, each announced and judged
// on stdout in the lines of station/event_lines.h; nothing else reaches
// stdout.
//
// At the start it takes the devices `enumerator` lists now. A socket that
// another process holds in `locks` (a run started by hand, another station)
// is left to it ("busy") and counts as a socket whose run has ended. With --watch it
// then waits on `monitor` (never null with --watch; unused otherwise) and
// starts a run for each device plugged into a free socket (station/sockets.h
// has the rule); it sleeps in poll() alone, woken by a device, a run's
// output (read at most every 100 ms a run) or end, a signal, or the moment a
// socket becomes free. Idle, with no run and no socket waiting to be free,
// nothing wakes it.
//
// SIGINT and SIGTERM (taken through a signalfd, so the calling thread must
// be the only one) stop new runs; running ones finish. A second one sends
// SIGTERM to the runs still going, names their sockets ("interrupted") and
// waits for them to end. Then the summary line.
//
// Returns the exit status: 0 when no run failed or was interrupted; 1
// otherwise, or when --all started no run (no device, or every one busy),
// or when the port list, the
// signals or the monitor could not be had (with a line on stderr).
int run_station(const StationOptions& options, const PortEnumerator& enumerator,
                const SocketLocks& locks, DeviceMonitor* monitor);

// The station as the program runs it: the system's port list and, for
// --watch, udev's monitor. Returns the exit status.
int station_main(const CommandLine& line);

}  // namespace fwu
