#!/usr/bin/python3
"""spnego_peer.py LEVEL: one SPNEGO exchange between gss-ntlmssp's initiator and acceptor, in this
process, through python3-gssapi (the system's GSSAPI SPNEGO mechanism with NTLMSSP). Credentials
come from a scratch NTLM_USER_FILE; LEVEL is gss-ntlmssp's LM_COMPAT_LEVEL for both sides.

Prints one line per token, c<N>=HEX (client) and s<N>=HEX (server), and the acceptor's exported
session key as key=HEX. Exits 77 when python3-gssapi or gss-ntlmssp is not there."""
import os
import shutil
import sys
import tempfile

SKIP = 77


def main():
    level = sys.argv[1] if len(sys.argv) > 1 else "3"
    try:
        import gssapi
        import gssapi.raw
    except ImportError:
        print("python3-gssapi is not installed", file=sys.stderr)
        return SKIP
    scratch = tempfile.mkdtemp(prefix="spnego-peer-")
    try:
        users = os.path.join(scratch, "users")
        with open(users, "w", encoding="utf-8") as f:
            f.write("DOMAIN:User:Password\n")
        os.environ["NTLM_USER_FILE"] = users
        os.environ["LM_COMPAT_LEVEL"] = level
        spnego = gssapi.OID.from_int_seq("1.3.6.1.5.5.2")
        ntlmssp = gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10")
        if ntlmssp not in gssapi.raw.indicate_mechs():
            print("gss-ntlmssp is not installed", file=sys.stderr)
            return SKIP
        user = gssapi.Name("DOMAIN\\User", gssapi.NameType.user)
        client = gssapi.SecurityContext(
            name=gssapi.Name("HTTP@localhost", gssapi.NameType.hostbased_service),
            creds=gssapi.Credentials(name=user, usage="initiate", mechs=[spnego]),
            mech=spnego, usage="initiate",
            flags=gssapi.RequirementFlag.integrity | gssapi.RequirementFlag.mutual_authentication)
        server = gssapi.SecurityContext(
            creds=gssapi.Credentials(usage="accept", mechs=[spnego]), usage="accept")
        token = client.step()
        for step in range(4):
            print("c%d=%s" % (step, token.hex()))
            answer = server.step(token)
            if answer:
                print("s%d=%s" % (step, answer.hex()))
            if server.complete or not answer:
                break
            token = client.step(answer)
        if not server.complete:
            print("the exchange did not complete", file=sys.stderr)
            return 1
        # GSS_C_INQ_SSPI_SESSION_KEY: the exported session key.
        key = gssapi.raw.inquire_sec_context_by_oid(
            server, gssapi.OID.from_int_seq("1.2.840.113554.1.2.2.5.5"))
        print("key=" + key[0].hex())
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
