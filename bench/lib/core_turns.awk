# How a proxy and the back end take turns on the core they share.
#
# Reads the text of `perf script` over scheduler switch events of that core
# and prints, for the proxy, its stretches on the core (switched in to
# switched out) by length, how they ended (R: taken off while runnable,
# i.e. preempted; S: went to sleep), and how often the back end went to
# sleep. Short stretches are the proxy waking the back end and being
# preempted at once; long ones end at a scheduler tick or when the proxy
# runs out of work.
#
#   perf record -e sched:sched_switch -C 1 -o turns.data -- sleep 0.5
#   perf script -i turns.data | awk -v P=proxy -f bench/lib/core_turns.awk
#
# P is the proxy's command name (as in /proc/<pid>/comm), B the back end's
# (default nginx).
BEGIN {
  if (B == "") B = "nginx"
}
/sched_switch/ {
  t = ""
  for (i = 1; i <= NF; i++) {
    if ($i ~ /^[0-9]+\.[0-9]+:$/) { t = substr($i, 1, length($i) - 1) * 1000 }
    if ($i ~ /^prev_comm=/) pc = substr($i, 11)
    if ($i ~ /^prev_state=/) ps = substr($i, 12)
    if ($i ~ /^next_comm=/) nc = substr($i, 11)
  }
  if (t == "") next
  if (first == "") first = t
  last = t
  if (pc == P && start != "") {
    len = t - start
    c = len < 0.05 ? "1 under 50 us" : len < 1 ? "2 50 us to 1 ms" : "3 1 ms and over"
    n[c]++
    ms[c] += len
    ended[c, ps]++
  }
  if (pc == B && ps ~ /^S/) backSleeps++
  start = (nc == P) ? t : ""
}
END {
  printf "window %.1f ms; back end went to sleep %d times\n", last - first, backSleeps
  printf "%-18s %8s %10s %9s %6s %6s\n", "stretch of " P, "count", "total ms", "mean ms", "R", "S"
  for (k = 1; k <= 3; k++) {
    for (c in n) {
      if (substr(c, 1, 1) != k "") continue
      printf "%-18s %8d %10.1f %9.3f %6d %6d\n", substr(c, 3), n[c], ms[c], ms[c] / n[c], ended[c, "R"] + ended[c, "R+"], ended[c, "S"]
    }
  }
}
