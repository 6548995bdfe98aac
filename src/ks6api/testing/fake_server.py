#!/usr/bin/python3
"""A fake central server for the API client's tests (and the uploader's and whole-program tests).

Started through testing_support::ScriptServer:
    /usr/bin/python3 fake_server.py [--tls] [--config JSON] --control PORT
It connects back to 127.0.0.1:PORT, announces "port N" (with --tls also "ca PATH", a self-signed
certificate that the system does not trust) and "inspect M", then "ready", serves the API over
HTTP(S) on 127.0.0.1:N and the /_fake/ routes below over plain HTTP on 127.0.0.1:M (and on N too)
until the test closes the control connection, and then ends itself. The separate inspection port
keeps the test's own requests off the connections that the client under test keeps alive (under
Wine, WinHTTP pools connections to one host and port across all its clients).

The API: POST <any path>, body {"o": {"i": parameter list}}; the reply body is
{"o": {"i": {"cmds": [{"o": {"i": document}}]}}}. Sessions are tracked by the cookie KSSESSION,
set by the login's first request and required by every later one (a request without it gets
"Success" false, documentError "no session").

Documents served, by "requestedDocumentID":
  SS_GetCurrentAuthStepDoc / SS_SaveCurrentAuthStepDoc  the login dialogue. Its flow is
      user name, password, then the configured "steps", then LoginStep. Without "RecordPK" the
      first request opens a session (row 0: authToken, user). A fetch returns the current step's
      form, a save submits it; the save's reply names the following step in CustomObject.NextStep.
      Forms: password {pwd}; SetupInernalAuth2 {authCode} (+ {manualCode} in setup mode);
      UserNoticeAcknowledgment {notice}; GetDomain {DomainPK, DomainName} x rows with
      "filteredRecords"; LoginStep: the session facts (CustomObject DomainName/DomainPK/User,
      top-level "version"). A wrong password is answered "Success" true with NextStep "UserName"
      and the message "Invalid username or password".
  ADM_PA_Change_My_Password_Get_Empty / ADM_PA_Change_Password  checks CurrentPassword, and that
      NewPassword equals repeatPassword where that column is present; then stores the new password.
  SS_Disconnect  ends the session.
  HL7_Socket_Document_Empty / HL7_Socket_Document_Add  a new file token per empty document; a save
      is refused unless a complete upload exists under the document's hl7_dc_name_token.
  File_Database_Store / FILE_Upload_Chunk  the announcement and the chunks; chunk numbers must run
      1, 2, ... with a constant total, and the bytes are reassembled per file token.

Knobs (JSON; from --config at start, merged over the defaults, and POST /_fake/config at any time,
which merges its top-level members over the current ones):
  users        {"name": "password"}                        default {"relay": "secret"}
  steps        list of NextStep values after the password; null gives a reply without NextStep;
               an unknown value is passed to the client as it is                     default []
  twoFactor    {"mode": "answer"|"setup", "key": base32}. Answer: the submitted authCode must be
               the TOTP of key (this or the neighbouring 30-s step). Setup: the form carries
               manualCode = key; after its save the mode becomes "answer".
  domains      [{"DomainPK": .., "DomainName": ..}]         default one domain D1 "Main Clinic"
  omitFilteredRecords  true: the domain list lacks "filteredRecords"
  authToken    the token handed out at the open; "" to hand out an empty one
  refuse       {point: documentError or null (no documentError)}: answer "Success" false there.
               Points: open, user, passwordFetch, passwordSubmit, 2faFetch, 2faSubmit,
               noticeFetch, noticeSubmit, domainSubmit, finish, pwdGetEmpty, pwdChange,
               hl7Empty, hl7Add, hl7Add:NAME (the save of the file named NAME), announce,
               announce:NAME (the announcement of the file named NAME, without extension),
               chunk (every chunk), chunk:N (chunk number N)
  pwdColumns   columns of the password form   default ["CurrentPassword","NewPassword","repeatPassword"]
  hl7NoToken   true: the empty HL7 document lacks hl7_dc_name_token
  replyShape   "normal" | "html" (an HTML page) | "twoCmds" (two elements in cmds) | "missingO"
  garble       list of points (as for refuse) where the reply body is an HTML page instead of the
               envelope, so that the client's exchange fails there               default []
  dropColumns  column names left out (with their cells) of every table the server hands out,
               e.g. ["authToken"], ["user"], ["authCode"]                        default []
  status       HTTP status of API replies (default 200)
  delaySeconds sleep before every API reply (default 0)
  dateOffsetSeconds  added to the server's clock in the Date header of every reply (default 0)
  delays       {docId: seconds or [low, high]}: a further sleep before the replies to that kind of
               request, drawn at random between low and high for each one          default {}

Inspection (POST, any body; on the inspection port M, or on N):
  /_fake/state   JSON: "requests" (docId, params, document with chunk data replaced by its length,
                 session, cookie, connection = client port, path, and the server's event count
                 when it arrived and when its reply was ready: "arrived", "answered"), "sessions" (user, loggedIn,
                 loggedOut, connections = distinct client ports, mostAtOnce = the most requests
                 of the session under way at the same time), "uploads" by file token
                 (fileName, fileSize, docID, sessionToken, chunks [{num, total, size}], received,
                 complete), "hl7Docs" (saved documents), "users", "twoFactor"
  /_fake/file    body {"token": T}: the reassembled bytes of that upload
  /_fake/reset   forgets requests, sessions, uploads and documents; knobs stay
"""

