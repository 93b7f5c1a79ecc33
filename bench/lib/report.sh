# Turns the per-run lines of a benchmark into markdown tables. Input lines
# (tab-separated): scenario round target rps p50_us p99_us errors cpu10k
# backend_cpu10k hwm_kb; "-" marks a value that does not apply.

# The median of the numbers on stdin ("-" when there are none).
median() {
  awk '$1 != "-"' | sort -g | awk '{ a[NR] = $1 }
    END { if (NR == 0) print "-"; else if (NR % 2) print a[(NR + 1) / 2];
          else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# Column $2 of the rows for scenario $3 and target $4 of file $1.
column_of() {
  awk -F'\t' -v c="$2" -v s="$3" -v t="$4" '$1 == s && $3 == t { print $c }' "$1"
}

fmt() { # printf format, value ("-" passes through)
  if [ "$2" = "-" ]; then echo "-"; else printf "$1" "$2"; fi
}

# Absolute figures: medians over the rounds, errors summed, peak RSS the max.
report_absolute() {
  local file=$1 s t
  shift
  echo "| scenario | target | req/s | p50 ms | p99 ms | errors | proxy CPU s/10k req | back-end CPU s/10k req | proxy peak RSS MiB |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
  for s in $SCENARIO_NAMES; do
    for t in $TARGETS; do
      local rps p50 p99 err cpu bcpu hwm
      rps=$(column_of "$file" 4 "$s" "$t" | median)
      [ "$rps" = "-" ] && continue
      p50=$(column_of "$file" 5 "$s" "$t" | median)
      p99=$(column_of "$file" 6 "$s" "$t" | median)
      err=$(column_of "$file" 7 "$s" "$t" | awk '{ n += $1 } END { print n + 0 }')
      cpu=$(column_of "$file" 8 "$s" "$t" | median)
      bcpu=$(column_of "$file" 9 "$s" "$t" | median)
      hwm=$(column_of "$file" 10 "$s" "$t" | awk '$1 != "-"' | sort -g | tail -1)
      [ -z "$hwm" ] && hwm=-
      [ "$hwm" != "-" ] && hwm=$(awk -v k="$hwm" 'BEGIN { print k / 1024 }')
      [ "$p50" != "-" ] && p50=$(awk -v u="$p50" 'BEGIN { print u / 1000 }')
      [ "$p99" != "-" ] && p99=$(awk -v u="$p99" 'BEGIN { print u / 1000 }')
      echo "| $s | $t | $(fmt %.0f "$rps") | $(fmt %.3f "$p50") | $(fmt %.3f "$p99") | $err |" \
        "$(fmt %.3f "$cpu") | $(fmt %.3f "$bcpu") | $(fmt %.1f "$hwm") |"
    done
  done
}

# The median over the rounds of ours/<peer> for column $2 of scenario $3.
ratio_of() {
  local file=$1 col=$2 s=$3 peer=$4
  awk -F'\t' -v c="$col" -v s="$s" -v p="$peer" '
    $1 == s && $3 == "ours" { o[$2] = $c }
    $1 == s && $3 == p { q[$2] = $c }
    END { for (r in o) if ((r in q) && o[r] != "-" && q[r] != "-" && q[r] > 0) print o[r] / q[r] }' \
    "$file" | median
}

report_ratios() {
  local file=$1 s
  echo "| scenario | req/s ÷HAProxy | req/s ÷nginx | req/s ÷direct | p50 ÷HAProxy | p50 ÷nginx | p99 ÷HAProxy | p99 ÷nginx | CPU/req ÷HAProxy | CPU/req ÷nginx |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for s in $SCENARIO_NAMES; do
    local row="| $s |" col peer
    for col in 4; do
      for peer in haproxy nginx direct; do row+=" $(fmt %.2f "$(ratio_of "$file" $col "$s" $peer)") |"; done
    done
    for col in 5 6 8; do
      for peer in haproxy nginx; do row+=" $(fmt %.2f "$(ratio_of "$file" $col "$s" $peer)") |"; done
    done
    echo "$row"
  done
}
