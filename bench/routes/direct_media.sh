#!/usr/bin/env bash
# A check of routes_bench's one-reader /media ratio with another client: wrk with
# bench/server/media_ranges.lua (1 to 4 MiB ranges at random offsets, one connection)
# against velmarin-testd and nginx serving the same 2 GiB sparse file, read once before,
# each side twice, alternating. Prints wrk's RANGES lines (bytes over seconds is MB/s).
#   bench/routes/direct_media.sh      (after `make bench`; SECS=N for N-second runs)
set -euo pipefail
WT=$(cd "$(dirname "$0")/../.." && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/direct-media.XXXXXX")
chmod 755 "$root"
mkdir -p "$root/films" "$root/nginx"
truncate -s $((2<<30)) "$root/films/big.mkv"
cat "$root/films/big.mkv" > /dev/null
"$WT/build-bench/tests/support/velmarin-testd/velmarin-testd" --data-dir "$root/data" --place "$root/films" --refresh > "$root/testd.log" 2>&1 &
testd=$!
for _ in $(seq 200); do [ -s "$root/testd.log" ] && break; sleep 0.05; done
line=$(head -1 "$root/testd.log")
port=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["port"])' "$line")
control=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["control"])' "$line")
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$root/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 4;
pid $root/nginx/nginx.pid;
error_log $root/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off; sendfile on;
  client_body_temp_path $root/nginx; proxy_temp_path $root/nginx; fastcgi_temp_path $root/nginx;
  uwsgi_temp_path $root/nginx; scgi_temp_path $root/nginx;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$nport; root $root; }
}
CONF
/usr/sbin/nginx -e "$root/nginx/error.log" -p "$root/nginx" -c "$root/nginx/nginx.conf" &
nginx=$!
sleep 1
size=$((2<<30))
ours() { wrk -t1 -c1 -d"${SECS:-4}"s -s "$WT/bench/server/media_ranges.lua" "http://127.0.0.1:$port/media$root/films/big.mkv" -- $size "Authorization: Bearer $control" | grep RANGES | sed 's/^/velmarin-testd /'; }
ref() { wrk -t1 -c1 -d"${SECS:-4}"s -s "$WT/bench/server/media_ranges.lua" "http://127.0.0.1:$nport/films/big.mkv" -- $size | grep RANGES | sed 's/^/nginx          /'; }
ours; ref; ref; ours
kill -TERM $nginx $testd; wait $nginx $testd 2>/dev/null || true
rm -rf "$root"