import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import random
import secrets
import socket
import ssl
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import loopback_server  # noqa: E402

DEFAULTS = {
    "users": {"relay": "secret"},
    "steps": [],
    "twoFactor": {"mode": "answer", "key": ""},
    "domains": [{"DomainPK": "D1", "DomainName": "Main Clinic"}],
    "omitFilteredRecords": False,
    "authToken": None,
    "refuse": {},
    "pwdColumns": ["CurrentPassword", "NewPassword", "repeatPassword"],
    "hl7NoToken": False,
    "replyShape": "normal",
    "garble": [],
    "dropColumns": [],
    "status": 200,
    "delaySeconds": 0,
    "dateOffsetSeconds": 0,
    "delays": {},
}
COOKIE = "KSSESSION"
GARBLED = {"garbled": True}  # stands for a reply that is an HTML page
VERSION = "6.1.0-fake"


def column(name, data_type="String"):
    return {"T>": "jColumnInfo", "columnName": name, "columnDescription": name, "dataType": data_type}


def table(names, rows, **members):
    doc = {"T>": "jDocument", "Columns": [column(n) for n in names], "Rows": rows, "Success": True}
    doc.update(members)
    return doc


def field(doc, row, name):
    """Row `row`, column `name` of a submitted document, or None."""
    try:
        names = [c.get("columnName") for c in doc["Columns"]]
        return doc["Rows"][row][names.index(name)]
    except (KeyError, IndexError, ValueError, TypeError, AttributeError):
        return None


