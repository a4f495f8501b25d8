#!/usr/bin/env python3
"""Derives the second-source values of the NTLM tests with the openssl command line.

DES (des-ecb), MD4, MD5 and HMAC-MD5 all come from `openssl`; this script only lays out the
inputs (UTF-16LE text, the 56-bit to 64-bit DES key spread, concatenations) as the published
NTLM computations describe them. Run it with python3 and compare its output with the tables in
ntlm_vectors_test.cc.
"""
import subprocess

LEGACY = ["-provider", "legacy", "-provider", "default"]


def run(args, data):
    return subprocess.run(["openssl"] + args, input=data, capture_output=True, check=True).stdout


def md4(data):
    return run(["dgst", "-md4", "-binary"] + LEGACY, data)


def md5(data):
    return run(["dgst", "-md5", "-binary"], data)


def hmac_md5(key, data):
    return run(["dgst", "-md5", "-binary", "-mac", "HMAC", "-macopt", "hexkey:" + key.hex()], data)


def des(key7, block):
    bits = int.from_bytes(key7, "big")
    key8 = bytes((((bits >> (49 - 7 * i)) & 0x7F) << 1) for i in range(8))  # parity is ignored
    return run(["enc", "-des-ecb", "-nopad", "-K", key8.hex()] + LEGACY, block)


def p24(hash16, value):
    k = hash16 + bytes(5)
    return des(k[0:7], value) + des(k[7:14], value) + des(k[14:21], value)


def nt_hash(password):
    return md4(password.encode("utf-16-le"))


def lm_hash(password_utf8):
    k = (password_utf8.upper() + bytes(14))[:14]  # bytes.upper(): ASCII letters only, as in "C"
    return des(k[0:7], b"KGS!@#$%") + des(k[7:14], b"KGS!@#$%")


def v2_hash(password, user_utf16_upper, domain_utf16):
    return hmac_md5(nt_hash(password), user_utf16_upper + domain_utf16)


SC = bytes.fromhex("0123456789abcdef")
CC = bytes.fromhex("aaaaaaaaaaaaaaaa")
# The NTLMv2 client data of the protocol document's worked example (after the 16-byte proof).
TEMP = bytes.fromhex(
    "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000"
    "02000c0044006f006d00610069006e00" "01000c00530065007200760065007200" "00000000" "00000000")


def show(name, value):
    print(f"{name:28s} {value.hex()}")


nt = nt_hash("Password")
lm = lm_hash(b"Password")
show("nt(Password)", nt)
show("lm(Password)", lm)
show("ntlmv1", p24(nt, SC))
show("lmv1", p24(lm, SC))
show("ntlm2", p24(nt, md5(SC + CC)[:8]))
show("v1 session base key", md4(nt))
show("ntlm2 key exchange key", hmac_md5(md4(nt), SC + CC))
v2 = v2_hash("Password", "USER".encode("utf-16-le"), "Domain".encode("utf-16-le"))
show("v2 hash", v2)
proof = hmac_md5(v2, SC + TEMP)
show("ntproof", proof)
show("lmv2", hmac_md5(v2, SC + CC))
show("v2 session base key", hmac_md5(v2, proof))
for pw in ["", "password", "PASSWORD", "ThisIsALongerPassword!", "P\u00e4ssw\u00f6rd\u20ac1",
           "Passw\u00f6rd\u20ac\u20ac"]:
    show(f"nt({pw})", nt_hash(pw))
    show(f"lm({pw})", lm_hash(pw.encode("utf-8")))
show("nt(x*512)", nt_hash("x" * 512))
show("lm(x*512)", lm_hash(b"x" * 512))
for name, user, domain in [
        ("v2 us\u00e9r/Domain", "US\u00e9R", "Domain"),
        ("v2 User/DOMAIN", "USER", "DOMAIN"),
        ("v2 surrogate/Domain", "U\U0001F600", "Domain"),
        ("v2 -/Domain", "", "Domain"),
        ("v2 User/-", "USER", ""),
        ("v2 -/-", "", ""),
        ("v2 a*254/Domain", "A" * 254, "Domain")]:
    show(name, v2_hash("Password", user.encode("utf-16-le"), domain.encode("utf-16-le")))
show("hmac sc only", hmac_md5(v2, SC))
