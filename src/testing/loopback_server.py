"""What the loopback test servers share: a quiet threading HTTP server, a self-signed certificate for
127.0.0.1, and the control-connection protocol by which a test starts and stops a server.

The protocol: the server connects to the test's control port on 127.0.0.1, announces "port N" (with
TLS also "ca PATH" of its certificate, then any extra "label N" lines), then "ready", and serves
until the test closes the control connection; closing its own end is its last act.
"""

import http.server
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up (time limits, rejected certificates) are expected here


def make_certificate(directory):
    cert, key = directory + "/cert.pem", directory + "/key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-keyout", key, "-out", cert,
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def serve_under_control(control_port, server, tls=False, extra=()):
    """Serves `server` (and each (label, server) of `extra`) until the test lets go of the control
    connection."""
    control = socket.create_connection(("127.0.0.1", control_port))
    announce = ["port %d" % server.server_address[1]]
    workdir = None
    if tls:
        workdir = tempfile.mkdtemp(prefix="ks_loopback_server_")
        cert, key = make_certificate(workdir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        # The handshake runs in the request's thread, so a stuck client cannot block accepting.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        announce.append("ca " + cert)
    for label, other in extra:
        announce.append("%s %d" % (label, other.server_address[1]))
    announce.append("ready")
    control.sendall(("\n".join(announce) + "\n").encode())

    servers = [server] + [other for _, other in extra]
    for serving in servers:
        threading.Thread(target=serving.serve_forever, args=(0.05,), daemon=True).start()
    while control.recv(1024):
        pass
    for serving in servers:
        serving.shutdown()
        serving.server_close()
    if workdir:
        shutil.rmtree(workdir, ignore_errors=True)
    control.close()  # last: the test waits for this before it goes on
