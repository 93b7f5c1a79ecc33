# Reads `callgrind_annotate --auto=no --inclusive=no --threshold=100` and
# prints the instructions per request of each category, from the self cost
# of every function, grouped by the file it is compiled from (functions in
# headers count where their code is). Set -v requests=N.
/PROGRAM TOTALS/ { gsub(",", "", $1); total = $1; body = 1; next }
body && $1 ~ /^[0-9,]+$/ {
  n = $1; gsub(",", "", n)
  s = $0; sub(/^ *[0-9,]+ +\([ 0-9.%]+\) +/, "", s)
  obj = s; sub(/^.*\[/, "", obj); sub(/\]$/, "", obj)
  share[category(s, obj)] += n
}
function category(s, obj) {
  if (s ~ /platform\/http\/(parser|parsed_read)|textToLineEnd/) return "HTTP parsing (request and answer heads)"
  if (s ~ /platform\/http\/headers/) return "header table"
  if (s ~ /tessaran\/gate|gate_rules|base64/) return "gate (credentials, route, checks)"
  if (s ~ /allow_cache|arc_cache/) return "allow cache"
  if (s ~ /uuid|random|getrandom/) return "request ID"
  if (s ~ /storage_forwarder|storage_paths|adapter_forwarder|request_url|merlowclient/) return "rewrite and URL"
  if (s ~ /head_writer|buildHead|date_cache/) return "head writing"
  if (s ~ /platform\/metrics|tessaran\/metrics/) return "counters"
  if (s ~ /platform\/log\//) return "event log"
  if (s ~ /platform\/http\/(client\/|reverse_proxy)/) return "forwarding and back-end pool"
  if (s ~ /platform\/http\/(server\/|send_now|draining_read)/) return "server connection"
  if (s ~ /boost\/asio\/(impl\/)?(awaitable|use_awaitable|redirect_error|co_spawn)|c\+\+\/12\/coroutine|any_completion_handler/) return "coroutine frames and handlers"
  if (s ~ /boost\/asio|boost\/system/) return "Asio plumbing (scheduler, reactor, executors)"
  if (obj ~ /mimalloc|libc\.so/ && s ~ /malloc|free|operator new|operator delete|_int_/) return "allocation"
  if (obj ~ /mimalloc/) return "allocation"
  if (s ~ /pthread_mutex|pthread_rwlock|cancellation/) return "locks"
  if (s ~ /mem(move|cpy|set|cmp|chr)|str(len|chr|cmp)/) return "libc memory and strings"
  if (s ~ /c\+\+\/12\/bits\/(basic_string|char_traits|string_view)|charconv/) return "std::string and conversions"
  if (s ~ /c\+\+\/12/) return "other standard library"
  if (obj ~ /libc\.so/) return "libc other (system call stubs)"
  return "other"
}
END {
  printf "| category | instructions per request | share |\n|---|---|---|\n"
  cmd = "sort -t'|' -k3,3nr"
  for (c in share) printf "| %s | %d | %.1f %% |\n", c, share[c] / requests, 100 * share[c] / total | cmd
  close(cmd)
  printf "| **total** | **%d** | |\n", total / requests
}
