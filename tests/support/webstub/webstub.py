#!/usr/bin/env python3
"""A local stand-in for the maker's web service, for tests only. Listens on 127.0.0.1 (a free port
unless --port is given) and prints "PORT <n>" on its first output line once it accepts
connections.

API (every answer is JSON {"errcode": int, "errmsg": text, "data": object}):
  GET  /goapi/appPublicList       data {"apps": [...]} (the program's own entry first)
  GET  /goapi/webConfigs          data {"configs": "b64:<base64 of JSON with the QR page URLs>"}
  POST /goapi/login               {"account", "password"}: "user" with the SHA-256 hex of
                                  "secret" logs in; "locked" answers -10; else 1001
  POST /goapi/login/wechat        {"wxcode"}: "good-code" logs in; else 1002
  GET  /goapi/qrcode              data {"wechat_qrcode": <image URL>, "ticket", "poll_ms"}
  GET  /goapi/qrcode/state?ticket data {"state", "wxcode"}: walks the QR script (default 3, 0,
                                  then 2 with "good-code"); an unknown ticket answers 1004
  GET  /goapi/userCenter          with "Authorization: Bearer <token of a login>": data {"url"}
Files:
  GET  /image/<name>.png          a small PNG drawn here (any name)
  GET  /download/<name>           a fixed installer body (b"MZ" + name), or a file of --files DIR
                                  (a "<name>.sig" signature only from --files DIR, else 404)
Control (tests):
  POST /_control                  {"route": <path>, "mode": <mode>} or {"qr_script": [[state,
                                  wxcode], ...]} or {"poll_ms": n} or {"delay_ms": n} or
                                  {"reset": true}
  GET  /_control/requests         every request so far: method, path, query, authorization, body

Modes of a route (also --mode ROUTE=MODE): ok, malformed (not JSON), notobject (a JSON array),
errcode (errcode 5001), error500, empty (200 without a body), truncated (Content-Length larger
than the body, then the connection closes), huge (a 6 MiB body), slow (answers after "delay_ms",
default 3000, set through /_control), redirect-file (a redirect to a file: URL), trickle (files
only: a chunked body without a length, one byte every 50 ms for up to two minutes).
"""
import argparse
import base64
import hashlib
import json
import os
import struct
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

LOCK = threading.Lock()
STATE = {}


def reset_state():
    STATE.clear()
    STATE.update({
        "modes": {},
        "requests": [],
        "tokens": set(),
        "tickets": {},
        "next_ticket": 1,
        "qr_script": [[3, ""], [0, ""], [2, "good-code"]],
        "poll_ms": 100,
        "delay_ms": 3000,
    })


reset_state()
FILES_DIR = None
PASSWORD_HASH = hashlib.sha256(b"secret").hexdigest()


