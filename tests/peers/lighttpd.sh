#!/usr/bin/env bash
# lighttpd on 127.0.0.1 with Basic authentication under /basic/ and Digest
# (MD5, qop=auth) under /digest/, both for user "camuser", password
# "campass", realm "KelvoraCam"; anything else open.
#   lighttpd.sh start DIR PORT | lighttpd.sh stop DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
cmd=$1 dir=$2
case "$cmd" in
start)
  port=$3
  command -v lighttpd >/dev/null || { echo "lighttpd missing" >&2; exit 3; }
  mkdir -p "$dir/www/basic" "$dir/www/digest"
  echo -n "open page" >"$dir/www/index.txt"
  echo -n "basic secret page" >"$dir/www/basic/index.txt"
  echo -n "digest secret page" >"$dir/www/digest/index.txt"
  ha1=$(echo -n "camuser:KelvoraCam:campass" | md5sum | cut -d' ' -f1)
  echo "camuser:KelvoraCam:$ha1" >"$dir/htdigest"
  cat >"$dir/lighttpd.conf" <<CONF
server.modules = ("mod_auth", "mod_authn_file")
server.document-root = "$dir/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$dir/error.log"
server.max-keep-alive-idle = 30
mimetype.assign = (".txt" => "text/plain")
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "$dir/htdigest"
auth.require = ( "/basic/" => ("method" => "basic", "realm" => "KelvoraCam", "require" => "valid-user"),
                 "/digest/" => ("method" => "digest", "realm" => "KelvoraCam", "require" => "valid-user",
                                "algorithm" => "MD5") )
CONF
  start_group "$dir" lighttpd -D -f "$dir/lighttpd.conf"
  wait_listening "$port" "$dir" || { cat "$dir/out.log" "$dir/error.log" >&2 2>/dev/null; stop_group "$dir"; exit 1; }
  ;;
stop) stop_group "$dir" ;;
esac
