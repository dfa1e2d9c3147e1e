/*
 * Turns the station's events into the tiles, totals and gauges that readers copy. A call about a
 * socket takes mutex_, moves the socket with enter(), which keeps the counts by state in step, and
 * ends in changed() when there is something new to show; that raises the generation, sets the
 * gauges and wakes the waiters. stamp() and view() read under the same lock. Stalls and the units
 * of the last hour depend on the clock too, so they are worked out on reading and can change with
 * no new generation.
 */
#include "board/board_state.h"

#include <algorithm>
#include <cctype>
#include <type_traits>

namespace fwu {

namespace {

using namespace std::chrono_literals;

// A stage as the board shows it.
std::string stage_words(const std::optional<Stage>& stage) {
    if (!stage) {
        return "";
    }
    switch (*stage) {
        case Stage::search:
            return "";
        case Stage::firmware_updater:
            return "firmware updater";
        case Stage::main_code_fpga_core:
            return "main code and FPGA core";
        case Stage::switch_to_main_app:
            return "back to main application";
        // view() compares the stage with this very text to count a run as verifying: a change here
        // must be made there too.
        case Stage::verify:
            return "verifying";
    }
    return "";
}

// USB paths as a person counts: their numbers compared as numbers.
bool comes_before(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // isdigit() is undefined for a negative char, hence the cast.
        const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei])) {
                ++ei;
            }
            while (ej < b.size() && digit(b[ej])) {
                ++ej;
            }
            if (ei - i != ej - j) {
                return ei - i < ej - j;  // no leading zeros: the longer is larger
            }
            // Runs of equal length order as text just as they do as numbers.
            const int order = a.compare(i, ei - i, b, j, ej - j);
            if (order != 0) {
                return order < 0;
            }
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) {
            return a[i] < b[j];
        }
        ++i;
        ++j;
    }
    // One path has run out: the one with less left comes first, so "1-2" is before "1-2.1". Equal
    // paths give false, as std::sort requires.
    return a.size() - i < b.size() - j;
}

SocketState state_of(StationFeed::Held why) {
    switch (why) {
        case StationFeed::Held::busy:
            return SocketState::busy;
        case StationFeed::Held::already_updated:
            return SocketState::already_updated;
        case StationFeed::Held::not_free:
            return SocketState::not_free;
        case StationFeed::Held::not_started:
            return SocketState::not_started;
    }
    return SocketState::idle;
}

// A device on the socket that got no run: the states held() puts it in.
bool held_state(SocketState state) {
    // Must list the same states as state_of() gives for a Held: leaving() and freed() act on these
    // alone.
    return state == SocketState::not_free || state == SocketState::busy ||
           state == SocketState::already_updated || state == SocketState::not_started;
}

}  // namespace

const char* name(SocketState state) {
    switch (state) {
        case SocketState::idle:
            return "idle";
        case SocketState::updating:
            return "updating";
        case SocketState::updated:
            return "updated";
        case SocketState::failed:
            return "failed";
        case SocketState::not_free:
            return "not_free";
        case SocketState::busy:
            return "busy";
        case SocketState::already_updated:
            return "already_updated";
        case SocketState::not_started:
            return "not_started";
    }
    return "idle";
}