def totp(key, at):
    secret = base64.b32decode(key.upper()) if key else b""
    mac = hmac.new(secret, struct.pack(">Q", int(at) // 30), hashlib.sha1).digest()
    offset = mac[19] & 0x0F
    return "%06d" % ((struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF) % 1000000)


def code_ok(key, code):
    now = time.time()
    return any(totp(key, now + d) == code for d in (-30, 0, 30))


def refused(message):
    doc = {"Success": False}
    if message is not None:
        doc["documentError"] = message
    return doc


class State:
    def __init__(self, config):
        self.lock = threading.Lock()
        self.config = json.loads(json.dumps(DEFAULTS))
        self.config.update(config)
        self.reset()

    def reset(self):
        self.requests, self.sessions, self.uploads, self.hl7_docs = [], {}, {}, []
        self.events = 0

    def event(self):
        """The next number of the server's event count (arrivals and answers of API requests)."""
        self.events += 1
        return self.events

    def delay(self, docid):
        """Seconds to sleep before answering a request for `docid`."""
        extra = self.config["delays"].get(docid, 0)
        if isinstance(extra, list):
            extra = random.uniform(*extra)
        return self.config["delaySeconds"] + extra

    def refusal(self, point):
        if point in self.config["garble"]:
            return GARBLED
        refuse = self.config["refuse"]
        return refused(refuse[point]) if point in refuse else None

    def drop_columns(self, doc):
        """The document without the columns named by the dropColumns knob."""
        drop = set(self.config["dropColumns"])
        if not drop or doc is GARBLED or not isinstance(doc.get("Columns"), list):
            return doc
        keep = [i for i, c in enumerate(doc["Columns"]) if c.get("columnName") not in drop]
        doc = dict(doc)
        doc["Columns"] = [doc["Columns"][i] for i in keep]
        doc["Rows"] = [[row[i] for i in keep if i < len(row)] for row in doc.get("Rows", [])]
        return doc

    def dump(self):
        uploads = {t: {k: v for k, v in u.items() if k != "data"} | {"received": len(u["data"])}
                   for t, u in self.uploads.items()}
        sessions = {s: {k: (sorted(v) if isinstance(v, set) else v) for k, v in d.items() if k != "flow"}
                    for s, d in self.sessions.items()}
        for s in sessions.values():
            s["connections"] = len(s.pop("ports"))
        return {"requests": self.requests, "sessions": sessions, "uploads": uploads, "hl7Docs": self.hl7_docs,
                "users": self.config["users"], "twoFactor": self.config["twoFactor"]}

    # --- the login dialogue -------------------------------------------------------------------

    def login(self, sess_id, sess, params, doc, saving):
        if "RecordPK" not in params and not saving:
            return self.open_session()
        if sess is None:
            return refused("no session"), None
        if params.get("RecordPK") != sess["token"]:
            return refused("wrong auth token"), None
        step = sess["flow"][sess["pos"]]
        if saving:
            return self.save_step(sess, step, params, doc), None
        return self.fetch_step(sess, step), None

    def open_session(self):
        refusal = self.refusal("open")
        if refusal:
            return refusal, None
        sess_id = secrets.token_hex(8)
        token = self.config["authToken"]
        token = secrets.token_hex(6) if token is None else token
        self.sessions[sess_id] = {"token": token, "user": None, "loggedIn": False, "loggedOut": False,
                                  "flow": ["user", "password"] + list(self.config["steps"]) + ["LoginStep"],
                                  "pos": 0, "ports": set(), "issuedKeyCodes": [], "atOnce": 0, "mostAtOnce": 0}
        doc = table(["authToken", "user"], [[token, ""]], CustomObject={"NextStep": "UserName"})
        return doc, sess_id

    def fetch_step(self, sess, step):
        forms = {
            "password": ("passwordFetch", lambda: table(["pwd"], [[""]])),
            "SetupInernalAuth2": ("2faFetch", self.two_factor_form),
            "UserNoticeAcknowledgment": ("noticeFetch", lambda: table(["notice"], [["Be kind to the server."]])),
            "GetDomain": (None, self.domain_list),
            "LoginStep": ("finish", lambda: self.finish(sess)),
        }
        point, make = forms.get(step, (None, lambda: table([], [])))
        return (point and self.refusal(point)) or make()

    def two_factor_form(self):
        tf = self.config["twoFactor"]
        if tf["mode"] == "setup":
            return table(["authCode", "manualCode"], [["", tf["key"]]])
        return table(["authCode"], [[""]])

    def domain_list(self):
        domains = self.config["domains"]
        doc = table(["DomainPK", "DomainName"], [[d["DomainPK"], d["DomainName"]] for d in domains])
        if not self.config["omitFilteredRecords"]:
            doc["filteredRecords"] = len(domains)
        return doc

    def finish(self, sess):
        sess["loggedIn"] = True
        domain = sess.get("domain") or self.config["domains"][0]
        return {"Success": True, "version": VERSION,
                "CustomObject": {"NextStep": "LoginStep", "User": sess["user"],
                                 "DomainPK": domain["DomainPK"], "DomainName": domain["DomainName"]}}

    def save_step(self, sess, step, params, doc):
        point = {"user": "user", "password": "passwordSubmit", "SetupInernalAuth2": "2faSubmit",
                 "UserNoticeAcknowledgment": "noticeSubmit", "GetDomain": "domainSubmit"}.get(step)
        refusal = point and self.refusal(point)
        if refusal:
            return refusal
        if step == "user":
            sess["user"] = field(doc, 0, "user")
        elif step == "password":
            if self.config["users"].get(sess["user"]) != field(doc, 0, "pwd"):
                return {"Success": True, "CustomObject": {"NextStep": "UserName",
                                                          "Message": "Invalid username or password"}}
        elif step == "SetupInernalAuth2":
            error = self.check_second_factor(sess, doc)
            if error:
                return refused(error)
        elif step == "GetDomain":
            wanted = str(params.get("DomainPK", "")).lower()
            chosen = [d for d in self.config["domains"] if d["DomainPK"].lower() == wanted]
            if not chosen:
                return refused("unknown domain")
            sess["domain"] = chosen[0]
        elif step not in ("UserNoticeAcknowledgment",):
            return refused("nothing to save at step %s" % step)
        sess["pos"] += 1
        following = sess["flow"][sess["pos"]]
        return {"Success": True, "CustomObject": {} if following is None else {"NextStep": following}}

    def check_second_factor(self, sess, doc):
        tf = self.config["twoFactor"]
        code = field(doc, 0, "authCode")
        if not code_ok(tf["key"], code):
            return "invalid code"
        if tf["mode"] == "setup":
            sess["issuedKeyCodes"].append(code)
            tf["mode"] = "answer"
        return None

    # --- documents of a logged-in session -----------------------------------------------------

    def logged_in(self, docid, sess, params, doc):
        if sess is None or not sess["loggedIn"] or sess["loggedOut"]:
            return refused("not logged in")
        handlers = {
            "SS_Disconnect": lambda: self.disconnect(sess),
            "ADM_PA_Change_My_Password_Get_Empty": lambda: self.refusal("pwdGetEmpty") or table(
                self.config["pwdColumns"], [["" for _ in self.config["pwdColumns"]]]),
            "ADM_PA_Change_Password": lambda: self.change_password(sess, doc),
            "HL7_Socket_Document_Empty": self.hl7_empty,
            "HL7_Socket_Document_Add": lambda: self.hl7_add(doc),
            "File_Database_Store": lambda: self.announce(params),
            "FILE_Upload_Chunk": lambda: self.chunk(params),
        }
        handler = handlers.get(docid)
        return handler() if handler else refused("unknown document %s" % docid)

    def disconnect(self, sess):
        sess["loggedOut"] = True
        return {"Success": True}

    def change_password(self, sess, doc):
        refusal = self.refusal("pwdChange")
        if refusal:
            return refusal
        users, new = self.config["users"], field(doc, 0, "NewPassword")
        if users.get(sess["user"]) != field(doc, 0, "CurrentPassword"):
            return refused("current password is wrong")
        if "repeatPassword" in self.config["pwdColumns"] and field(doc, 0, "repeatPassword") != new:
            return refused("passwords differ")
        if not isinstance(new, str) or not new:
            return refused("no new password")
        users[sess["user"]] = new
        return {"Success": True}

    def hl7_empty(self):
        refusal = self.refusal("hl7Empty")
        if refusal:
            return refusal
        names = ["hl7_dc_pk", "hl7_dc_name", "hl7_dc_port"]
        row = ["", "", ""]
        if not self.config["hl7NoToken"]:
            names.append("hl7_dc_name_token")
            row.append(secrets.token_hex(8))
        return table(names, [row])

    def hl7_add(self, doc):
        refusal = self.refusal("hl7Add") or self.refusal("hl7Add:%s" % field(doc, 0, "hl7_dc_name"))
        if refusal:
            return refusal
        token = field(doc, 0, "hl7_dc_name_token")
        upload = self.uploads.get(token)
        if upload is None or not upload["complete"]:
            return refused("no complete upload under the file token")
        self.hl7_docs.append({"name": field(doc, 0, "hl7_dc_name"), "token": token})
        return {"Success": True}

    def announce(self, params):
        doc = params.get("Document")
        refusal = self.refusal("announce") or self.refusal("announce:%s" % field(doc, 0, "FileName"))
        if refusal:
            return refusal
        token = field(doc, 0, "FileToken")
        size = field(doc, 0, "FileSize")
        if not isinstance(token, str) or not token or not isinstance(size, int) or size < 0:
            return refused("bad announcement")
        self.uploads[token] = {"fileName": field(doc, 0, "FileName"), "fileSize": size,
                               "docID": field(doc, 0, "docID"), "sessionToken": params.get("sessionToken"),
                               "chunks": [], "complete": size == 0, "data": bytearray()}
        return {"Success": True}

    def chunk(self, params):
        doc = params.get("Document")
        num, total = field(doc, 0, "CurrentChunkNum"), field(doc, 0, "TotalChunks")
        refusal = self.refusal("chunk") or self.refusal("chunk:%s" % num)
        if refusal:
            return refusal
        upload = self.uploads.get(field(doc, 0, "FileToken"))
        if upload is None:
            return refused("chunk for an unannounced file")
        chunks = upload["chunks"]
        if num != len(chunks) + 1 or (chunks and total != chunks[0]["total"]) or num > total:
            return refused("chunk %s of %s out of order" % (num, total))
        if field(doc, 0, "FileSize") != upload["fileSize"]:
            return refused("file size differs from the announcement")
        data = field(doc, 0, "Data")
        try:
            raw = base64.b64decode(data["="], validate=True)
        except (TypeError, KeyError, ValueError):
            return refused("chunk data is not base64")
        upload["data"] += raw
        chunks.append({"num": num, "total": total, "size": len(raw)})
        upload["complete"] = num == total and len(upload["data"]) == upload["fileSize"]
        return {"Success": True}


def strip_chunk_data(params):
    """The parameters as logged: a chunk's base64 text is replaced by its decoded length."""
    params = json.loads(json.dumps(params))
    data = field(params.get("Document"), 0, "Data")
    if isinstance(data, dict) and isinstance(data.get("="), str):
        data["="] = {"bytes": len(base64.b64decode(data["="]))}
    return params


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so connection reuse per session can be counted
    # A reply's head and body leave in one write (flushed after each request): written apart, the
    # body would wait for the client's delayed acknowledgement of the head, some 40 ms a request.
    wbufsize = 1 << 16

    def setup(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def date_time_string(self, timestamp=None):
        at = time.time() if timestamp is None else timestamp
        return super().date_time_string(at + self.server.state.config["dateOffsetSeconds"])

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        state = self.server.state
        path = self.path.split("?")[0]
        if path.startswith("/_fake/"):
            return self.control(state, path, body)
        record = {}
        with state.lock:
            status, shape = state.config["status"], state.config["replyShape"]
            doc, cookie = self.api(state, path, body, record)
            doc = state.drop_columns(doc)
            delay = state.delay(record.get("docId"))
        if delay:
            time.sleep(delay)
        with state.lock:
            # Before the reply leaves, so a client that has its reply finds the request answered.
            record["answered"] = state.event()
            sess = state.sessions.get(record.get("session"))
            if sess is not None:
                sess["atOnce"] -= 1
        self.reply(status, self.envelope(doc, "html" if doc is GARBLED else shape), cookie)

    def api(self, state, path, body, record):
        """The reply document and the cookie to set; `record` becomes the request's record."""
        try:
            pl = json.loads(body)["o"]["i"]
            params = pl["params"]
            docid = params["requestedDocumentID"]
        except (ValueError, KeyError, TypeError):
            return refused("bad request envelope"), None
        sess_id = self.session_cookie()
        sess = state.sessions.get(sess_id)
        if sess is not None:
            sess["ports"].add(self.client_address[1])
            sess["atOnce"] += 1
            sess["mostAtOnce"] = max(sess["mostAtOnce"], sess["atOnce"])
        document = pl.get("Document")
        record.update({"path": path, "docId": docid, "params": strip_chunk_data(params), "document": document,
                       "session": sess_id if sess else None, "cookie": self.headers.get("Cookie", ""),
                       "connection": self.client_address[1], "arrived": state.event()})
        state.requests.append(record)
        if docid in ("SS_GetCurrentAuthStepDoc", "SS_SaveCurrentAuthStepDoc"):
            doc, new_id = state.login(sess_id, sess, params, document, docid == "SS_SaveCurrentAuthStepDoc")
            if new_id:
                state.sessions[new_id]["ports"].add(self.client_address[1])
                return doc, "%s=%s; Path=/; HttpOnly" % (COOKIE, new_id)
            return doc, None
        return state.logged_in(docid, sess, params, document), None

    def session_cookie(self):
        for part in self.headers.get("Cookie", "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == COOKIE:
                return value
        return None

    @staticmethod
    def envelope(doc, shape):
        if shape == "html":
            return b"<html><body><h1>502 Bad Gateway</h1></body></html>"
        cmds = [{"o": {"i": doc}}]
        if shape == "twoCmds":
            cmds.append({"o": {"i": doc}})
        elif shape == "missingO":
            cmds = [{"i": doc}]
        return json.dumps({"o": {"i": {"cmds": cmds}}}).encode()

    def control(self, state, path, body):
        with state.lock:
            if path == "/_fake/config":
                state.config.update(json.loads(body or b"{}"))
                return self.reply(200, b"{}")
            if path == "/_fake/state":
                return self.reply(200, json.dumps(state.dump()).encode())
            if path == "/_fake/reset":
                state.reset()
                return self.reply(200, b"{}")
            if path == "/_fake/file":
                upload = state.uploads.get(json.loads(body)["token"])
                return self.reply(200 if upload else 404, bytes(upload["data"]) if upload else b"")
        self.reply(404, b"no such control route")

    def reply(self, code, body, cookie=None):
        self.send_response(code)
        if cookie:
            self.send_header("Set-Cookie", cookie)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--control", type=int, required=True, help="the test's control port on 127.0.0.1")
    parser.add_argument("--tls", action="store_true", help="serve HTTPS with a new self-signed certificate")
    parser.add_argument("--config", default="{}", help="knobs as JSON, merged over the defaults")
    args = parser.parse_args()

    server = loopback_server.QuietServer(("127.0.0.1", 0), Handler)
    server.state = State(json.loads(args.config))
    inspection = loopback_server.QuietServer(("127.0.0.1", 0), Handler)
    inspection.state = server.state
    loopback_server.serve_under_control(args.control, server, args.tls, [("inspect", inspection)])


if __name__ == "__main__":
    main()
