#!/usr/bin/env bash
# Writes the known bad inputs, one folder per fuzz target, into DIR. The large ones (a 100 MB
# body, a 1 MB request line, 100 000 nested brackets) are made here rather than kept in the
# repository; the small ones live in the seed corpus as well.
#   bash fuzz/bad-inputs.sh DIR
set -euo pipefail
out=${1:?usage: bad-inputs.sh DIR}
mkdir -p "$out"
python3 - "$out" <<'PY'
import os, sys
out = sys.argv[1]

def put(target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())

nested = b"[" * 100_000 + b"]" * 100_000
unbalanced = b"[" * 100_000
objects = b'{"a":' * 100_000 + b"1" + b"}" * 100_000
mb_line = b"/" + b"a" * (1 << 20)
host = b"Host: 127.0.0.1:@PORT@\r\n"
bad_utf8 = b"\xff\xfe\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\xe4\xb8"

def http(method, target, body=b"", extra=b""):
    return (method + b" " + target + b" HTTP/1.1\r\n" + host + extra +
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)

# control server, raw HTTP
put("control_http_fuzzer", "body-100MB",
    http(b"POST", b"/api/start-client", b'{"token":"' + b"a" * (100 * 1024 * 1024) + b'"}'))
put("control_http_fuzzer", "declared-100MB",
    b"POST /api/start-server HTTP/1.1\r\n" + host + b"Content-Length: 104857600\r\n\r\n{}")
put("control_http_fuzzer", "request-line-1MB", b"GET " + mb_line + b" HTTP/1.1\r\n" + host + b"\r\n")
put("control_http_fuzzer", "header-1MB", b"GET /api/status HTTP/1.1\r\n" + host + b"X-Big: " + b"b" * (1 << 20) + b"\r\n\r\n")
put("control_http_fuzzer", "nested-brackets", http(b"POST", b"/api/start-server", nested))
put("control_http_fuzzer", "nested-objects", http(b"POST", b"/api/start-client", objects))
put("control_http_fuzzer", "invalid-utf8", http(b"POST", b"/api/start-client?" + bad_utf8,
    b'{"token":"' + bad_utf8 + b'","port":1}', b"Origin: http://" + bad_utf8 + b"\r\n"))
put("control_http_fuzzer", "chunked-100MB", b"POST /api/start-server HTTP/1.1\r\n" + host +
    b"Transfer-Encoding: chunked\r\n\r\n" + (b"100000\r\n" + b"x" * 0x100000 + b"\r\n") * 100 + b"0\r\n\r\n")
put("control_http_fuzzer", "many-requests", http(b"GET", b"/api/status") * 2000)

# control API, as the router is handed a request
for name, body in [("nested-brackets", nested), ("unbalanced-brackets", unbalanced),
                   ("nested-objects", objects),
                   ("token-1MB", b'{"token":"' + b"t" * (1 << 20) + b'","port":1}'),
                   ("selected-100k", b'{"token":"t","selected":[' + b",".join([b'"s"'] * 100_000) + b"]}")]:
    put("control_api_fuzzer", name, b"POST\n/api/start-server\n127.0.0.1:8765\n\n" + body)
put("control_api_fuzzer", "target-1MB", b"GET\n" + mb_line + b"\n127.0.0.1:8765\n\n")
put("control_api_fuzzer", "invalid-utf8", b"POST\n/api/start-client" + bad_utf8 + b"\n127.0.0.1:8765\n" +
    bad_utf8 + b"\n{\"token\":\"" + bad_utf8 + b"\",\"port\":1}")

# adb's device list
put("device_list_fuzzer", "lines-100k", b"List of devices attached\n" + b"s\tdevice model:m\n" * 100_000)
put("device_list_fuzzer", "line-1MB", b"List of devices attached\n" + b"x" * (1 << 20) + b"\tdevice\n")
put("device_list_fuzzer", "invalid-utf8", b"List\n" + bad_utf8 + b"\tdevice model:" + bad_utf8 + b"\n")

# messages from a relay
put("agent_message_fuzzer", "nested-brackets", nested)
put("agent_message_fuzzer", "nested-objects", b'{"type":"register-ack","remotePort":' + objects + b"}")
put("agent_message_fuzzer", "connid-1MB", b'{"type":"tunnel-open","connId":"' + b"c" * (1 << 20) + b'"}')
put("agent_message_fuzzer", "invalid-utf8", b'{"type":"tunnel-open","connId":"' + bad_utf8 + b'"}')

# korvane-relay
put("relay_http_fuzzer", "request-line-1MB", b"GET " + mb_line + b" HTTP/1.1\r\nHost: r\r\n\r\n")
put("relay_http_fuzzer", "target-1MB-upgrade", b"GET /?role=agent&deviceId=" + b"d" * (1 << 20) +
    b"&token=t HTTP/1.1\r\nHost: r\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
put("relay_http_fuzzer", "body-100MB", b"POST /healthz HTTP/1.1\r\nHost: r\r\nContent-Length: 104857600\r\n\r\n" +
    b"x" * (100 * 1024 * 1024))
put("relay_agent_fuzzer", "nested-brackets-64k", b"\x00" + b"[" * 32_000 + b"]" * 32_000)
put("relay_agent_fuzzer", "oversized-message", b"\x00" + b'{"type":"register","model":"' + b"m" * 100_000 + b'"}')
put("link_target_fuzzer", "target-1MB", b"\x00/?role=agent&deviceId=" + b"%41" * 350_000 + b"&token=t")
put("link_target_fuzzer", "token-1MB", b"\x01\x00dev\x00conn\x00" + b"t" * (1 << 20) + b"\x0020000")

# a hostile relay's frames: one huge declared frame, then a flood of tiny pings
put("relay_frames_fuzzer", "declared-64MB", b"\x00\x82\x7f" + (64 * 1024 * 1024).to_bytes(8, "big") + b"abc")
put("relay_frames_fuzzer", "declared-2^63", b"\x00\x82\x7f\x80" + b"\x00" * 7)
put("relay_frames_fuzzer", "ping-flood", b"\x00" + b"\x89\x00" * 200_000 + b"\x82\x01z")
put("relay_frames_fuzzer", "continuations-1MB", b"\x00\x02\x00" + b"\x00\x01y" * 300_000 + b"\x80\x00")
PY
