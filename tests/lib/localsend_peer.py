#!/usr/bin/env python3
"""An independent LocalSend v2 peer for tests, written from the protocol's public description
with the Python standard library only. It receives ("serve": an HTTPS server that asks clients
for a certificate) or sends ("send": a client that presents one), and prints what happened as
one JSON object per line on stdout.

  localsend_peer.py serve --cert C --key K [--client-ca PEM] [--answer accept|decline|busy|
      toomany|nothing] [--pin PIN] [--save DIR] [--cancel-after BYTES] [--http] [--announce]
  localsend_peer.py send --host H --port P [--cert C --key K] [--claim FP] [--pin PIN]
      [--file NAME=PATH ...] [--text TEXT] [--sha] [--cancel] [--hostile KIND]
"""

import argparse
import hashlib
import http.client
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

API = "/api/localsend/v2/"


def say(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def fingerprint_of(der):
    return hashlib.sha256(der).hexdigest().upper()


def cert_der(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def own_info(args, port, protocol):
    fp = args.claim or (fingerprint_of(cert_der(args.cert)) if args.cert else "plain-peer")
    return {"alias": args.alias, "version": "2.1", "deviceModel": "Peer",
            "deviceType": "mobile", "fingerprint": fp, "port": port,
            "protocol": protocol, "download": False}


# ---- receiving -------------------------------------------------------------------------------

class Receiver(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    args = None
    state = {"session": None, "tokens": {}, "sender": None}

    def log_message(self, *a):
        pass

    def reply(self, status, body=None):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        if data:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def peer_fp(self):
        try:
            der = self.connection.getpeercert(binary_form=True)
        except (AttributeError, ValueError):
            der = None
        return fingerprint_of(der) if der else None

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path == API + "info":
            self.reply(200, own_info(self.args, self.server.server_port, self.proto()))
        else:
            self.reply(404)

    def proto(self):
        return "http" if self.args.http else "https"

    def do_POST(self):
        url = urllib.parse.urlparse(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        a = self.args
        if url.path == API + "register":
            info = json.loads(self.read_body() or b"{}")
            say(event="register", info=info, peer=self.peer_fp())
            self.reply(200, own_info(a, self.server.server_port, self.proto()))
        elif url.path == API + "prepare-upload":
            body = json.loads(self.read_body() or b"{}")
            say(event="prepare", info=body.get("info"), files=body.get("files"),
                query=query, peer=self.peer_fp())
            if a.pin and query.get("pin") != a.pin:
                return self.reply(401, {"message": "pin"})
            answer = {"decline": 403, "busy": 409, "toomany": 429, "nothing": 204}
            if a.answer in answer:
                return self.reply(answer[a.answer])
            files = body.get("files") or {}
            if len(files) == 1:
                only = next(iter(files.values()))
                if only.get("fileType", "").startswith("text/") and "preview" in only:
                    say(event="text", text=only["preview"])
                    return self.reply(204)
            session = "s-%d" % time.time_ns()
            tokens = {fid: "t-" + fid for fid in files}
            self.state.update(session=session, tokens=tokens, files=files,
                              sender=(self.client_address[0], body["info"]))
            self.reply(200, {"sessionId": session, "files": tokens})
        elif url.path == API + "upload":
            st = self.state
            if query.get("sessionId") != st["session"] or \
                    st["tokens"].get(query.get("fileId")) != query.get("token"):
                self.read_body()
                return self.reply(403)
            meta = st["files"][query["fileId"]]
            length = int(self.headers.get("Content-Length") or 0)
            digest = hashlib.sha256()
            got = 0
            out = None
            if a.save:
                path = os.path.join(a.save, meta["fileName"])
                os.makedirs(os.path.dirname(path), exist_ok=True)
                out = open(path, "wb")
            while got < length:
                piece = self.rfile.read(min(65536, length - got))
                if not piece:
                    break
                got += len(piece)
                digest.update(piece)
                if out:
                    out.write(piece)
                if a.cancel_after and got >= a.cancel_after:
                    if out:
                        out.close()
                    self.cancel_sender()
                    self.close_connection = True
                    return
            if out:
                out.close()
            say(event="upload", fileId=query["fileId"], bytes=got, sha256=digest.hexdigest(),
                headers={k.lower(): v for k, v in self.headers.items()})
            self.reply(200)
        elif url.path == API + "cancel":
            say(event="cancel", query=query)
            self.reply(200)
        else:
            self.reply(404)

    def cancel_sender(self):
        """Ends the session as the receiver: POST cancel to the sender's own server."""
        host, info = self.state["sender"]
        if host.startswith("::ffff:"):
            host = host[7:]
        status = post(self.args, host, info["port"], info.get("protocol") == "https",
                      API + "cancel?sessionId=" + self.state["session"], b"")[0]
        say(event="cancelled-sender", status=status)


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    context = None

    def get_request(self):
        sock, addr = super().get_request()
        if self.context:
            sock = self.context.wrap_socket(sock, server_side=True)
        return sock, addr


GROUP = "224.0.0.167"
MULTICAST_PORT = 53317


def discovery(args, port, protocol):
    """Announces this peer to the group on the loopback interface, reports what others
    announce, and answers their announcements with register to their server."""
    mine = own_info(args, port, protocol)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", MULTICAST_PORT))
    loop = socket.inet_aton("127.0.0.1")
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + loop)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, loop)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    sock.sendto(json.dumps(dict(mine, announce=True)).encode(), (GROUP, MULTICAST_PORT))
    while True:
        data, (host, _) = sock.recvfrom(65536)
        try:
            info = json.loads(data)
        except ValueError:
            continue
        if info.get("fingerprint") == mine["fingerprint"]:
            continue
        say(event="multicast", info=info, host=host)
        if info.get("announce"):
            try:
                status, body, conn = post(args, host, info["port"], info.get("protocol") == "https",
                                          API + "register", json.dumps(mine).encode())
                say(event="registered", status=status, body=json.loads(body or b"{}"),
                    server=server_fp(conn))
            except OSError as e:
                say(event="registered", status=0, error=str(e))


def serve(args):
    server = TlsServer(("127.0.0.1", 0), Receiver)
    Receiver.args = args
    if not args.http:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            # Asks for a certificate; only the one given is taken (a self-signed leaf).
            ctx.verify_mode = ssl.CERT_OPTIONAL
            ctx.load_verify_locations(cafile=args.client_ca)
            ctx.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN
        server.context = ctx
    say(event="port", port=server.server_port,
        fingerprint=None if args.http else fingerprint_of(cert_der(args.cert)))
    if args.announce:
        threading.Thread(target=discovery, daemon=True,
                         args=(args, server.server_port, "http" if args.http else "https")).start()
    server.serve_forever()


# ---- sending ---------------------------------------------------------------------------------

def connect(args, host, port, tls):
    if not tls:
        return http.client.HTTPConnection(host, port, timeout=20)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # pinned by fingerprint below
    if args.cert:
        ctx.load_cert_chain(args.cert, args.key)
    return http.client.HTTPSConnection(host, port, timeout=20, context=ctx)


def post(args, host, port, tls, target, body, conn=None):
    conn = conn or connect(args, host, port, tls)
    conn.request("POST", target, body=body, headers={"Content-Type": "application/json"})
    r = conn.getresponse()
    data = r.read()
    return r.status, data, conn


def server_fp(conn):
    der = conn.sock.getpeercert(binary_form=True) if hasattr(conn.sock, "getpeercert") else None
    return fingerprint_of(der) if der else None


def hostile(args, kind):
    raw = socket.create_connection((args.host, args.port), timeout=30)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(raw)
    start = time.monotonic()
    if kind == "slowbody":
        s.sendall(b"POST " + API.encode() + b"register HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{")
    elif kind == "hugeheaders":
        s.sendall(b"GET " + API.encode() + b"info HTTP/1.1\r\n" + b"X-Pad: " + b"a" * 100000)
    elif kind == "badjson":
        body = b'{"info": {"alias": 1}, "files": [}'
        s.sendall(b"POST " + API.encode() + b"prepare-upload HTTP/1.1\r\nContent-Length: "
                  + str(len(body)).encode() + b"\r\n\r\n" + body)
    answer = b""
    try:
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            answer += piece
            if b"\r\n\r\n" in answer and kind == "badjson":
                break
    except (ConnectionError, ssl.SSLError, socket.timeout):
        pass
    status = int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    say(kind=kind, status=status, seconds=round(time.monotonic() - start, 3))


def send(args):
    if args.hostile:
        return hostile(args, args.hostile)
    files = {}
    paths = {}
    for i, given in enumerate(args.file or []):
        name, path = given.split("=", 1)
        fid = "f%d" % i
        with open(path, "rb") as f:
            data = f.read()
        files[fid] = {"id": fid, "fileName": name, "size": len(data),
                      "fileType": "application/octet-stream",
                      "metadata": {"modified": "2023-03-04T05:06:07.000Z"}}
        if args.sha:
            files[fid]["sha256"] = hashlib.sha256(data).hexdigest()
        paths[fid] = data
    if args.text is not None:
        files["t"] = {"id": "t", "fileName": "message.txt", "size": len(args.text.encode()),
                      "fileType": "text/plain", "preview": args.text}
    if args.register:
        status, data, conn = post(args, args.host, args.port, True, API + "register",
                                  json.dumps(own_info(args, 53317, "https")).encode())
        say(step="register", status=status, body=json.loads(data or b"{}"),
            server=server_fp(conn))
        return
    target = API + "prepare-upload" + ("?pin=" + args.pin if args.pin else "")
    body = json.dumps({"info": own_info(args, 53317, "https"), "files": files}).encode()
    status, data, conn = post(args, args.host, args.port, True, target, body)
    say(step="prepare", status=status, server=server_fp(conn))
    if status != 200:
        return
    answer = json.loads(data)
    session = answer["sessionId"]
    if args.cancel:
        status, _, _ = post(args, args.host, args.port, True,
                            API + "cancel?sessionId=" + session, b"", conn)
        say(step="cancel", status=status)
        return
    for fid, token in answer["files"].items():
        q = urllib.parse.urlencode({"sessionId": session, "fileId": fid, "token": token})
        status, _, conn = post(args, args.host, args.port, True, API + "upload?" + q,
                               paths[fid], conn)
        say(step="upload", fileId=fid, status=status)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["serve", "send"])
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--client-ca")
    p.add_argument("--alias", default="Python Peer")
    p.add_argument("--answer", default="accept")
    p.add_argument("--pin")
    p.add_argument("--save")
    p.add_argument("--cancel-after", type=int, default=0)
    p.add_argument("--http", action="store_true")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int)
    p.add_argument("--claim")
    p.add_argument("--file", action="append")
    p.add_argument("--text")
    p.add_argument("--sha", action="store_true")
    p.add_argument("--cancel", action="store_true")
    p.add_argument("--register", action="store_true")
    p.add_argument("--hostile")
    p.add_argument("--announce", action="store_true")
    args = p.parse_args()
    serve(args) if args.mode == "serve" else send(args)


if __name__ == "__main__":
    main()
