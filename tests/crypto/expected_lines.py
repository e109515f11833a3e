#!/usr/bin/env python3
"""The lines "crypto: NAME HEX" the crypto self-test kernel prints, computed
by the openssl command-line tool: SHA-1, SHA-256, HMAC-SHA256 (key K),
BLAKE2s-256 (unkeyed), the last 16 bytes of AES-128-CBC (key K[0:16]) and
of AES-256-CTR (key K), zero IV and counter, and AES-128 CMAC (key
K[0:16]) of M = 1024 bytes with byte i = i mod 251, K = bytes 0x00-0x1f.
One line each on standard output, separated by semicolons (a CMake list)."""
import subprocess
import sys

M = bytes(i % 251 for i in range(1024))
K = bytes(range(32))


def openssl(*args):
    return subprocess.run(["openssl", *args], input=M, stdout=subprocess.PIPE,
                          check=True).stdout


def digest(*args):
    return openssl("dgst", "-r", *args).split()[0].decode()


def cipher(name, key):
    out = openssl("enc", "-" + name, "-K", key.hex(), "-iv", "00" * 16, "-nopad")
    return out[-16:].hex()


def main():
    lines = [
        "crypto: sha1 " + digest("-sha1"),
        "crypto: sha256 " + digest("-sha256"),
        "crypto: hmac-sha256 " + digest("-sha256", "-mac", "HMAC", "-macopt",
                                        "hexkey:" + K.hex()),
        "crypto: blake2s " + digest("-blake2s256"),
        "crypto: cbc-aes128 " + cipher("aes-128-cbc", K[:16]),
        "crypto: ctr-aes256 " + cipher("aes-256-ctr", K),
        "crypto: cmac-aes128 " + openssl("mac", "-cipher", "AES-128-CBC", "-macopt",
                                         "hexkey:" + K[:16].hex(), "CMAC").decode().strip().lower(),
    ]
    sys.stdout.write(";".join(lines))


if __name__ == "__main__":
    main()
