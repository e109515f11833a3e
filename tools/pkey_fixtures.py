#!/usr/bin/env python3
"""The public-key tests' fixtures, made with the openssl tool:

    pkey_fixtures.py OUTPUT.h

an RSA-2048 private key as unencrypted PKCS#8 DER, an EC (P-256) PKCS#8
key, a fixed 32-byte digest with its PKCS#1 v1.5 SHA-256 signature, a
PKCS#1 v1.5 ciphertext of a fixed message, and that message; a CA
certificate (O = Beta, CN = Key), the same with its serial changed (so its
self-signature no longer checks out), and an end certificate it signs for
the first key (O = Norva Test, CN = Norva Test end key), with the
description the end certificate's key gets; a second CA with its own end
certificate; a "rogue" certificate that the first end key signs. Then
detached signed messages over a fixed blob: by the first end key without
and with authenticated attributes, by the second CA's end key, and by the
rogue key with the first end certificate carried as its issuer, and by the
first CA's own key with no certificate carried. Written as
a C++ header of byte arrays (only when its text changes).

Run by hand; its output is committed as
crypto/asymmetric_keys/fixtures/pkey_fixtures.h (then `make format`), so
that builds do not differ by fresh keys. The certificates are valid for
ten years from the run.
"""

import os
import subprocess
import sys
import tempfile

from generated_file import write_if_changed

DIGEST = bytes(range(0x40, 0x60))
MESSAGE = b"a message for the public-key test, padded by pkcs1"
BLOB = bytes((i * 7 + 3) % 256 for i in range(300))
END_EXT = ("subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
           "basicConstraints=CA:FALSE\n")


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout


def array(name, data):
    body = ", ".join("0x%02x" % b for b in data)
    return "constexpr unsigned char %s[%d] = {%s};\n" % (name, len(data), body)


class Maker:
    def __init__(self, tmp):
        self.tmp = tmp

    def path(self, name):
        return os.path.join(self.tmp, name)

    def key(self, name):
        out = self.path(name + ".key")
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", out)
        return out

    def ca(self, name, subject, serial):
        key = self.key(name)
        crt = self.path(name + ".crt")
        openssl("req", "-x509", "-new", "-key", key, "-subj", subject, "-days", "3650",
                "-set_serial", serial, "-out", crt)
        return key, crt

    def issued(self, name, key, subject, ca, serial):
        """A certificate for key, signed by ca (key, certificate)."""
        csr = self.path(name + ".csr")
        openssl("req", "-new", "-key", key, "-subj", subject, "-out", csr)
        ext = self.path("end.ext")
        with open(ext, "w") as f:
            f.write(END_EXT)
        crt = self.path(name + ".crt")
        openssl("x509", "-req", "-in", csr, "-CA", ca[1], "-CAkey", ca[0], "-days", "3650",
                "-set_serial", serial, "-extfile", ext, "-out", crt)
        return crt

    def signed(self, blob, signer, key, *extra):
        return openssl("cms", "-sign", "-binary", "-in", blob, "-signer", signer, "-inkey", key,
                       "-outform", "DER", *extra)


def tlv(data, at):
    """The header length and contents length of the element at an offset."""
    n = data[at + 1]
    if n < 0x80:
        return 2, n
    k = n & 0x7f
    return 2 + k, int.from_bytes(data[at + 2:at + 2 + k], "big")


def subject_contents(cert):
    """The contents of a certificate's subject Name (the key's name identifier)."""
    hdr, _ = tlv(cert, 0)
    at = hdr
    hdr, _ = tlv(cert, at)  # the signed part
    at += hdr
    fields = []
    while len(fields) < 6:
        h, n = tlv(cert, at)
        fields.append((at, h, n))
        at += h + n
    if cert[fields[0][0]] != 0xa0:  # no version: the subject is one field earlier
        fields.insert(0, None)
    at, h, n = fields[5]
    return cert[at + h:at + h + n]


