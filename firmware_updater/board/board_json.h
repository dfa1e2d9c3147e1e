#pragma once

#include <chrono>
#include <string>

#include "board/board_state.h"

namespace fwu {

// The board as JSON, the same for GET /api/sockets and each Server-Sent
// Event on /events:
//
//   {"sockets":[{"usb_path":"1-1","serial":"SN" or "","state":"updating",
//                "stage":"main code and FPGA core" or "","sent":123,"bytes":456,
//                "percent":27,"message":"" ,"since":"2026-12-16T08:00:00Z",
//                "seconds":12,"log":"/logs/1-1" or null,
//                "label":"again"|"retry"|null,
//                "again":{"at":"2026-12-15T10:04:46Z","usb_path":"1-2"} or null,
//                "record_error":"why" or null,"returned_after":1.8 or null,
//                "image_md5":"hex" or null,
//                "stalled":false,"quiet":2.5 or null,
//                "progress":{"percent":41,"step":"main code and FPGA core",
//                            "steps_done":2,"steps":4} or null,
//                "last_failure":{"serial":"SN","message":"why",
//                                "at":"2026-12-16T07:58:00Z","log":"/logs/1-1" or null}
//                               or null,
//                "failures_in_a_row":0,"attention":false,"free_in":2.4 or null}],
//    "totals":{"updated":N,"failed":N,"last_hour":N,"running":N,
//              "record_failures":N},
//    "now":{"updating":N,"stalled":N,"verifying":N,"updated":N,"failed":N,
//           "waiting":N,"idle":N},
//    "shift":{"started_at":"2026-12-16T06:00:00Z","seconds":N,"units":N,
//             "updated":N,"failed":N,"first_pass":N,"first_pass_yield":0.97 or null,
//             "per_hour_last_hour":N,"per_hour_since_start":41.5,
//             "mean_cycle_seconds":38.2 or null,"again":N,"retry":N},
//    "warnings":[{"serial":"SN","usb_paths":["1-1","1-2"]}],
//    "image":{"md5":"hex","version":"0.6.0"}}
//
// `percent` is of the bytes sent in the current stage (0-100, rounded
// down); `since` is UTC; `seconds` the time in the state when the view was
// taken; `log` is set when the socket's last failed run has a log file.
// `label` says why the socket's run (going, or the last one while its
// result is up) is not its unit's plain first; `again` when and where the
// serial number was updated before. `record_error`: the updated unit's
// record line was not written, why. `returned_after`: the seconds its unit
// took to come back into its main application. `image_md5`: the image a
// unit updated before the station's restart got. `warnings`: serial numbers
// found on several units, the last 16.
// `stalled`: a run with no report for stall_after, or restarting its
// device for restart_stall_after (board_state.h);
// `quiet`: the seconds since its run's last report, while updating;
// `progress`: over the run's whole update (board/update_progress.h), while
// updating; `last_failure`: the socket's last failed run once a newcomer
// took the socket, until a run there ends (updated; or failed, when the
// tile shows that failure itself); `failures_in_a_row` and `attention`
// (from attention_after on) as station/shift_tally.h counts them;
// `free_in`: the seconds until a held socket is free, once known (its
// device has left it). `now`: the sockets by what their tiles show, each in
// one count (BoardNow); `shift`: the shift's counts, pace and yield
// (ShiftFigures, station/shift_tally.h).
// Text that is not UTF-8 (a device's serial number) has its bad bytes
// replaced. Pure: any thread.
std::string board_json(const BoardView& view);

// `when` as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_stamp(std::chrono::system_clock::time_point when);

}  // namespace fwu
