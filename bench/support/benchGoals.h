#pragma once

// The goals written in bench/README.md (compiled in from its table) and the one line a benchmark
// prints for each figure it judges: the figure, its anchor measured in the same run, their ratio,
// the goal and whether the figure meets it. No benchmark states a goal of its own.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "benchGoalTable.h"

namespace BenchGoals {

using Goal = BenchGoalTable::Goal;

inline const Goal& goal(const char* id) {
  for (const Goal& known : BenchGoalTable::kGoals) {
    if (std::strcmp(known.id, id) == 0) return known;
  }
  std::fprintf(stderr, "bench/README.md names no goal \"%s\"\n", id);
  std::abort();
}

inline bool compare(double left, const char* op, double right) {
  if (std::strcmp(op, "<=") == 0) return left <= right;
  if (std::strcmp(op, ">=") == 0) return left >= right;
  if (std::strcmp(op, "<") == 0) return left < right;
  return left > right;
}

// A figure with as many decimals as its size needs.
inline std::string number(double value) {
  char text[64];
  const double size = std::fabs(value);
  std::snprintf(text, sizeof text, size >= 1000 ? "%.0f" : size >= 100 ? "%.1f" : "%.2f", value);
  return text;
}

// Whether `figure` meets goal `id` against `anchor` (same unit, same run); prints the verdict.
// `where` names the case when a goal is judged for several (a step, a direction, a core count).
// A figure or anchor that could not be measured (pass NaN) meets nothing: "not measured".
inline bool judge(const char* id, double figure, double anchor, const std::string& where = {}) {
  const Goal& g = goal(id);
  const bool relative = std::strcmp(g.goalUnit, "x") == 0;
  const bool measured = std::isfinite(figure) && std::isfinite(anchor);
  const double judged = g.added ? figure - anchor : figure;
  const double bound = relative ? g.value * anchor : g.value;
  const bool met = measured && compare(judged, g.op, bound);
  char value[32];
  std::snprintf(value, sizeof value, "%g", g.value);
  const std::string goalText = std::string(g.op) + " " + (g.added ? "+" : "") + value +
                               (relative ? "x the anchor" : std::string(" ") + g.goalUnit);
  std::printf("goal %s%s%s%s, %s: %s %s; anchor, %s: %s %s; ratio %s; goal %s: %s\n", id,
              where.empty() ? "" : " [", where.c_str(), where.empty() ? "" : "]", g.figure,
              number(figure).c_str(), g.unit, g.anchor, number(anchor).c_str(), g.unit,
              anchor != 0 ? number(figure / anchor).c_str() : "-", goalText.c_str(),
              met        ? "met"
              : measured ? "NOT MET"
                         : "not measured");
  std::fflush(stdout);
  return met;
}

}  // namespace BenchGoals
