#!/usr/bin/env bash
# The demo: a local HTTPS service that requires a client certificate, and the
# agent moving files between demo folders under build/demo. Ctrl-C stops both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
demo=$build/demo
port=${DEMO_PORT:-18443}

# Whatever already listens on the port would get the agent's requests.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "demo: port $port is taken by another program; pick a free one: make demo DEMO_PORT=18444" >&2
  exit 1
fi

mkdir -p "$demo"/{req,res}
if [ ! -f "$demo/pki/ca.pem" ]; then
  "$root/tools/make-certs.sh" "$demo/pki" 10002 demo-pass
fi
cp "$build/kelvora-tools" "$demo/kelvora-tools"
export SSL_CERT_FILE=$demo/pki/ca.pem   # the agent trusts the demo CA as its system roots

if [ ! -f "$demo/kelvora-tools.dat" ]; then
  # Put the clinic's certificate into its container. `enc` loads the
  # configuration first (the container key comes from its clinic ID), so it
  # runs with a configuration that has the clinic and no workers yet; what
  # it says (that it has no worker to run) is shown only when it fails, and
  # its records stay out of the demo's log.
  echo '{"init": true, "thread_global": {"clinic_id": 10002}}' > "$demo/kelvora-tools.json"
  cp "$demo/pki/client.p12" "$demo/kelvora-tools.p12"
  if ! said=$(cd "$demo" && ./kelvora-tools enc -in kelvora-tools.p12 -delete 2>&1); then
    echo "$said" >&2
    exit 1
  fi
  echo "demo: the client certificate is in $demo/kelvora-tools.dat"
fi

cat > "$demo/kelvora-tools.json" <<JSON
{
	"init": true,
	"log": {"level": "info", "filename": "\${exec_folder}/kelvora-tools.log", "max_size": 10, "max_backups": 3},
	"thread_global": {
		"clinic_id": 10002,
		"part_url": "https://127.0.0.1:$port",
		"request": {"part_folder": "\${exec_folder}/req", "dat_file": "\${exec_folder}/kelvora-tools.dat",
		            "dat_password": "demo-pass"},
		"response": {"part_folder": "\${exec_folder}/res"}
	},
	"threads": [
		{"title": "poll", "url": "\${part_url}/poll", "interval_sec": 10,
		 "request": {"type": "GET_FILE"},
		 "response": {"type": "json_array", "headers": ["X-File-Names"], "folder": "\${part_resfolder}",
		              "folder_bak": "\${exec_folder}/res_bak",
		              "file": {"prefix": "POLLM", "infixs": ["_", "\${X-File-Names}", "_", "\${seq_no}"], "ext": ".xml"}}},
		{"title": "upload", "url": "\${part_url}/upload",
		 "request": {"type": "POST_FILE", "query_params": {"file_name": ""},
		             "file": {"folder": "\${part_reqfolder}", "folder_bak": "\${exec_folder}/req_bak",
		                      "infos": [{"error_level": "info", "content_type": "application/xml", "ext": ".xml"}]}},
		 "response": {"type": "single", "folder": "\${part_resfolder}", "folder_bak": "\${exec_folder}/res_bak",
		              "file": {"prefix": "ANSWERM", "infixs": ["_", "\${seq_no}"], "ext": ".xml"}}}
	]
}
JSON

"$build/kelvora-demo-service" -port "$port" -cert "$demo/pki/server.pem" -key "$demo/pki/server.key" \
  -client-ca "$demo/pki/ca.pem" &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
# The service listens within seconds, or the demo stops here.
for _ in $(seq 100); do
  if ! kill -0 $service 2>/dev/null; then
    echo "demo: the demo service did not start on port $port; pick another: make demo DEMO_PORT=18444" >&2
    exit 1
  fi
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "demo: the demo service does not answer on port $port" >&2
  exit 1
fi

cat <<TEXT

Demo folders under $demo:
  res/       response files: two poll answers every 10 s, and one answer per upload
  req/       drop an .xml file here: it is uploaded, answered into res/ and moved to req_bak/
  kelvora-tools.log   the agent's log file
Try, from a second terminal:  echo '<request/>' > $demo/req/hello.xml
Ctrl-C stops the agent and the service.

TEXT

cd "$demo"
./kelvora-tools
