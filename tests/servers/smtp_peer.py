#!/usr/bin/python3
"""A loopback SMTP peer for the mail tests (aiosmtpd).

--mode plain|starttls|implicit; --mechs the AUTH mechanisms it offers (PLAIN, LOGIN, CRAM-MD5),
also on a plain connection. It takes the user "mailer" with the password "s3cret". Each message
is saved as <dir>/mail-<n>.json with the envelope, the mechanism used and the message text.
Writes its port to <dir>/port.
"""
import argparse, asyncio, base64, hashlib, hmac, json, os, socket, ssl, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword, SMTP

ap = argparse.ArgumentParser()
ap.add_argument("--dir", required=True)
ap.add_argument("--mode", default="plain")
ap.add_argument("--mechs", default="PLAIN,LOGIN,CRAM-MD5")
ap.add_argument("--cert")
ap.add_argument("--key")
args = ap.parse_args()
USER, PASSWORD = b"mailer", b"s3cret"
count = [0]


class Handler:
    async def handle_DATA(self, server, session, envelope):
        count[0] += 1
        rec = {"from": envelope.mail_from, "to": envelope.rcpt_tos, "mech": getattr(session, "vorn_mech", ""),
               "tls": session.ssl is not None, "data": envelope.content.decode("utf-8", "replace")}
        with open(os.path.join(args.dir, "mail-%d.json" % count[0]), "w") as f:
            json.dump(rec, f)
        return "250 OK"

    async def auth_CRAM__MD5(self, server, sargs):
        challenge = ("<%d.%d@peer>" % (os.getpid(), time.time_ns())).encode()
        resp = await server.challenge_auth(challenge)
        try:
            user, digest = resp.split(b" ", 1)  # challenge_auth gives the decoded answer
        except Exception:
            return AuthResult(success=False, handled=False)
        want = hmac.new(PASSWORD, challenge, hashlib.md5).hexdigest().encode()
        ok = user == USER and hmac.compare_digest(digest, want)
        server.session.vorn_mech = "CRAM-MD5"
        return AuthResult(success=ok, handled=False)


def authenticator(server, session, envelope, mechanism, auth_data):
    session.vorn_mech = mechanism
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == USER and auth_data.password == PASSWORD
    return AuthResult(success=ok)


offered = set(args.mechs.split(",")) if args.mechs else set()
exclude = [m for m in ("PLAIN", "LOGIN", "CRAM-MD5") if m not in offered]
ctx = None
if args.cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)

s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
kw = dict(authenticator=authenticator, auth_require_tls=False, auth_exclude_mechanism=exclude)
if args.mode == "starttls":
    kw["tls_context"] = ctx
if not offered:
    kw.pop("authenticator")
c = Controller(Handler(), hostname="127.0.0.1", port=port, ssl_context=ctx if args.mode == "implicit" else None,
               server_hostname="127.0.0.1", **kw)
c.start()
with open(os.path.join(args.dir, "port.tmp"), "w") as f:
    f.write(str(port))
os.rename(os.path.join(args.dir, "port.tmp"), os.path.join(args.dir, "port"))
while True:
    time.sleep(3600)
