"""Token issue and validation and the OAuth authorisation URL: talq (C++,
Google Benchmark) beside PyJWT's encode/decode of the same claims and
urllib.parse.urlencode of the same five values, in one run.

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALQ_BUILD_BENCH=ON
    cmake --build build/bench --target auth_bench
    python3 bench/auth_compare.py build/bench/auth_bench

Tokens and URLs are made only inside the system, so the talq side is
measured in C++; the Python side is a user's alternative for the same work.
"""
import json
import subprocess
import sys
import time
import timeit
from urllib.parse import urlencode

import jwt

SECRET = "benchmark-secret-0123456789abcdef"
ROLES = ["admin", "user"]
PERMISSIONS = ["read:profile", "update:profile", "read:own_data"]
STATE = "state a b&c=d+\u00e9 0123456789"


def per_call_ns(fn, number=20_000, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e9


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/auth_bench"
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.5"],
                         check=True, capture_output=True, text=True).stdout
    talq_ns = {b["name"]: b["real_time"] for b in json.loads(out)["benchmarks"]}

    def claims():
        now = int(time.time())
        return {"sub": "user-12345", "exp": now + 3600, "iat": now, "roles": ROLES, "permissions": PERMISSIONS}

    token = jwt.encode(claims(), SECRET, algorithm="HS256")
    auth_url = "https://auth.example.com/authorize"

    def url():
        return auth_url + "?" + urlencode({
            "client_id": "client-id-123", "redirect_uri": "http://localhost:8080/auth/callback",
            "response_type": "code", "scope": " ".join(["read", "write", "user:email"]), "state": STATE})

    rows = [
        ("issue", "BM_JwtIssue", "PyJWT encode", lambda: jwt.encode(claims(), SECRET, algorithm="HS256")),
        ("validate", "BM_JwtValidate", "PyJWT decode", lambda: jwt.decode(token, SECRET, algorithms=["HS256"])),
        ("auth URL", "BM_OAuthAuthUrl", "urlencode", url),
    ]
    print(f"{'operation':<10} {'talq ns':>10} {'peer':>14} {'peer ns':>10} {'ratio':>8}")
    for name, bench, peer, fn in rows:
        peer_ns = per_call_ns(fn)
        print(f"{name:<10} {talq_ns[bench]:>10.0f} {peer:>14} {peer_ns:>10.0f} {peer_ns / talq_ns[bench]:>7.1f}x")


if __name__ == "__main__":
    main()
