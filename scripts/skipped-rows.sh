# Sourced by scripts/test.sh. A skipped row is a test that did not run, though ctest counts its
# executable as passed: after ctest's summary, say how many rows each test skipped and why.

# report_skipped_rows BUILD_DIR: prints the skipped rows of the last ctest run in BUILD_DIR, per
# test, with their reasons counted (a row repeated by --repeat counts once). Run as root, a test
# labelled "root" (rows that need root) must skip nothing: returns 1 when one did.
report_skipped_rows() {
  local build_dir="$1"
  [ -f "$build_dir/Testing/Temporary/LastTest.log" ] || return 0
  # Read before asking ctest for the labels, which writes that log anew.
  local log
  log=$(cat "$build_dir/Testing/Temporary/LastTest.log")
  # Root of the machine, not of an ordinary user's namespace (which maps only that user).
  local as_root=0 root_tests=""
  if awk '$1 == 0 && $2 == 0 && $3 == 4294967295 { found = 1 } END { exit !found }' \
       /proc/self/uid_map; then
    as_root=1
    root_tests=$(ctest --test-dir "$build_dir" -N -L '^root$' |
                 sed -n 's/^ *Test *#[0-9]*: *//p' | tr '\n' ' ')
  fi
  awk -v asRoot="$as_root" -v rootTests=" $root_tests" '
    # "N/M Test: name" starts the output of a test.
    /^[0-9]+\/[0-9]+ Test: / { test = $3; next }
    # Qt Test and Qt Quick Test: "SKIP   : Class::function(row) reason".
    /^SKIP   : / {
      text = substr($0, 10)
      open = index(text, "(")
      depth = 0
      end = length(text)
      for (i = open; open > 0 && i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c == "(") depth++
        else if (c == ")" && --depth == 0) { end = i; break }
      }
      row = substr(text, 1, end)
      reason = substr(text, end + 2)
      if (reason == "") reason = "(no reason given)"
      if (seen[test SUBSEP row]++) next
      if (!(test in rows)) order[++tests] = test
      rows[test]++
      total++
      if (!((test, reason) in count)) reasons[test] = reasons[test] SUBSEP reason
      count[test, reason]++
    }
    END {
      if (total == 0) { print "Skipped rows: none"; exit 0 }
      line = ""
      for (t = 1; t <= tests; t++) line = line (t > 1 ? ", " : "") order[t] " " rows[order[t]]
      printf "Skipped rows: %d (%s)\n", total, line
      fatal = 0
      for (t = 1; t <= tests; t++) {
        name = order[t]
        n = split(substr(reasons[name], 2), list, SUBSEP)
        for (r = 1; r <= n; r++) printf "  %s: %d x %s\n", name, count[name, list[r]], list[r]
        if (asRoot && index(rootTests, " " name " ")) {
          printf "test.sh: run as root, every row of %s (labelled root) must run; %d skipped\n",
                 name, rows[name]
          fatal = 1
        }
      }
      exit fatal
    }' <<<"$log"
}
