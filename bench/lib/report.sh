# Turns the per-run lines of the load benchmark into markdown tables. Input
# lines (tab-separated): scenario round target rps p50_us p99_us errors
# cpu10k backend_cpu10k hwm_kb backend_conns1k; "-" marks a value that does
# not apply.
# SCENARIO_NAMES and TARGETS give the order of the rows.

_report_awk() { # mode file
  awk -F'\t' -v mode="$1" -v scen="$SCENARIO_NAMES" -v targ="$TARGETS" '
    function median(list,   n, a, i, j, v) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) {  # insertion sort: a handful of rounds
        v = a[i] + 0
        for (j = i - 1; j >= 1 && a[j] + 0 > v; j--) a[j + 1] = a[j]
        a[j + 1] = v
      }
      if (n == 0) return "-"
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function add(key, v) { if (v != "-") vals[key] = vals[key] " " v }
    function fmt(f, v) { return v == "-" ? "-" : sprintf(f, v) }
    function ratio(s, c, peer,   r, list) {
      list = ""
      for (r in rounds)
        if ((s, r, "ours", c) in cell && (s, r, peer, c) in cell && cell[s, r, peer, c] > 0)
          list = list " " cell[s, r, "ours", c] / cell[s, r, peer, c]
      return median(list)
    }
    {
      rounds[$2] = 1; seen[$1, $3] = 1
      for (c = 4; c <= 11; c++) { add($1 SUBSEP $3 SUBSEP c, $c); if ($c != "-") cell[$1, $2, $3, c] = $c }
      errs[$1, $3] += $7
      if ($10 != "-" && $10 + 0 > hwm[$1, $3]) hwm[$1, $3] = $10 + 0
    }
    END {
      ns = split(scen, S, " "); nt = split(targ, T, " ")
      if (mode == "absolute") {
        print "| scenario | target | req/s | p50 ms | p99 ms | errors | proxy CPU s/10k req | back-end CPU s/10k req | proxy peak RSS MiB | back-end conns/1k req |"
        print "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
        for (i = 1; i <= ns; i++) for (k = 1; k <= nt; k++) {
          s = S[i]; t = T[k]
          if (!((s, t) in seen)) continue
          p50 = median(vals[s SUBSEP t SUBSEP 5]); p99 = median(vals[s SUBSEP t SUBSEP 6])
          printf "| %s | %s | %s | %s | %s | %d | %s | %s | %s | %s |\n", s, t,
            fmt("%.0f", median(vals[s SUBSEP t SUBSEP 4])),
            p50 == "-" ? "-" : sprintf("%.3f", p50 / 1000), p99 == "-" ? "-" : sprintf("%.3f", p99 / 1000),
            errs[s, t], fmt("%.3f", median(vals[s SUBSEP t SUBSEP 8])),
            fmt("%.3f", median(vals[s SUBSEP t SUBSEP 9])),
            (s, t) in hwm ? sprintf("%.1f", hwm[s, t] / 1024) : "-",
            fmt("%.2f", median(vals[s SUBSEP t SUBSEP 11]))
        }
      } else {
        print "| scenario | req/s ÷HAProxy | req/s ÷nginx | req/s ÷direct | p50 ÷HAProxy | p50 ÷nginx | p99 ÷HAProxy | p99 ÷nginx | CPU/req ÷HAProxy | CPU/req ÷nginx |"
        print "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
        for (i = 1; i <= ns; i++) {
          s = S[i]
          if (!((s, "ours") in seen)) continue
          row = "| " s " |"
          row = row " " fmt("%.2f", ratio(s, 4, "haproxy")) " | " fmt("%.2f", ratio(s, 4, "nginx")) " | " fmt("%.2f", ratio(s, 4, "direct")) " |"
          for (c = 5; c <= 8; c++) {
            if (c == 7) continue
            row = row " " fmt("%.2f", ratio(s, c, "haproxy")) " | " fmt("%.2f", ratio(s, c, "nginx")) " |"
          }
          print row
        }
      }
    }' "$2"
}

# Absolute figures: medians over the rounds, errors summed, peak RSS the max.
report_absolute() { _report_awk absolute "$1"; }

# Ours ÷ peer: for each round ours divided by the peer, then the median.
report_ratios() { _report_awk ratios "$1"; }

# One target ÷ another (median of per-round ratios): req/s, p99, CPU per request.
report_pair() { # file a b
  awk -F'\t' -v scen="$SCENARIO_NAMES" -v a="$2" -v b="$3" '
    function median(list,   n, x, i, j, v) {
      n = split(list, x, " ")
      for (i = 2; i <= n; i++) {
        v = x[i] + 0
        for (j = i - 1; j >= 1 && x[j] + 0 > v; j--) x[j + 1] = x[j]
        x[j + 1] = v
      }
      if (n == 0) return "-"
      return n % 2 ? x[(n + 1) / 2] : (x[n / 2] + x[n / 2 + 1]) / 2
    }
    function fmt(v) { return v == "-" ? "-" : sprintf("%.2f", v) }
    { for (c = 4; c <= 8; c++) if ($c != "-") cell[$1, $2, $3, c] = $c; rounds[$2] = 1 }
    END {
      printf "| scenario | req/s %s ÷ %s | p99 ÷ | CPU/req ÷ |\n|---|---:|---:|---:|\n", a, b
      ns = split(scen, S, " ")
      for (i = 1; i <= ns; i++) {
        s = S[i]; row = "| " s " |"
        split("4 6 8", cols, " ")
        for (k = 1; k <= 3; k++) {
          c = cols[k]; list = ""
          for (r in rounds)
            if ((s, r, a, c) in cell && (s, r, b, c) in cell && cell[s, r, b, c] > 0)
              list = list " " cell[s, r, a, c] / cell[s, r, b, c]
          row = row " " fmt(median(list)) " |"
        }
        print row
      }
    }' "$1"
}
