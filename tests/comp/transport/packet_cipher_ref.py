#!/usr/bin/env python3
"""Reference model of the enciphered avertp media packet, written from the
format's rules alone (AES-CBC from python3-cryptography, XXH32 from
python3-xxhash); it shares no code with the engine.

Reads one request per line from standard input and answers one line each:
  enc <key hex> <clear packet hex>      -> enciphered packet hex, or CLEAR
                                           when the packet goes unchanged
  dec <key hex> <enciphered packet hex> -> clear packet hex, or FAIL
"""
import sys

import xxhash
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

TRAILER = 6


def clear_header_length(packet):
    klass = packet[0] >> 4
    if klass == 2:
        return 22
    if klass == 3:
        if (packet[12] >> 2) & 0x0F == 1:  # layered video: descriptor stays clear
            return 25 + 2 * ((packet[22] >> 4) & 3)
        return 22
    return None


def vector(packet):
    seq = packet[17:19] if packet[0] >> 4 == 2 else packet[14:16]
    return bytes(seq) + bytes(14)


def encrypt(key, packet):
    h = clear_header_length(packet)
    if h is None or len(packet) - h < 1:
        return None
    payload = packet[h:]
    pad = (16 - len(payload) % 16) % 16
    enc = Cipher(algorithms.AES(key), modes.CBC(vector(packet))).encryptor()
    body = enc.update(payload + bytes(pad)) + enc.finalize()
    digest = xxhash.xxh32_intdigest(payload, seed=0).to_bytes(4, "big")
    return bytes([packet[0] | 0x01]) + packet[1:h] + body + digest + bytes([pad, 0])


def decrypt(key, packet):
    h = clear_header_length(packet)
    if h is None or len(packet) <= h + TRAILER:
        return None
    digest = int.from_bytes(packet[-6:-2], "big")
    pad = packet[-2] & 0x0F
    body = packet[h:-TRAILER]
    if len(body) % 16 != 0 or len(body) - pad < 1:
        return None
    dec = Cipher(algorithms.AES(key), modes.CBC(vector(packet))).decryptor()
    clear = (dec.update(body) + dec.finalize())[: len(body) - pad]
    if xxhash.xxh32_intdigest(clear, seed=0) != digest:
        return None
    return bytes([packet[0] & 0xFE]) + packet[1:h] + clear


def main():
    for line in sys.stdin:
        parts = line.split()
        if len(parts) != 3:
            continue
        op, key, packet = parts[0], bytes.fromhex(parts[1]), bytes.fromhex(parts[2])
        if op == "enc":
            out = encrypt(key, packet)
            print("CLEAR" if out is None else out.hex())
        else:
            out = decrypt(key, packet)
            print("FAIL" if out is None else out.hex())


if __name__ == "__main__":
    main()