def der(crt):
    return openssl("x509", "-in", crt, "-outform", "DER")


def main():
    out = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        m = Maker(tmp)
        key = m.key("end")
        pkcs8 = openssl("pkcs8", "-topk8", "-nocrypt", "-in", key, "-outform", "DER")
        ec_key = m.path("ec.pem")
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", ec_key)
        ec = openssl("pkcs8", "-topk8", "-nocrypt", "-in", ec_key, "-outform", "DER")
        digest = m.path("digest")
        with open(digest, "wb") as f:
            f.write(DIGEST)
        sig = openssl("pkeyutl", "-sign", "-inkey", key, "-in", digest, "-pkeyopt",
                      "digest:sha256", "-pkeyopt", "rsa_padding_mode:pkcs1")
        msg = m.path("msg")
        with open(msg, "wb") as f:
            f.write(MESSAGE)
        ct = openssl("pkeyutl", "-encrypt", "-inkey", key, "-in", msg, "-pkeyopt",
                     "rsa_padding_mode:pkcs1")
        ca = m.ca("ca", "/O=Beta/CN=Key", "0x77")
        ca_der = der(ca[1])
        # The serial 02 01 77 becomes 02 01 78: the signed part changes.
        at = ca_der.index(bytes([0x02, 0x01, 0x77]))
        bad_ca = ca_der[:at + 2] + bytes([0x78]) + ca_der[at + 3:]
        end = m.issued("endcert", key, "/O=Norva Test/CN=Norva Test end key", ca, "0x1001")
        end_der = der(end)
        skid = openssl("x509", "-inform", "DER", "-noout", "-ext", "subjectKeyIdentifier",
                       data=end_der).decode().split("\n")[1].strip()
        description = "Norva Test end key: " + skid.replace(":", "").lower()
        ca2 = m.ca("ca2", "/O=Gamma/CN=Second test CA", "0x99")
        key2 = m.key("end2")
        end2 = m.issued("end2cert", key2, "/O=Gamma/CN=Gamma end key", ca2, "0x2001")
        rogue_key = m.key("rogue")
        rogue = m.issued("rogue", rogue_key, "/O=Norva Test/CN=Rogue key", (key, end),
                         "0x3001")
        blob = m.path("blob")
        with open(blob, "wb") as f:
            f.write(BLOB)
        p7_plain = m.signed(blob, end, key, "-noattr")
        p7_attrs = m.signed(blob, end, key, "-nosmimecap")
        p7_ca2 = m.signed(blob, end2, key2, "-noattr")
        p7_rogue = m.signed(blob, rogue, rogue_key, "-noattr", "-certfile", end)
        p7_by_ca = m.signed(blob, ca[1], ca[0], "-noattr", "-nocerts")
        ca2_der, end2_der = der(ca2[1]), der(end2)
    text = "".join(["/* Generated by tools/pkey_fixtures.py with the openssl tool. */\n",
                    "#pragma once\n",
                    array("fx_rsa_pkcs8", pkcs8), array("fx_ec_pkcs8", ec),
                    array("fx_digest", DIGEST), array("fx_signature", sig),
                    array("fx_ciphertext", ct), array("fx_message", MESSAGE),
                    array("fx_ca_cert", ca_der), array("fx_ca_cert_bad_sig", bad_ca),
                    array("fx_end_cert", end_der),
                    "constexpr char fx_end_description[] = \"%s\";\n" % description,
                    array("fx_end_subject", subject_contents(end_der)),
                    array("fx_ca2_cert", ca2_der), array("fx_end2_cert", end2_der),
                    array("fx_blob", BLOB), array("fx_p7_plain", p7_plain),
                    array("fx_p7_attrs", p7_attrs), array("fx_p7_ca2", p7_ca2),
                    array("fx_p7_rogue", p7_rogue), array("fx_p7_by_ca", p7_by_ca)])
    write_if_changed(out, text)


if __name__ == "__main__":
    main()