std::unique_ptr<BoardState> BoardState::make(const std::string& image_md5,
                                             const std::string& version, Error& error, Now now,
                                             UpdateSizes sizes) {
    // The metrics come first, being the one part that can fail; without them no board is made.
    auto metrics = BoardMetrics::make(image_md5, version, error);
    if (!metrics) {
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<BoardState>(
        new BoardState(std::move(metrics), image_md5, version, now, sizes));
}

BoardState::BoardState(std::unique_ptr<BoardMetrics> metrics, std::string md5, std::string version,
                       Now now, UpdateSizes sizes)
    : metrics_(std::move(metrics)),
      md5_(std::move(md5)),
      version_(std::move(version)),
      now_(now),
      sizes_(sizes) {
    std::lock_guard guard(mutex_);
    shift_.shift_started = now_();  // unless restored() tells an earlier start
    changed();
}

// Finds the socket's entry or makes one, under the caller's lock. A new entry starts idle and is
// counted so at once, which keeps the sum of by_state_ equal to the size of sockets_. References
// into a std::map stay valid as others are added.
BoardSocket& BoardState::socket(const std::string& usb_path) {
    auto [it, added] = sockets_.try_emplace(usb_path);
    if (added) {
        it->second.usb_path = usb_path;
        it->second.since = now_();
        ++by_state_[static_cast<std::size_t>(it->second.state)];
    }
    return it->second;
}

void BoardState::enter(BoardSocket& socket, SocketState state, bool anew) {
    // Entering the same state again keeps `since`, so a socket held as busy twice shows the time
    // of the first. With `anew` the two counts cancel out and only the time moves.
    if (socket.state != state || anew) {
        --by_state_[static_cast<std::size_t>(socket.state)];
        ++by_state_[static_cast<std::size_t>(state)];
        socket.state = state;
        socket.since = now_();
    }
    if (state != SocketState::updating) {
        socket.stage.clear();
        socket.sent = 0;
        socket.bytes = 0;
        socket.progress.reset();
    }
    // Cleared on every entry, even into the same state, so a caller that knows the time sets it
    // after enter().
    socket.free_at.reset();
    if (state != SocketState::updating && state != SocketState::updated &&
        state != SocketState::failed) {
        forget_run(socket);
    }
}

// Leaves message, failure and log_file alone: the last failed run's log can still be had once the
// tile has moved on.
void BoardState::forget_run(BoardSocket& socket) {
    socket.label = BoardSocket::Label::none;
    socket.again.reset();
    socket.record_error.clear();
    socket.returned_after.reset();
    socket.image_md5.clear();
}

// Called last, when the counts and totals are final, as the gauges are set from them here. The
// waiters woken check the generation under the same lock, so they go on only once the caller has
// released it.
void BoardState::changed() {
    ++generation_;
    metrics_->sockets(by_state_);
    metrics_->runs_in_progress(totals_.running);
    change_.notify_all();
}

void BoardState::seen(const std::string& usb_path, const std::string& serial) {
    std::lock_guard guard(mutex_);
    // Asked before socket(), which would add the entry and make every path look known.
    const bool known = sockets_.count(usb_path) != 0;
    BoardSocket& s = socket(usb_path);
    metrics_->unit_present(usb_path, true);
    // Only a new socket, or another serial number on one with no run going, is a change. The same
    // unit seen again wakes no reader, and an empty serial number never replaces a known one.
    if (!known || (!serial.empty() && s.state != SocketState::updating && s.serial != serial)) {
        if (!serial.empty() && s.state != SocketState::updating) {
            // Another unit is on the socket: the previous one's result goes from the tile, while
            // `failure` stays to be shown as the last one.
            if (known && s.serial != serial) {
                s.message.clear();
                enter(s, SocketState::idle);
            }
            s.serial = serial;
        }
        changed();
    }
}

void BoardState::run_started(const std::string& usb_path, const std::string& serial,
                             const Labels& labels) {
    std::lock_guard guard(mutex_);
    BoardSocket& s = socket(usb_path);
    metrics_->unit_present(usb_path, true);
    s.serial = serial;
    s.message.clear();
    enter(s, SocketState::updating, true);  // a new state, even from one of its own kind
    // The stall clock starts with the run: one that never reports is stalled stall_after (10 s)
    // from here.
    s.last_report = s.since;
    s.restarting_since.reset();
    s.progress = update_progress(RunStatus{}, sizes_);
    // enter() keeps these fields for an updating socket, so the previous run's are dropped here,
    // before this run's label is set.
    forget_run(s);
    s.again = labels.again;
    // A retry wins over again, but `again` is kept either way.
    s.label = labels.retry   ? BoardSocket::Label::retry
              : labels.again ? BoardSocket::Label::again
                             : BoardSocket::Label::none;
    ++totals_.running;
    changed();
}

void BoardState::run_status(const std::string& usb_path, const RunStatus& status) {
    std::lock_guard guard(mutex_);
    BoardSocket& s = socket(usb_path);
    // A report that comes when no run is going must not alter the result on the tile.
    if (s.state != SocketState::updating) {
        return;
    }
    // The tile as it was, to tell at the end whether this report changed anything a reader sees.
    const BoardSocket before = s;
    const auto now = now_();
    s.last_report = now;
    if (status.device_met && status.serial) {
        s.serial = *status.serial;
    }
    s.stage = stage_words(status.stage);
    s.sent = status.stage ? status.sent : 0;
    s.bytes = status.stage ? status.bytes : 0;
    UpdateProgress progress = update_progress(status, sizes_);
    // Keeps the bar from falling: after 40 percent, a report worked out as 35 still shows 40.
    if (before.progress) {
        progress.percent = std::max(progress.percent, before.progress->percent);
    }
    s.progress = progress;
    // The restart clock starts at the first "restarting" report, and anew when steps_done differs,
    // which is another restart. Repeated reports of one restart leave it running; otherwise
    // restart_stall_after would never be reached.
    if (progress.step != "restarting") {
        s.restarting_since.reset();
    } else if (!before.progress || before.progress->step != "restarting" ||
               before.progress->steps_done != progress.steps_done) {
        s.restarting_since = now;
    }
    const bool moved = !before.progress || before.progress->percent != progress.percent ||
                       before.progress->step != progress.step ||
                       before.progress->steps_done != progress.steps_done;
    // A report that ends a stall is a change of its own: the tile shows the
    // run going again.
    if (s.serial != before.serial || s.stage != before.stage || s.sent != before.sent ||
        s.bytes != before.bytes || moved || is_stalled(before, now) != is_stalled(s, now)) {
        // With reports at 0 s and 12 s, the old copy was stalled from 10 s and the new one is not
        // before 22 s, so the second counts as a change even if nothing else moved. A report that
        // changes nothing only renews last_report.
        changed();
    }
}

void BoardState::run_ended(const std::string& usb_path, const RunEnd& end) {
    std::lock_guard guard(mutex_);
    BoardSocket& s = socket(usb_path);
    if (!end.serial.empty()) {
        s.serial = end.serial;
    }
    // Held at zero, so an end with no counted start cannot make it negative.
    totals_.running = std::max(0, totals_.running - 1);
    s.record_error = end.record_error;
    if (end.returned_after) {
        s.returned_after = end.returned_after->count();
    }
    if (!end.record_error.empty()) {
        ++totals_.record_failures;
        metrics_->record_failed();
    }
    // The tally comes before the failures in a row are read from shift_, so that the gauge is set
    // from counts that include this run.
    tally_run_end(shift_, usb_path, end, now_());
    metrics_->failures_in_a_row(usb_path, failures_in_a_row(shift_, usb_path));
    shift_.updated_last_hour.clear();  // the board keeps its own, in updated_at_
    // The socket's latest failure, shown as its last once the tile shows
    // something else; an updated run ends it.
    if (end.how == Ended::updated) {
        s.failure.reset();
    } else if (end.how != Ended::busy) {
        // A busy end never gets here and leaves the earlier failure as it was. An interrupted run
        // has no log to offer, since log_file is set for a failed one only.
        s.failure =
            BoardFailure{end.serial.empty() ? s.serial : end.serial,
                         end.how == Ended::failed ? end.message : "interrupted: " + end.message,
                         now_(), end.how == Ended::failed && !end.log_path.empty()};
    }
    // The message is set beside enter(), which does not touch it. For busy, enter() also drops the
    // record error and return time stored above.
    switch (end.how) {
        case Ended::updated:
            s.message.clear();
            enter(s, SocketState::updated);
            break;
        case Ended::failed:
            s.message = end.message;
            s.log_file = end.log_path;
            enter(s, SocketState::failed);
            break;
        case Ended::interrupted:
            s.message = "interrupted: " + end.message;
            enter(s, SocketState::failed);
            break;
        case Ended::busy:
            s.message = end.message;
            enter(s, SocketState::busy);
            break;
    }
    // A run that met no device still shows its result on the tile, but counts as no unit.
    if (end.device_met && end.how != Ended::busy) {
        // Starts as interrupted; the branches below correct it. An interrupted unit thus reaches
        // the metrics but neither total.
        BoardMetrics::UnitEnd unit{BoardMetrics::Unit::interrupted, end.wall_time.count(),
                                   end.labels.again.has_value(), end.labels.retry, now_()};
        if (end.how == Ended::updated) {
            ++totals_.updated;
            updated_at_.push_back(now_());
            unit.unit = BoardMetrics::Unit::updated;
        } else if (end.how == Ended::failed) {
            ++totals_.failed;
            unit.unit = BoardMetrics::Unit::failed;
        }
        metrics_->unit_ended(usb_path, unit);
    }
    changed();
}

void BoardState::held(const std::string& usb_path, const std::string& serial, Held why,
                      const std::string& detail, std::optional<WallTime> free_at) {
    std::lock_guard guard(mutex_);
    BoardSocket& s = socket(usb_path);
    metrics_->unit_present(usb_path, true);
    if (!serial.empty()) {
        s.serial = serial;
    }
    s.message = detail;
    enter(s, state_of(why));
    // After enter(), which has just cleared it.
    s.free_at = free_at;
    changed();
}

void BoardState::leaving(const std::string& usb_path, WallTime free_at) {
    std::lock_guard guard(mutex_);
    // Looked up with find(), so that a socket never seen gets no tile from its leaving.
    const auto it = sockets_.find(usb_path);
    if (it == sockets_.end()) {
        return;
    }
    BoardSocket& s = it->second;
    if (held_state(s.state)) {  // not a run's tile, nor its result: no countdown of its own
        s.free_at = free_at;
        changed();
    }
}

void BoardState::freed(const std::string& usb_path) {
    std::lock_guard guard(mutex_);
    const auto it = sockets_.find(usb_path);
    if (it == sockets_.end()) {
        return;
    }
    // The unit is gone for the metrics even when its result stays on the tile.
    metrics_->unit_present(usb_path, false);
    BoardSocket& s = it->second;
    if (held_state(s.state)) {  // a result stays up until the socket's next event
        s.message.clear();
        enter(s, SocketState::idle);
        changed();
    }
}

int BoardState::last_hour() const {
    const auto hour_ago = now_() - 1h;
    // Relies on the oldest being in front. A unit updated exactly an hour ago is dropped: at
    // 11:00:00, one from 10:00:00 no longer counts.
    while (!updated_at_.empty() && updated_at_.front() <= hour_ago) {
        updated_at_.pop_front();
    }
    return static_cast<int>(updated_at_.size());
}

int BoardState::stalled() const {
    const auto now = now_();
    int count = 0;
    for (const auto& [path, s] : sockets_) {
        // The state is tested first because last_report stays behind after a run, and a finished
        // one would soon look stalled.
        count += s.state == SocketState::updating && is_stalled(s, now) ? 1 : 0;
    }
    return count;
}

std::optional<BoardState::SystemClock::time_point> BoardState::next_stall() const {
    const auto now = now_();
    std::optional<SystemClock::time_point> next;
    for (const auto& [path, s] : sockets_) {
        // Runs already stalled are left out: their moment is past and would end every wait at
        // once. With last reports at :00 and :04 and the time :05, the answer is :10.
        if (s.state == SocketState::updating && !is_stalled(s, now) &&
            (!next || stalls_at(s) < *next)) {
            next = stalls_at(s);
        }
    }
    return next;
}

BoardState::Stamp BoardState::stamp() const {
    std::lock_guard guard(mutex_);
    return {generation_, last_hour(), stalled()};
}

BoardView BoardState::view() const {
    std::lock_guard guard(mutex_);
    BoardView view;
    // Read once, so that the stalls and the shift's figures are judged at the same moment.
    view.taken = now_();
    view.totals = totals_;
    view.totals.last_hour = last_hour();
    view.shift = shift_figures(shift_, view.totals.last_hour, view.taken);
    view.warnings.assign(warnings_.begin(), warnings_.end());
    view.image_md5 = md5_;
    view.version = version_;
    view.generation = generation_;
    view.sockets.reserve(sockets_.size());
    for (const auto& [path, socket] : sockets_) {
        // Copied first, then altered: what follows changes the view's socket and never the board's
        // own.
        view.sockets.push_back(socket);
        BoardSocket& s = view.sockets.back();
        s.stalled = s.state == SocketState::updating && is_stalled(s, view.taken);
        if (s.state == SocketState::failed) {
            s.failure.reset();  // the tile shows it itself
        }
        s.failures_in_a_row = failures_in_a_row(shift_, path);
        BoardNow& n = view.now;
        // A stalled run is counted before its stage is looked at, so one that stalls while
        // verifying is not counted twice.
        switch (s.state) {
            case SocketState::updating:
                (s.stalled ? n.stalled : s.stage == "verifying" ? n.verifying : n.updating) += 1;
                break;
            case SocketState::updated:
                ++n.updated;
                break;
            case SocketState::failed:
                ++n.failed;
                break;
            case SocketState::idle:
                ++n.idle;
                break;
            case SocketState::not_free:
            case SocketState::busy:
            case SocketState::already_updated:
            case SocketState::not_started:
                ++n.waiting;
                break;
        }
    }
    // The map orders its keys as text, with "1-10" before "1-2".
    std::sort(view.sockets.begin(), view.sockets.end(),
              [](const BoardSocket& a, const BoardSocket& b) {
                  return comes_before(a.usb_path, b.usb_path);
              });
    return view;
}

std::string BoardState::metrics_text() const {
    // The metrics are updated under this lock too, so the text never shows half of an event.
    std::lock_guard guard(mutex_);
    return metrics_->text();
}

std::optional<std::string> BoardState::log_of(const std::string& usb_path) const {
    std::lock_guard guard(mutex_);
    const auto it = sockets_.find(usb_path);
    if (it == sockets_.end() || it->second.log_file.empty()) {
        return std::nullopt;
    }
    return it->second.log_file;
}

std::uint64_t BoardState::wait_change(std::uint64_t seen,
                                      std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    // The steady clock's deadline for the board's own (the caller's) clock.
    if (const auto stall = next_stall()) {
        // Rounded up, so that the wait does not end just before the run counts as stalled: 2000.4
        // ms becomes 2001.
        const auto in = std::chrono::ceil<std::chrono::milliseconds>(*stall - now_());
        deadline = std::min(deadline, std::chrono::steady_clock::now() + in);
    }
    // A wait ended by a stall or the deadline returns the generation unchanged, so a stall shows
    // in stamp(), not here. A run that starts meanwhile raises the generation, and the next call
    // works out its stall.
    change_.wait_until(lock, deadline, [&] { return closed_ || generation_ != seen; });
    return generation_;
}

bool BoardState::wait_closed(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    // Returns what the condition says at the end, so false means that the deadline came first.
    return closing_.wait_until(lock, deadline, [&] { return closed_; });
}

void BoardState::close() {
    std::lock_guard guard(mutex_);
    // Set under the lock, so a waiter about to sleep cannot miss it. It is never reset, so later
    // waits return at once.
    closed_ = true;
    change_.notify_all();
    closing_.notify_all();
}

bool BoardState::closed() const {
    std::lock_guard guard(mutex_);
    return closed_;
}

void BoardState::restored(const Totals& totals) {
    std::lock_guard guard(mutex_);
    // Added to what this process has counted, whereas shift_ below is replaced whole.
    totals_.updated += totals.updated;
    totals_.failed += totals.failed;
    totals_.record_failures += totals.record_failures;
    const StationFeed::Totals before = shift_;
    shift_ = totals;
    // A start left at the zero time was not told: the one set at construction stays.
    if (shift_.shift_started == WallTime{}) {
        shift_.shift_started = before.shift_started;
    }
    shift_.updated_last_hour.clear();  // kept in updated_at_
    for (const auto& [path, count] : shift_.failures_in_a_row) {
        metrics_->failures_in_a_row(path, count);
    }
    std::vector<SystemClock::time_point> at(totals.updated_last_hour);
    at.insert(at.end(), updated_at_.begin(), updated_at_.end());
    // last_hour() prunes from the front, so the restored times and this process's own are merged
    // in order. Those over an hour old go at its next call.
    std::sort(at.begin(), at.end());
    updated_at_.assign(at.begin(), at.end());
    changed();
}

void BoardState::remembered(const std::string& usb_path, const Remembered& unit) {
    std::lock_guard guard(mutex_);
    BoardSocket& s = socket(usb_path);
    metrics_->unit_present(usb_path, true);
    s.serial = unit.serial;
    s.message.clear();
    enter(s, SocketState::updated, true);
    // The order matters: enter() keeps a run's fields for an updated socket, so they are dropped
    // here, and the remembered image, which this clears too, is set afterwards. Likewise `since`
    // replaces the present time that enter() put there. No total is raised for a remembered unit.
    forget_run(s);
    s.since = unit.updated_at;
    s.image_md5 = unit.image_md5;
    changed();
}

void BoardState::not_unique(const std::string& serial, const std::vector<std::string>& usb_paths) {
    std::lock_guard guard(mutex_);
    const auto same = std::find_if(warnings_.begin(), warnings_.end(),
                                   [&](const BoardWarning& w) { return w.serial == serial; });
    if (same != warnings_.end()) {
        // A serial number reported again replaces its old warning and moves to the end as the
        // newest, so each has one warning at most and the cap drops the one longest unreported.
        warnings_.erase(same);
    }
    warnings_.push_back({serial, usb_paths});
    while (warnings_.size() > board_warnings_kept) {
        warnings_.pop_front();
    }
    changed();
}

}  // namespace fwu
