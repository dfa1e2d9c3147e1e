#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fwu {

// The station's lines on stdout: one per event, fields separated by tabs so
// that `awk -F'\t'` and `cut` take them apart, every line with the same
// first four fields:
//
//   TIME  USBPATH  SERIAL  EVENT  [DETAIL...]
//
// TIME is local time "YYYY-MM-DD HH:MM:SS"; USBPATH and SERIAL are "-" where
// the event belongs to no socket or the device has no serial number. The
// events and their details:
//
//   started       "main application" | "updater"   the program the device ran
//   updated       "<seconds> s"                    the run's wall time, e.g. "41.3 s"
//   failed        MESSAGE  LOGFILE                 the run's message; "-" without a log
//   not free yet  "free 3 s after the socket is left empty"
//   already updated "not started again"            a unit this station has updated
//   not started   "stopping"                       plugged in after the first stop signal
//   busy          "being updated by process <pid>"   another run holds the socket
//                 ("by another process" where the system does not name it)
//   interrupted   "left in the middle of its update"
//   stopping      "<n> running"                    the first SIGINT/SIGTERM
//   none attached "0483:5740"                      --all found no device
//   summary       "updated N, failed M[, interrupted K]"  FAILED-SOCKETS ("-" when none)
//   lines dropped "<n>"                            lines the output did not take
//                                                  (station/output_queue.h)
//
// Text from outside (a serial number, a run's message) is shown through
// printable(), so no field holds a tab or a line end.
struct EventLine {
    std::string usb_path;  // empty: "-"
    std::string serial;    // empty: "-"
    std::string event;
    std::vector<std::string> details;
    // For the journal (FWU_RESULT, below) and nowhere else: the run's result
    // as its record names it (RunResult's names: "stage_missing", say), for
    // a failed run that told it. Empty: the event's own name.
    std::string result = {};
    // For the journal alone as well: the run's labels ("retry", "again",
    // "retry again"; empty for none) and the MD5 of the image it writes, for
    // the events of a run (started, updated, failed, interrupted).
    std::string labels = {};
    std::string image_md5 = {};
};

// `line` at local time `when`, with its line end.
std::string format_event(const EventLine& line, std::chrono::system_clock::time_point when);

// Where the event lines go in place of stdout when stdout is the journal:
// one entry a line, its fields as "NAME=value", searchable by field
// (`journalctl FWU_EVENT=failed`) and whole with `journalctl -o json`:
//
//   MESSAGE            the line as format_event makes it without its time
//                      (the journal stamps every entry) and its line end
//   MESSAGE_ID         the event's (station/event_ids.h), which the message
//                      catalog explains to `journalctl -x`
//   PRIORITY           4 (warning) for failed, interrupted, not recorded,
//                      not unique and lines dropped; else 6 (info)
//   SYSLOG_IDENTIFIER  firmware_updater, as for the program's other output
//   FWU_EVENT          the event, e.g. "not free yet"
//   FWU_USB_PATH       the socket's USB path; absent for no socket
//   FWU_SERIAL         the device's serial number (through printable());
//                      absent for none
//   FWU_RESULT         for updated, failed, interrupted and busy only: the
//                      run's result as its record names it
//                      (EventLine::result), else the event's name
//   FWU_MESSAGE        for failed: the run's message; for not recorded: why
//   FWU_LOG            for failed: the run's log file; absent without one
//   FWU_WALL_TIME      for updated: the run's wall time in seconds, "41.3"
//   FWU_LABELS         the run's labels (EventLine::labels); absent for none
//   FWU_IMAGE_MD5      the image the run writes (EventLine::image_md5);
//                      absent where not given
class EventJournal {
  public:
    virtual ~EventJournal() = default;
    // Sends one entry. False when the journal did not take it.
    virtual bool send(const std::vector<std::string>& fields) = 0;
};

// The entry of `line`, in the order above.
std::vector<std::string> journal_fields(const EventLine& line);

// Whether `fd` is the stream that `journal_stream` names: systemd sets
// JOURNAL_STREAM to "<device>:<inode>" of the journal stream it connects
// standard output or error to, and a descriptor of the same device and
// inode is that stream (and not a file or pipe put in its place since).
// False for a null or malformed value.
bool stream_is_journal(const char* journal_stream, int fd);

// The system journal (its native protocol) when stdout is the journal's
// stream (stream_is_journal of JOURNAL_STREAM and stdout); null otherwise.
// Its send() is false when the journal refuses an entry; one whose socket
// is gone altogether drops it unseen (libsystemd's way), a case that ends
// the stdout stream as well.
std::unique_ptr<EventJournal> journal_of_stdout();

// With `journal`: the line as its entry (journal_fields), or on stdout as
// below when the journal refuses it. Without: format_event(line, now) on
// stdout in one write. A lost line (a closed stdout) is not an error: the
// station goes on with its runs. The caller's thread only; `journal` is
// not kept.
void print_event(const EventLine& line, EventJournal* journal = nullptr);

// "YYYYMMDD-HHMMSS" of local time `when`, for file names.
std::string file_stamp(std::chrono::system_clock::time_point when);

}  // namespace fwu
