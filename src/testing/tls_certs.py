#!/usr/bin/python3
"""Certificates and keys for the TLS tests, made with `openssl` in a directory of their own.

Started by a test through testing_support::ScriptServer: it makes the files, announces "dir PATH",
then "ready", and removes the directory when the test closes the control connection.

Files (every certificate valid for a day; P-256 keys, except one RSA key for the relay's identities,
which every system imports):
  server.p12, server.pass   the relay's identity "relay", issued by the intermediate "Server Sub CA"
                            (which the bundle carries) under the root "Server CA" (server-ca.pem)
  expired.p12               the same kind of identity, expired yesterday (password in server.pass)
  client-ca.pem             "Client CA", the issuer a client certificate must chain to
  good-sender.{pem,key}     a client certificate issued by "Client CA"
  stranger.{pem,key}        a client certificate issued by "Other CA"
  lost-sender.{pem,key}     a client certificate issued by "Client Sub CA", which nobody has; with
                            --aia-port N it names http://127.0.0.1:N/sub.cer as where its issuer is
"""

import argparse
import base64
import os
import shutil
import socket
import subprocess
import tempfile

PASSWORD = "not a secret"

# Wine 8's certificate check calls an ECDSA signature invalid when its r or s is shorter than the
# curve's 32 bytes (a leading zero byte, one signature in 128); forced on a client certificate, it
# failed the check every time. Such a certificate is signed again, up to this many times.
SIGNING_ATTEMPTS = 20


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def der_item(data, at):
    """The contents of the DER item at `at`, and where the next one starts."""
    length, at = data[at + 1], at + 2
    if length & 0x80:
        count = length & 0x7F
        length, at = int.from_bytes(data[at:at + count], "big"), at + count
    return data[at:at + length], at + length


def full_length_signature(pem_path):
    """False for a P-256 ECDSA signature whose r or s is shorter than 32 bytes; True otherwise."""
    with open(pem_path) as f:
        body = f.read().split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    cert, _ = der_item(base64.b64decode("".join(body.split())), 0)
    _, at = der_item(cert, 0)  # the signed part
    _, at = der_item(cert, at)  # the signature's algorithm
    signature, _ = der_item(cert, at)
    value = signature[1:]  # after the count of unused bits
    if not value or value[0] != 0x30:
        return True  # an RSA signature
    pair, _ = der_item(value, 0)
    r, at = der_item(pair, 0)
    s, _ = der_item(pair, at)
    return len(r.lstrip(b"\0")) == 32 and len(s.lstrip(b"\0")) == 32


def signed(make, pem_path):
    """Runs `make` until the certificate it writes has a full-length signature."""
    for _ in range(SIGNING_ATTEMPTS):
        make()
        if full_length_signature(pem_path):
            return


class Maker:
    """One `openssl` run per certificate (key included), with no extensions but those asked for."""

    def __init__(self, directory):
        self.dir = directory
        self.config = self.path("openssl.cnf")
        with open(self.config, "w") as f:
            f.write("[req]\ndistinguished_name = dn\n[dn]\n")
        self.rsa = self.path("rsa.key")
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", self.rsa)

    def path(self, name):
        return os.path.join(self.dir, name)

    def ca(self, name, issuer=None):
        """A root, or an intermediate when `issuer` is given."""
        self.cert(name, issuer, ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign"])

    def leaf(self, name, issuer, usage, extra=()):
        self.cert(name, issuer, ["basicConstraints=critical,CA:FALSE", "extendedKeyUsage=" + usage,
                                 "subjectAltName=IP:127.0.0.1"] + list(extra), rsa=usage == "serverAuth")

    def cert(self, name, issuer, extensions, rsa=False):
        key = ["-key", self.rsa] if rsa else ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                              "-keyout", self.path(name + ".key")]
        signer = ["-CA", self.path(issuer + ".pem"), "-CAkey", self.path(issuer + ".key")] if issuer else []
        added = [arg for ext in extensions for arg in ("-addext", ext)]
        signed(lambda: openssl("req", "-config", self.config, "-x509", *key, *signer, *added, "-out",
                               self.path(name + ".pem"), "-subj", "/CN=" + name, "-days", "1"),
               self.path(name + ".pem"))
        if rsa:
            shutil.copy(self.rsa, self.path(name + ".key"))

    def expired(self, name, issuer):
        """A server certificate with the shared RSA key, expired since yesterday."""
        with open(self.path(name + ".ext"), "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n")
        openssl("req", "-config", self.config, "-new", "-key", self.rsa, "-subj", "/CN=" + name,
                "-out", self.path(name + ".csr"))
        signed(lambda: openssl("x509", "-req", "-in", self.path(name + ".csr"), "-CA", self.path(issuer + ".pem"),
                               "-CAkey", self.path(issuer + ".key"), "-days", "-1", "-extfile",
                               self.path(name + ".ext"), "-out", self.path(name + ".pem")),
               self.path(name + ".pem"))
        shutil.copy(self.rsa, self.path(name + ".key"))

    def p12(self, name, out, chain):
        openssl("pkcs12", "-export", "-in", self.path(name + ".pem"), "-inkey", self.path(name + ".key"),
                "-certfile", self.path(chain + ".pem"), "-out", self.path(out), "-passout", "pass:" + PASSWORD)


def make(directory, aia_port):
    m = Maker(directory)
    m.ca("Server CA")
    m.ca("Server Sub CA", "Server CA")
    m.leaf("relay", "Server Sub CA", "serverAuth")
    m.p12("relay", "server.p12", "Server Sub CA")
    m.expired("expired", "Server Sub CA")
    m.p12("expired", "expired.p12", "Server Sub CA")
    with open(m.path("server.pass"), "w") as f:
        f.write(PASSWORD + "\n")
    shutil.copy(m.path("Server CA.pem"), m.path("server-ca.pem"))

    m.ca("Client CA")
    shutil.copy(m.path("Client CA.pem"), m.path("client-ca.pem"))
    m.leaf("good-sender", "Client CA", "clientAuth")
    m.ca("Other CA")
    m.leaf("stranger", "Other CA", "clientAuth")
    m.ca("Client Sub CA", "Client CA")
    aia = ["authorityInfoAccess=caIssuers;URI:http://127.0.0.1:%d/sub.cer" % aia_port] if aia_port else []
    m.leaf("lost-sender", "Client Sub CA", "clientAuth", extra=aia)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--aia-port", type=int, default=0)
    parser.add_argument("--control", type=int, required=True)
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="ks_tls_certs_")
    control = socket.create_connection(("127.0.0.1", args.control))
    try:
        make(directory, args.aia_port)
        control.sendall(("dir %s\nready\n" % directory).encode())
        while control.recv(1024):
            pass
    finally:
        shutil.rmtree(directory, ignore_errors=True)
        control.close()  # last: the test waits for this before it goes on


if __name__ == "__main__":
    main()