def small_png(r, g, b, size=16):
    raw = b"".join(b"\x00" + bytes((r, g, b)) * size for _ in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "webstub"

    def log_message(self, fmt, *args):  # quiet: tests read the request log instead
        pass

    # ---- plumbing ----
    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def body_json(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(min(length, 1 << 20)) if length > 0 else b""
        self.raw_body = raw
        try:
            return json.loads(raw.decode("utf-8")) if raw else {}
        except (ValueError, UnicodeDecodeError):
            return None

    def record(self, parsed):
        with LOCK:
            STATE["requests"].append({
                "method": self.command,
                "path": parsed.path,
                "query": parsed.query,
                "authorization": self.headers.get("Authorization") or "",
                "body": getattr(self, "raw_body", b"").decode("utf-8", "replace"),
            })

    def send_bytes(self, status, body, content_type="application/json", length=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def answer(self, route, errcode=0, errmsg="", data=None):
        with LOCK:
            mode = STATE["modes"].get(route, "ok")
        if mode == "slow":
            with LOCK:
                delay = STATE["delay_ms"]
            time.sleep(delay / 1000.0)
            mode = "ok"
        if mode == "malformed":
            return self.send_bytes(200, b'{"errcode": 0, "data": {')
        if mode == "notobject":
            return self.send_bytes(200, b"[1, 2, 3]")
        if mode == "errcode":
            return self.send_bytes(200, json.dumps({"errcode": 5001, "errmsg": "服务繁忙"}).encode())
        if mode == "error500":
            return self.send_bytes(500, b'{"errcode": 0, "errmsg": "", "data": {}}')
        if mode == "empty":
            return self.send_bytes(200, b"")
        if mode == "truncated":
            return self.send_bytes(200, b'{"errcode": 0, "errmsg": "", "da', length=4096)
        if mode == "huge":
            filler = "x" * (6 * 1024 * 1024)
            return self.send_bytes(200, json.dumps({"errcode": 0, "errmsg": "", "data": {"pad": filler}}).encode())
        if mode == "redirect-file":
            self.send_response(302)
            self.send_header("Location", "file:///etc/passwd")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        payload = {"errcode": errcode, "errmsg": errmsg, "data": data if data is not None else {}}
        return self.send_bytes(200, json.dumps(payload, ensure_ascii=False).encode("utf-8"))

    # ---- routes ----
    def apps(self):
        base = self.base()

        def app(app_id, order, name, cname, brief, extra=None):
            entry = {
                "id": app_id, "order_num": order, "app_name": name, "app_cname": cname,
                "brief": brief, "download_url": "%s/download/%s.exe" % (base, name),
                "os_name": "windows", "reg_url": "Software\\Xo\\%s" % name,
                "web_url": "%s/apps/%s.html" % (base, name), "icon_url": "%s/image/%s.png" % (base, name),
            }
            entry.update(extra or {})
            return entry

        return [
            app(1, 1, "XoExtendScreen", "Xo扩展屏", "手机平板变电脑副屏", {"show_ids": "2,3"}),
            app(2, 2, "XoNotes", "Xo便签", "桌面便签"),
            app(3, 3, "XoCapture", "Xo截图", "截图工具"),
            app(4, 4, "XoPlayer", "Xo播放器", "视频播放"),
        ]

    def user(self, name):
        token = "tok-%s-%d" % (name, int(time.time() * 1000))
        with LOCK:
            STATE["tokens"].add(token)
        return {"user_id": 10086, "name": name, "avatar": "%s/image/avatar.png" % self.base(), "token": token}

    def do_GET(self):
        parsed = urlparse(self.path)
        self.raw_body = b""
        self.record(parsed)
        path = parsed.path
        if path == "/_control/requests":
            with LOCK:
                body = json.dumps(STATE["requests"], ensure_ascii=False).encode("utf-8")
            return self.send_bytes(200, body)
        if path == "/goapi/appPublicList":
            return self.answer(path, data={"apps": self.apps()})
        if path == "/goapi/webConfigs":
            configs = json.dumps({"android_qrcode_url": self.base() + "/m/android",
                                  "ios_qrcode_url": self.base() + "/m/ios"})
            return self.answer(path, data={"configs": "b64:" + base64.b64encode(configs.encode()).decode()})
        if path == "/goapi/qrcode":
            with LOCK:
                ticket = "t%d" % STATE["next_ticket"]
                STATE["next_ticket"] += 1
                STATE["tickets"][ticket] = 0
                poll_ms = STATE["poll_ms"]
            return self.answer(path, data={"wechat_qrcode": self.base() + "/image/qrcode.png",
                                           "ticket": ticket, "poll_ms": poll_ms})
        if path == "/goapi/qrcode/state":
            ticket = parse_qs(parsed.query).get("ticket", [""])[0]
            with LOCK:
                if ticket not in STATE["tickets"]:
                    step = None
                else:
                    script = STATE["qr_script"]
                    index = min(STATE["tickets"][ticket], len(script) - 1)
                    STATE["tickets"][ticket] += 1
                    step = script[index]
            if step is None:
                return self.answer(path, 1004, "unknown ticket")
            return self.answer(path, data={"state": step[0], "wxcode": step[1]})
        if path == "/goapi/userCenter":
            auth = self.headers.get("Authorization") or ""
            with LOCK:
                known = auth.startswith("Bearer ") and auth[7:] in STATE["tokens"]
            if not known:
                return self.answer(path, 1003, "请先登录")
            return self.answer(path, data={"url": self.base() + "/userCenter.html"})
        if path.startswith("/image/"):
            return self.send_bytes(200, small_png(0x27, 0x9F, 0xFD), "image/png")
        if path.startswith("/download/"):
            name = os.path.basename(path)
            if FILES_DIR and name and os.path.isfile(os.path.join(FILES_DIR, name)):
                with open(os.path.join(FILES_DIR, name), "rb") as f:
                    return self.answer_file(path, f.read())
            if name.endswith(".sig"):  # signatures exist only for the files of --files
                return self.send_bytes(404, b'{"errcode": 404, "errmsg": "not found"}')
            return self.answer_file(path, b"MZ" + name.encode())
        return self.send_bytes(404, b'{"errcode": 404, "errmsg": "not found"}')

    def answer_file(self, route, body):
        with LOCK:
            mode = STATE["modes"].get(route, "ok")
            delay = STATE["delay_ms"]
        if mode == "slow":
            time.sleep(delay / 1000.0)
        if mode == "error500":
            return self.send_bytes(500, b"")
        if mode == "trickle":
            return self.trickle()
        if mode == "truncated":
            return self.send_bytes(200, body[: len(body) // 2], "application/octet-stream", length=len(body))
        return self.send_bytes(200, body, "application/octet-stream")

    def trickle(self):
        self.protocol_version = "HTTP/1.1"  # chunked coding needs it
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            for _ in range(2400):
                self.wfile.write(b"1\r\nx\r\n")
                self.wfile.flush()
                time.sleep(0.05)
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass  # the client went away

    def do_POST(self):
        parsed = urlparse(self.path)
        body = self.body_json()
        self.record(parsed)
        path = parsed.path
        if path == "/_control":
            if not isinstance(body, dict):
                return self.send_bytes(400, b"{}")
            with LOCK:
                if body.get("reset"):
                    reset_state()
                if "route" in body:
                    STATE["modes"][body["route"]] = body.get("mode", "ok")
                if "qr_script" in body:
                    STATE["qr_script"] = body["qr_script"]
                if "delay_ms" in body:
                    STATE["delay_ms"] = int(body["delay_ms"])
                if "poll_ms" in body:
                    STATE["poll_ms"] = int(body["poll_ms"])
            return self.send_bytes(200, b"{}")
        if not isinstance(body, dict):
            return self.answer(path, 400, "bad request body")
        if path == "/goapi/login":
            account = body.get("account", "")
            if account == "locked":
                return self.answer(path, -10, "该账号已绑定其他设备")
            if account == "user" and body.get("password") == PASSWORD_HASH:
                return self.answer(path, data=self.user(account))
            return self.answer(path, 1001, "账号或密码错误")
        if path == "/goapi/login/wechat":
            if body.get("wxcode") == "good-code":
                return self.answer(path, data=self.user("wechat-user"))
            return self.answer(path, 1002, "微信登录失败")
        return self.send_bytes(404, b'{"errcode": 404, "errmsg": "not found"}')


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # HTTPServer.server_bind resolves the host's full name, which can wait on DNS for
        # seconds; the stub only ever answers on 127.0.0.1.
        import socketserver
        socketserver.TCPServer.server_bind(self)
        self.server_name = "127.0.0.1"
        self.server_port = self.server_address[1]


def main():
    global FILES_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--files")
    parser.add_argument("--mode", action="append", default=[], help="ROUTE=MODE")
    args = parser.parse_args()
    FILES_DIR = args.files
    for item in args.mode:
        route, _, mode = item.partition("=")
        STATE["modes"][route] = mode
    server = Server(("127.0.0.1", args.port), Handler)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
