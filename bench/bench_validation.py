"""Validation beside the Python libraries a user would otherwise pick.

    PYTHONPATH=build/<dir> python3 bench/bench_validation.py

1. Static checks over 100,000 values (a mix of valid and invalid ones):
   TALQValidationModule's e-mail, user-name, password, IP and URL checks
   beside the same patterns in `re`, `validators`, `email-validator` (syntax
   only, no DNS) and, for URLs, `ada-url` (the same WHATWG parser, called
   from Python). Twice: with every result kept in a list (a batch), where
   talq pays for 100,000 live result objects, and with each result dropped
   at once (a check per request).
2. TALQSchemaValidator.validate_json of a 1 KB document beside json.loads
   plus `jsonschema` (a prepared Draft 7 validator) and `fastjsonschema` (a
   compiled validator), same keywords.
3. A caller pattern that backtracks exponentially elsewhere, (a+)+$, against
   100 KB and 1 MB of "a" followed by "!".
Ratios are peer time / talq time (above 1: talq is faster). Build the
extension in Release mode for meaningful numbers.
"""
import json
import re
import time
import timeit

import ada_url
import email_validator
import fastjsonschema
import jsonschema
import validators

import talq

M = talq.validation.TALQValidationModule
N = 100_000


def values(kind):
    samples = {
        "email": ["user.name+tag@example.com", "x", "a@b.c", "first_last@sub.domain.org", "bad@@example.com"],
        "username": ["user1", "ab", "a_b", "JohnSmith2024", "x" * 40],
        "password": ["correct horse", "   ", "short", "p4ssw0rd!", "a" * 20],
        "ip": ["192.168.1.1", "300.1.1.1", "1.2.3", "10.0.0.255", "001.002.003.004"],
        "url": ["https://example.com/path?q=1", "example.com", "mailto:user@example.com", "http://", "http://0x7f.1/"],
    }[kind]
    return [samples[i % len(samples)] for i in range(N)]


EMAIL = re.compile(r"^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$")
USER = re.compile(r"^[a-zA-Z0-9]+$")
IP = re.compile(r"^(\d{1,3}\.){3}\d{1,3}$")


def re_email(value):
    return bool(EMAIL.search(value)) and len(value.encode()) <= 255


def re_username(value):
    n = len(value.encode())
    return bool(value.strip()) and 3 <= n <= 32 and bool(USER.search(value))


def re_password(value):
    return bool(value.strip()) and len(value.encode()) >= 8


def re_ip(value):
    return bool(IP.search(value)) and all(int(part) <= 255 for part in value.split("."))


def email_validator_check(value):
    try:
        email_validator.validate_email(value, check_deliverability=False)
        return True
    except email_validator.EmailNotValidError:
        return False


def seconds(fn, data, repeat=5):
    """Every result kept in a list."""
    return min(timeit.repeat(lambda: [fn(x) for x in data], number=1, repeat=repeat))


def seconds_dropped(fn, data, repeat=5):
    """Each result dropped at once."""
    return min(timeit.repeat("for x in data: fn(x)", globals={"fn": fn, "data": data}, number=1, repeat=repeat))


def static_checks(timer=seconds, title="results kept"):
    print(f"Static checks, {N:,} values, {title}: ns per value, ratio = peer / talq")
    rows = [
        ("email", M.validate_email, [("re", re_email), ("validators", validators.email),
                                     ("email-validator", email_validator_check)]),
        ("username", M.validate_username, [("re", re_username)]),
        ("password", M.validate_password, [("re", re_password)]),
        ("ip", M.validate_ip, [("re", re_ip), ("validators", validators.ipv4)]),
        ("url", M.validate_url, [("ada-url", ada_url.check_url), ("validators", validators.url)]),
    ]
    print(f"{'check':<10} {'talq ns':>9}   peers")
    for kind, check, peers in rows:
        data = values(kind)
        talq_s = timer(check, data)
        parts = []
        for name, fn in peers:
            peer_s = timer(fn, data, repeat=3)
            parts.append(f"{name} {peer_s / N * 1e9:.0f} ns ({peer_s / talq_s:.1f}x)")
        print(f"{kind:<10} {talq_s / N * 1e9:>9.0f}   " + ", ".join(parts))


def document_1kb():
    doc = {"id": 12345, "name": "Ada Lovelace", "email": "ada@example.com", "active": True,
           "tags": [f"tag-{i}" for i in range(20)],
           "address": {"street": "12 Example Road", "city": "London", "zip": "NW1 2AB"},
           "scores": [i * 1.5 for i in range(30)],
           "notes": "x" * 450}
    text = json.dumps(doc)
    assert 900 <= len(text) <= 1200, len(text)
    return text


def schema_checks():
    print("\nvalidate_json of a 1 KB document: us per call, ratio = peer / talq")
    object_doc = document_1kb()
    string_doc = json.dumps("a" * 1000)
    cases = [
        ("object", {"type": "object", "required": ["id", "name", "email", "tags", "address"]}, object_doc),
        ("string", {"type": "string", "minLength": 10, "maxLength": 2000, "pattern": "^[a-z]+$"}, string_doc),
    ]
    print(f"{'document':<9} {'talq us':>8} {'jsonschema us':>14} {'ratio':>7} {'fastjsonschema us':>18} {'ratio':>7}")
    for name, schema, doc in cases:
        talq_v = talq.validation.TALQSchemaValidator(json.dumps(schema))
        assert str(talq_v.validate_json(doc)) == "Validation passed"
        js = jsonschema.Draft7Validator(schema)
        fjs = fastjsonschema.compile(schema)
        number = 5000
        t = min(timeit.repeat(lambda: talq_v.validate_json(doc), number=number, repeat=5)) / number
        j = min(timeit.repeat(lambda: js.is_valid(json.loads(doc)), number=number, repeat=5)) / number
        f = min(timeit.repeat(lambda: fjs(json.loads(doc)), number=number, repeat=5)) / number
        print(f"{name:<9} {t * 1e6:>8.2f} {j * 1e6:>14.2f} {j / t:>6.1f}x {f * 1e6:>18.2f} {f / t:>6.1f}x")


def pathological_pattern():
    print("\n(a+)+$ against 'a' * n + '!': ms per call")
    validator = talq.validation.TALQSchemaValidator('{"pattern":"(a+)+$"}')
    for n in (100_000, 1_000_000):
        doc = '"' + "a" * n + '!"'
        start = time.perf_counter()
        result = str(validator.validate_json(doc))
        ms = (time.perf_counter() - start) * 1000
        assert "does not match" in result
        print(f"n = {n:>9,}: {ms:8.2f} ms")


if __name__ == "__main__":
    static_checks()
    print()
    static_checks(seconds_dropped, "results dropped")
    schema_checks()
    pathological_pattern()
