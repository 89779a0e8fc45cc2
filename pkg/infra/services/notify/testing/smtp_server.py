#!/usr/bin/python3
"""A local SMTP server for the notification tests, over Debian's aiosmtpd.

Listens on 127.0.0.1 at a free port, writes that port to --port-file once it
accepts connections, and stores every message it takes as <n>.eml (the bytes
of DATA as received, after the dot-unstuffing of the protocol) with <n>.json
(envelope sender, recipients, the login used, whether the session ran over
TLS, and the decoded Subject). Modes: plain, starttls (STARTTLS offered and
required before AUTH), tls (implicit TLS). --auth is "none" (AUTH not
offered), "refuse" (AUTH offered, every login refused) or user:password. --reject-rcpt refuses every recipient.
"""
import argparse
import asyncio
import email
import email.header
import email.policy
import json
import os
import socket
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Recorder:
    def __init__(self, out, hide_auth, implicit_tls, reject_rcpt):
        self.out = out
        self.reject_rcpt = reject_rcpt
        self.implicit_tls = implicit_tls
        self.hide_auth = hide_auth
        self.count = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.hide_auth:
            responses = [r for r in responses if not r[4:].startswith("AUTH")]
            # The last line of a reply has a space after the code.
            if responses:
                responses[-1] = "250 " + responses[-1][4:]
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.reject_rcpt:
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.out, "%03d" % self.count)
        raw = envelope.original_content
        msg = email.message_from_bytes(raw, policy=email.policy.compat32)
        subject = msg.get("Subject", "")
        decoded = str(email.header.make_header(email.header.decode_header(subject)))
        login = session.auth_data if session.authenticated else None
        if isinstance(login, LoginPassword):
            login = login.login.decode() + ":" + login.password.decode()
        elif isinstance(login, bytes):
            login = login.decode()
        meta = {
            "ehlo": session.host_name,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": login,
            "tls": self.implicit_tls or session.ssl is not None,
            "subject": decoded,
        }
        with open(base + ".eml.tmp", "wb") as f:
            f.write(raw)
        with open(base + ".json.tmp", "w") as f:
            json.dump(meta, f)
        os.rename(base + ".eml.tmp", base + ".eml")
        os.rename(base + ".json.tmp", base + ".json")
        return "250 OK"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=["plain", "starttls", "tls"], required=True)
    p.add_argument("--auth", default="none")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--out", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--reject-rcpt", action="store_true", help="refuse every recipient")
    a = p.parse_args()

    ctx = None
    if a.mode != "plain":
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        if a.auth in ("none", "refuse") or not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        want_user, _, want_pw = a.auth.partition(":")
        ok = auth_data.login.decode() == want_user and auth_data.password.decode() == want_pw
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    # AUTH waits for STARTTLS where it is offered; an implicit TLS session
    # is encrypted from the start (aiosmtpd does not count it as TLS).
    kwargs = dict(authenticator=authenticator, auth_require_tls=a.mode == "starttls")
    if a.mode == "starttls":
        kwargs.update(tls_context=ctx, require_starttls=True)
    handler = Recorder(a.out, hide_auth=a.auth == "none", implicit_tls=a.mode == "tls",
                       reject_rcpt=a.reject_rcpt)
    # The controller connects to its own port to see it serve, so it needs
    # the number beforehand: take one the kernel has just handed out.
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    ctrl = Controller(handler, hostname="127.0.0.1", port=port,
                      ssl_context=ctx if a.mode == "tls" else None,
                      server_hostname="localhost", **kwargs)
    ctrl.start()
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(a.port_file + ".tmp", a.port_file)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        ctrl.stop()


if __name__ == "__main__":
    sys.exit(main())
