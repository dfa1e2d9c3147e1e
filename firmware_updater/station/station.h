#pragma once

#include <string>

#include "command_line.h"
#include "link/port_enumerator.h"
#include "link/socket_locks.h"
#include "station/device_monitor.h"

namespace fwu {

class EventJournal;
class LoadedBoard;
class ServiceNotifier;
class StationFeed;

struct StationOptions {
    // --watch: keep going and update each device as it is plugged in;
    // otherwise (--all) end once the devices attached at the start are done.
    bool watch = false;
    std::string log_dir;  // --log-dir, or empty
    std::string record;   // --record, passed on to every run, or empty
    bool verify = false;  // --verify, passed on to every run
    // --state: where the station keeps what it knows across its restarts
    // (station/station_state.h); empty: for its own life only.
    std::string state;
    // The program each run is: this one (ChildRunOptions::program).
    std::string program = "/proc/self/exe";
    // The service manager to tell how the station is doing
    // (station/service_notifier.h); null: none. Not owned.
    ServiceNotifier* notifier = nullptr;
    // The journal that takes the event lines in place of stdout
    // (station/event_lines.h); null: stdout. Not owned.
    EventJournal* journal = nullptr;
    // What shows the sockets as they change (the board), told from the
    // station's loop (station/station_feed.h); null: nobody. Not owned.
    StationFeed* feed = nullptr;
    // The board (--http, station/board_loader.h) whose address the station
    // binds: at its start and, while that fails (the port taken), again
    // every 5 s from its loop, and never once it listens. Null: none. Not
    // owned; its feed is `feed`.
    LoadedBoard* board = nullptr;
    // Why the board asked for cannot be had at all (its module refused or
    // not found): told at the start and kept in the status; never retried.
    std::string board_missing;
};

// The flashing station, on the calling thread: one run (ChildRun) per USB
// socket with a device of the ids, side by side, each announced and judged
// on stdout in the lines of station/event_lines.h (or as entries of the
// journal that options.journal names); nothing else reaches stdout. What a run did (the program its
// device ran, how it ended, its message) comes from the run's status reports
// (run/status_channel.h), never from its human text, which goes to its log unread.
//
// At the start it takes the devices `enumerator` lists now. A socket that
// another process holds in `locks` (a run started by hand, another station)
// is left to it ("busy") and counts as a socket whose run has ended. With
// --watch it then waits on `monitor` (never null with --watch; unused
// otherwise) and starts a run for each device plugged into a free socket
// (station/sockets.h has the rule); it sleeps in poll() alone, woken by a
// device, a run's report or end, a signal, or the moment a socket becomes
// free, or (only while its board's address is taken) the board's next bind.
// Idle, with no run, no socket waiting to be free and its board served or
// none asked for, nothing wakes it.
//
// A unit is known by its serial number: one this station has updated is
// never started again while the station runs, on any socket ("already
// updated" when it shows up other than on its return from the update's last
// restart). A run that ends because another unit took its device's place
// leaves the socket free at once, so that unit gets a run of its own. Units
// without a serial number have only the free-socket rule.
//
// Every run gets its record line (with --record): a run that ended without
// writing it (killed, crashed) gets it from the station, as failed, naming
// the signal.
//
// SIGINT and SIGTERM (taken through a signalfd, so the calling thread must
// be the only one) stop new runs ("not started" for a device plugged in
// meanwhile); running ones finish. A second one sends SIGTERM to the runs
// still going, names their sockets ("interrupted") and waits for them to
// end. Then the summary line.
//
// With a notifier the station says it is ready once the monitor listens
// (it does from before the call) and the devices attached at the start have
// been taken: their runs started, or left to the process that holds them.
// Its status line, sent whenever it changes (never on a timer), counts the
// runs going and the units updated, failed and interrupted so far:
// "running 2, updated 5, failed 1[, interrupted 1]", behind "stopping: "
// from the first stop signal on, which is also told as such; while the
// board is not served, "; no board: WHY" ends it.
//
// Its own lines on stderr (station/station_messages.h) carry their level for
// the journal: errors (the board missing, the state not kept, a fatal one
// below) at 3, warnings at 4.
//
// Returns the exit status: 0 when no run failed or was interrupted; 1
// otherwise, or when --all started no run (no device, or every one busy);
// 3 when the station itself could not run: the port list, the signals or
// the monitor could not be had, or poll() failed (with a line on stderr).
// The board is never a reason to stop: the units are the station's job.
int run_station(const StationOptions& options, const PortEnumerator& enumerator,
                const SocketLocks& locks, DeviceMonitor* monitor);

// The station as the program runs it: the system's port list and, for
// --watch, udev's monitor. Returns the exit status.
int station_main(const CommandLine& line);

}  // namespace fwu
