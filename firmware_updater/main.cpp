#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "command_line.h"
#include "console.h"
#include "image/embedded.h"
#include "image/md5.h"
#include "link/udev_port_enumerator.h"
#include "questions.h"
#include "run/driver.h"
#include "run/run_labels.h"
#include "run/run_record.h"
#include "run/signal_watch.h"
#include "run/status_channel.h"
#include "station/station.h"

namespace {

// How long a stop signal's path lets a wait for the record's lock go on:
// the run's own wait under way, then the line of the interrupted run.
constexpr std::chrono::milliseconds record_wait_when_stopped{500};

// Writes the run's line into the record.
fwu::Error record(fwu::RecordFile& file, const fwu::RunFacts& facts) {
    const std::string line =
        fwu::record_line(facts, std::time(nullptr), fwu::to_hex(fwu::md5(fwu::embedded_image())));
    return file.append(line);
}

}  // namespace

int main(int argc, char* argv[]) {
    fwu::make_console_unbuffered();
    // A reader that goes away (a closed pipe) costs the run its messages,
    // never the update: writes to it fail and are dropped.
    ::signal(SIGPIPE, SIG_IGN);
    // A station's run reports to it on a descriptor of its own; nothing
    // this process starts inherits it.
    std::unique_ptr<fwu::StatusWriter> status_writer = fwu::StatusWriter::from_environment();
    // And why the run is not its unit's plain first, for its record.
    const fwu::RunLabels labels = fwu::labels_from_environment();
    const fwu::CommandLine line = fwu::read_arguments(argc, argv);
    if (line.status) {
        return *line.status;
    }
    if (const auto status =
            fwu::answer_question(line, fwu::UdevPortEnumerator(), fwu::SocketLocks())) {
        return *status;
    }
    std::unique_ptr<fwu::RecordFile> record_file;
    if (!line.record_path.empty()) {
        auto opened = fwu::RecordFile::open(line.record_path);
        if (opened.error) {
            std::fprintf(stderr, "firmware_updater: cannot open the record: %s\n",
                         opened.error.text().c_str());
            return 2;
        }
        record_file = std::move(opened.file);
    }
    if (line.all || line.watch) {
        // Each of its runs opens the record for itself.
        record_file.reset();
        status_writer.reset();
        return fwu::station_main(line);
    }
    // Timed waits end when they are due, not up to the kernel's default
    // slack of 50 us later: each drain ends with two of them (the watchdog's
    // nap to the deadline, the pause before the reopen), and every one of
    // them is time the device waits. Set before any thread starts, which
    // inherit it. A failure only leaves the default.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    fwu::RunReport report;
    report.update([&](fwu::RunFacts& facts) { facts.labels = labels; });
    if (status_writer) {
        report.observe(
            [writer = status_writer.get()](const fwu::RunFacts& facts) { writer->follow(facts); });
    }
    // The run's last word, said once, from whichever thread ends the run:
    // its record line, then its end to the station. False when the record
    // could not be written (after one line on stderr).
    std::mutex ending;
    bool ended = false;
    const auto finish = [&](const fwu::RunFacts& facts) {
        std::lock_guard guard(ending);
        if (ended) {
            return true;
        }
        ended = true;
        fwu::Error failed;
        if (record_file) {
            failed = record(*record_file, facts);
            if (failed) {
                std::fprintf(stderr, "firmware_updater: cannot write the record: %s\n",
                             failed.text().c_str());
            }
        }
        if (status_writer) {
            status_writer->end(facts, record_file && !failed, failed ? failed.text() : "");
        }
        return !failed;
    };
    std::unique_ptr<fwu::SignalWatch> watch;
    if (record_file || status_writer) {
        // SIGINT and SIGTERM still end the run at once, but after its word.
        watch = std::make_unique<fwu::SignalWatch>([&](int) {
            // The run's end may be waiting for the record's lock, with
            // `ending` held: that wait ends soon, and so does this one's.
            if (record_file) {
                record_file->cut_waits(std::chrono::steady_clock::now() + record_wait_when_stopped);
            }
            fwu::RunFacts facts = report.snapshot();
            if (!facts.result) {  // else the run had ended, and its word says how
                facts.result = fwu::RunResult::interrupted;
                facts.message = "interrupted";
            }
            (void)finish(facts);
        });
    }
    // The socket stays reserved until the run's record line is written.
    fwu::Reservation reservation;
    int status =
        fwu::run_updater(fwu::system_platform(), line.usb_path, report, line.verify, &reservation);
    if (!finish(report.snapshot())) {
        status = 1;  // a unit without its record is not a finished unit
    }
    return status;
}
