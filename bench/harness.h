#pragma once

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace fwu::bench {

// What every benchmark here shares: rounds and their medians, the spread of
// a figure over its rounds, and the tables they print. fwu_bench's rooms and
// usb_guest_bench both build on it.

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// The benchmark cannot go on: throws std::runtime_error, which the
// program's main() reports before it ends with status 1.
[[noreturn]] void fail(const std::string& what);

// Seconds from `start` to now.
double since(Clock::time_point start);

double median(std::vector<double> v);
// Nearest rank; p in (0, 100].
double percentile(std::vector<double> v, double p);

// A set of values (rounds, runs) by its median, lowest and highest; NaN
// throughout for none.
struct Spread {
    double median = NAN, low = NAN, high = NAN;
};
Spread spread_of(const std::vector<double>& v);

// `value` through printf's `fmt`.
std::string format(const char* fmt, double value);
// "lowest - highest" of `v`, each through `fmt`; "-" for none.
std::string range_text(const std::vector<double>& v, const char* fmt);

// A Markdown table on standard output, the first row its header, each
// column as wide as its widest cell, and an empty line after it.
void print_table(const std::vector<std::vector<std::string>>& cells);

// One timed figure over the rounds: its value in each round and what it is
// set against.
struct Figure {
    std::string name;
    std::string unit;    // of the values: "ratio", "%", "ms", "us", "MiB"
    std::string target;  // as printed
    std::string limit;   // what the value is set against, as printed
    bool worst = false;  // the run's figure is its worst round, not the median
    // The median's figure with its worst round printed beside it: for
    // figures that a single stall of the machine moves in one round.
    bool worst_beside = false;
    double bound = NAN;  // the target as a number; NaN: for information only
    std::vector<double> rounds;
    double pooled = NAN;  // when set, the run's figure, taken over all rounds' samples

    double value() const;
    bool informative() const { return std::isnan(bound); }
    bool met() const { return informative() || value() <= bound; }
};

// The figures as one table: the run's figure and how it was taken, the
// rounds' spread, limit, target, and whether it was met.
void print_figures(const std::vector<Figure>& figures);

// "--<name>=N" in `arg`: N (at least 1) into `value`.
bool take_option(const char* arg, const char* name, int& value);

}  // namespace fwu::bench
