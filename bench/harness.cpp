/*
 * Reduces timing samples to medians, percentiles and spreads, and prints them as Markdown tables.
 * A Figure settles on one value from its pooled result or its rounds, and print_figures turns
 * figures into rows of text that print_table aligns. An empty sample set travels through as NaN or
 * "-" rather than as an error. The functions keep no state between calls.
 */
#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fwu::bench {

void fail(const std::string& what) {
    throw std::runtime_error(what);
}

double since(Clock::time_point start) {
    return Seconds(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's rounds keep their order. An even count averages the middle
// two: {4, 1, 3, 2} gives 2.5.
double median(std::vector<double> v) {
    if (v.empty()) {
        return NAN;
    }
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return NAN;
    }
    std::sort(v.begin(), v.end());
    // With 10 values, p = 95 gives ceil(9.5) = 10, the largest. Ranks count from 1, so the max
    // below keeps a rank of 0 from wrapping the index; p above 100 would read past the end.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(v.size())));
    return v[std::max<std::size_t>(rank, 1) - 1];
}

Spread spread_of(const std::vector<double>& v) {
    if (v.empty()) {
        return {};
    }
    const auto [low, high] = std::minmax_element(v.begin(), v.end());
    return {median(v), *low, *high};
}

std::string format(const char* fmt, double value) {
    // Longer results are cut to 95 characters. `fmt` must consume exactly one double.
    char text[96];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

std::string range_text(const std::vector<double>& v, const char* fmt) {
    if (v.empty()) {
        return "-";
    }
    const Spread s = spread_of(v);
    return format(fmt, s.low) + " - " + format(fmt, s.high);
}

void print_table(const std::vector<std::vector<std::string>>& cells) {
    // Needs at least the header row, and no later row may have more cells than it, since `width`
    // is sized from it.
    std::vector<std::size_t> width(cells.front().size(), 0);
    for (const auto& line : cells) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            width[i] = std::max(width[i], line[i].size());
        }
    }
    for (std::size_t n = 0; n < cells.size(); ++n) {
        std::string text = "|";
        for (std::size_t i = 0; i < cells[n].size(); ++i) {
            text.append(" ").append(cells[n][i]).append(width[i] - cells[n][i].size(), ' ');
            text.append(" |");
        }
        std::printf("%s\n", text.c_str());
        if (n == 0) {
            std::string rule("|");
            for (std::size_t w : width) {
                // The 2 covers the space on either side of a cell.
                rule.append(w + 2, '-').append("|");
            }
            std::printf("%s\n", rule.c_str());
        }
    }
    std::printf("\n");
}

double Figure::value() const {
    // A pooled value wins over both `worst` and the rounds.
    if (!std::isnan(pooled)) {
        return pooled;
    }
    if (rounds.empty()) {
        // NaN fails every <=, so a figure with a bound but no samples counts as not met.
        return NAN;
    }
    return worst ? *std::max_element(rounds.begin(), rounds.end()) : median(rounds);
}

void print_figures(const std::vector<Figure>& figures) {
    std::vector<std::vector<std::string>> cells{
        {"figure", "run's figure", "rounds (min - max)", "limit", "target", "met?"}};
    for (const Figure& f : figures) {
        const char* fmt = f.unit == "ratio" ? "%.4f" : f.unit == "%" ? "%.2f" : "%.1f";
        const std::string unit = f.unit == "ratio" ? "" : " " + f.unit;
        // Must test in the same order as Figure::value(), or the label would misstate how the
        // number was taken.
        const char* how = !std::isnan(f.pooled) ? " (all rounds' samples)"
                          : f.worst             ? " (worst round)"
                                                : " (median of rounds)";
        std::string value = format(fmt, f.value()) + unit;
        if (f.worst_beside && !f.rounds.empty()) {
            const double worst = *std::max_element(f.rounds.begin(), f.rounds.end());
            value += " (worst " + format(fmt, worst) + unit + ")";
        }
        // informative() comes first because met() is also true for figures without a bound.
        cells.push_back({f.name + how, value, range_text(f.rounds, fmt) + unit, f.limit, f.target,
                         f.informative() ? "(info)"
                         : f.met()       ? "yes"
                                         : "NO"});
    }
    print_table(cells);
}

bool take_option(const char* arg, const char* name, int& value) {
    // The "=" is part of the prefix, so an option whose name merely starts with `name` does not
    // match.
    const std::string prefix = std::string("--") + name + "=";
    if (std::strncmp(arg, prefix.c_str(), prefix.size()) != 0) {
        return false;
    }
    // atoi yields 0 for text that is not a number, which becomes 1 here, as does "=0".
    value = std::max(1, std::atoi(arg + prefix.size()));
    return true;
}

}  // namespace fwu::bench
