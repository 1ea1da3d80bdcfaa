# Sourced by the benchmarks that fetch from a local web server: nginx from Debian on a free
# loopback port, serving <work>/www, with its configuration, pid and logs in <work>/nginx.
# The access log has one line a request: URI, status, body bytes, connection number.
#   start_nginx WORK   starts it and sets url (http://127.0.0.1:PORT); fails when it does not start
#   stop_nginx         stops it, if it runs (for the EXIT trap)
#   logLines           the access log's lines so far
#   traffic N          "requests connections bytes" logged after line N

start_nginx() {
  nginx_dir="$1/nginx"
  mkdir -p "$nginx_dir"
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat > "$nginx_dir/nginx.conf" <<EOF
worker_processes 1;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log;
events { worker_connections 1024; }
http {
  log_format bench '\$request_uri \$status \$body_bytes_sent \$connection';
  access_log $nginx_dir/access.log bench;
  client_body_temp_path $nginx_dir/body; proxy_temp_path $nginx_dir/proxy;
  fastcgi_temp_path $nginx_dir/fastcgi; uwsgi_temp_path $nginx_dir/uwsgi; scgi_temp_path $nginx_dir/scgi;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$port; root $1/www; }
}
EOF
  nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" || return 1
  url="http://127.0.0.1:$port"
  for _ in $(seq 100); do curl -s -o /dev/null "$url/" && break; sleep 0.1; done
}

stop_nginx() {
  [ -n "${nginx_dir:-}" ] && [ -f "$nginx_dir/nginx.pid" ] && kill "$(cat "$nginx_dir/nginx.pid")" 2>/dev/null
  return 0
}

logLines() { wc -l < "$nginx_dir/access.log"; }

# Requests, connections and body bytes logged after line $1.
traffic() {
  sleep 0.3
  tail -n +"$(($1 + 1))" "$nginx_dir/access.log" |
    awk '{ n++; b += $3; c[$4] = 1 } END { printf "%d %d %d", n, length(c), b }'
}
