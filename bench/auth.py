"""Token issue and validation and the OAuth authorisation URL: talq (C++,
auth_bench) beside PyJWT's encode/decode of the same claims and
urllib.parse.urlencode of the same five values, interleaved round by round.

Tokens and URLs are made only inside the system, so the talq side is
measured in C++; the Python side is a user's alternative for the same work.
"""
import os
import sys
import time
from urllib.parse import urlencode

sys.path[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")

import jwt  # noqa: E402

from harness import Bench, timed  # noqa: E402

SECRET = "benchmark-secret-0123456789abcdef"
ROLES = ["admin", "user"]
PERMISSIONS = ["read:profile", "update:profile", "read:own_data"]
STATE = "state a b&c=d+\u00e9 0123456789"


def main():
    bench = Bench(__doc__)
    binary = bench.binary("auth_bench")
    if not binary:
        bench.skip("auth (C++)", f"no auth_bench in {bench.args.cpp_dir}")
        return bench.done()

    def claims():
        now = int(time.time())
        return {"sub": "user-12345", "exp": now + 3600, "iat": now, "roles": ROLES, "permissions": PERMISSIONS}

    token = jwt.encode(claims(), SECRET, algorithm="HS256")
    auth_url = "https://auth.example.com/authorize"

    def url():
        return auth_url + "?" + urlencode({
            "client_id": "client-id-123", "redirect_uri": "http://localhost:8080/auth/callback",
            "response_type": "code", "scope": " ".join(["read", "write", "user:email"]), "state": STATE})

    for name, bm, peer, fn in (
        ("JWT issue", "BM_JwtIssue", "PyJWT encode", lambda: jwt.encode(claims(), SECRET, algorithm="HS256")),
        ("JWT validate", "BM_JwtValidate", "PyJWT decode", lambda: jwt.decode(token, SECRET, algorithms=["HS256"])),
        ("OAuth auth URL", "BM_OAuthAuthUrl", "urlencode", url),
    ):
        bench.cpp_pair(name, peer, binary, bm, lambda count, fn=fn: timed(fn, count))
    bench.done()


if __name__ == "__main__":
    main()
