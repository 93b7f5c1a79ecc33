# Reads `perf report --no-children --sort dso,sym --stdio` and prints the
# kernel/user split, the share of each category, and the top symbols.
/^#/ || NF < 4 { next }
{
  pct = $1; sub(/%/, "", pct); pct += 0
  dso = $2; kind = $3
  sym = $0; sub(/^[^\]]*\] /, "", sym); sub(/[ \t]+$/, "", sym)
  total += pct
  cat = category(dso, kind, sym)
  share[cat] += pct
  n++; line[n] = sprintf("| %.2f | %s | %s | %s |", pct, cat, dso, substr(sym, 1, 110))
}
function category(dso, kind, s) {
  if (kind == "[k]") {
    if (s ~ /tcp_|inet_|ip_|__dev|skb|sock_|net_rx|loopback|__netif|nf_|__napi/) return "kernel: TCP/IP"
    if (s ~ /epoll|ep_|eventfd|poll/) return "kernel: epoll"
    if (s ~ /syscall|entry_|exit_to_user|__x64_sys|do_syscall/) return "kernel: system call entry/exit"
    if (s ~ /schedule|switch|futex|wake/) return "kernel: scheduler"
    return "kernel: other"
  }
  if (dso ~ /libc/ && s ~ /malloc|free|_int_|tcache|cfree|realloc|calloc/) return "allocation"
  if (s ~ /operator new|operator delete/) return "allocation"
  if (s ~ /memcpy|memmove|memset|memchr|memcmp|strlen|__strchr|strcmp/) return "libc: memory/strings"
  if (s ~ /RequestParser|ResponseParser|parser|Parser/) return "HTTP parsing"
  if (s ~ /Headers|headers/) return "header table"
  if (s ~ /[Gg]ate|routeFor|readCredentials|hasDotDot|checkProm/) return "gate"
  if (s ~ /AllowCache|allow_cache|ArcCache|arc/) return "allow cache"
  if (s ~ /requestId|RequestId|request_id|uuid|Uuid/) return "request ID"
  if (s ~ /rewrite|Rewrite|storagePath|StoragePath/) return "rewrite"
  if (s ~ /HeadWriter|writeHead|head_writer|serialize|Serializer/) return "head writing"
  if (s ~ /metrics|Metric|Counter|Histogram|slot/) return "counters"
  if (s ~ /EventLog|event_log|Sampler|sampler|tesslog/) return "event log"
  if (s ~ /clock_gettime|steady_clock|system_clock|__vdso/ || dso ~ /vdso/) return "clock reads"
  if (s ~ /coroutine|resume|\.resume|\.destroy|\.actor|co_await|awaitable|co_spawn|promise/) return "coroutine frames"
  if (s ~ /boost::asio|asio::|epoll_reactor|scheduler|reactive_socket|descriptor/) return "Asio plumbing"
  if (s ~ /Transport|transport|ClientConn|client_conn|Pool|pool/) return "back-end transport"
  if (s ~ /ReverseProxy|reverse_proxy|ServerConn|server_conn|Server::|serve/) return "server/forwarding"
  if (dso ~ /libc/) return "libc: other"
  if (dso ~ /libstdc/) return "libstdc++: other"
  return "other user"
}
END {
  ku = 0
  for (c in share) if (c ~ /^kernel/) ku += share[c]
  printf "Kernel %.1f %%, user %.1f %% of %.1f %% sampled.\n\n", ku, total - ku, total
  print "| category | share % |"
  print "|---|---|"
  cmd = "sort -t'|' -k3,3nr"
  for (c in share) printf "| %s | %.2f |\n", c, share[c] | cmd
  close(cmd)
  print ""
  print "| % | category | object | symbol |"
  print "|---|---|---|---|"
  for (i = 1; i <= n && i <= top; i++) print line[i]
}
