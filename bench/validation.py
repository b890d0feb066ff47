"""Validation beside the Python libraries a user would otherwise pick,
interleaved; every contender produces a bool per value.

1. Static checks over 100,000 values (a mix of valid and invalid ones):
   TALQValidationModule's e-mail, user-name, password, IP and URL checks
   (the result's text compared with "Validation passed", the only bool a
   result gives Python) beside the same patterns in `re`, `validators`,
   `email-validator` (syntax only, no DNS) and, for URLs, `ada-url`; time
   per value.
2. TALQSchemaValidator.validate_json (its result made a bool the same way) of 1 KB and 100 KB
   documents (an object checked for its type and five required members, a
   string checked for type, length bounds and a pattern) and of a 100 KB
   object found last in an enum of 51 objects, beside json.loads plus
   `jsonschema` (a prepared Draft 7 validator, is_valid) and `fastjsonschema`
   (a compiled validator, its exception turned into a bool).
3. Not a pair: a pattern that backtracks exponentially elsewhere, (a+)+$,
   against 100 KB of "a" followed by "!" (printed, time per call).
"""
import json
import os
import sys
import time

sys.path[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")

import ada_url  # noqa: E402
import email_validator  # noqa: E402
import fastjsonschema  # noqa: E402
import jsonschema  # noqa: E402
import re  # noqa: E402
import validators  # noqa: E402

from harness import Bench, timed  # noqa: E402

EMAIL = re.compile(r"^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$")
USER = re.compile(r"^[a-zA-Z0-9]+$")
IP = re.compile(r"^(\d{1,3}\.){3}\d{1,3}$")
# A result tells its validity only through its text.
PASSED = "Validation passed"


def values(kind, n):
    samples = {
        "email": ["user.name+tag@example.com", "x", "a@b.c", "first_last@sub.domain.org", "bad@@example.com"],
        "username": ["user1", "ab", "a_b", "JohnSmith2024", "x" * 40],
        "password": ["correct horse", "   ", "short", "p4ssw0rd!", "a" * 20],
        "ip": ["192.168.1.1", "300.1.1.1", "1.2.3", "10.0.0.255", "001.002.003.004"],
        "url": ["https://example.com/path?q=1", "example.com", "mailto:user@example.com", "http://", "http://0x7f.1/"],
    }[kind]
    return [samples[i % len(samples)] for i in range(n)]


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


def as_bool(fn):
    def check(value):
        return bool(fn(value))
    return check


def static_checks(bench, talq):
    M = talq.validation.TALQValidationModule
    n = bench.n(100_000, 2_000)
    rows = [
        ("email", M.validate_email, [("re", re_email), ("validators", as_bool(validators.email)),
                                     ("email-validator", email_validator_check)]),
        ("username", M.validate_username, [("re", re_username)]),
        ("password", M.validate_password, [("re", re_password)]),
        ("ip", M.validate_ip, [("re", re_ip), ("validators", as_bool(validators.ipv4))]),
        ("url", M.validate_url, [("ada-url", ada_url.check_url), ("validators", as_bool(validators.url))]),
    ]
    for kind, check, peers in rows:
        data = values(kind, n)

        def ours(value, check=check):
            return str(check(value)) == PASSED

        for name, fn in peers:
            def side(f):
                return lambda _: timed(lambda: [f(x) for x in data], 1) / n
            bench.pair_timers(f"{kind} check (per value)", name, side(ours), side(fn))


def object_document(size):
    doc = {"id": 12345, "name": "Ada Lovelace", "email": "ada@example.com", "active": True,
           "tags": [f"tag-{i}" for i in range(20)],
           "address": {"street": "12 Example Road", "city": "London", "zip": "NW1 2AB"},
           "scores": [i * 1.5 for i in range(30)], "notes": "x" * 450, "records": []}
    i = 0
    while len(json.dumps(doc)) < size - 120:
        doc["records"].append({"n": i, "label": f"record {i}", "ok": i % 3 == 0, "weight": i / 7})
        i += 1
    if not doc["records"]:
        del doc["records"]
    return json.dumps(doc)


def schema_cases():
    object_schema = {"type": "object", "required": ["id", "name", "email", "tags", "address"]}
    string_schema = {"type": "string", "minLength": 10, "maxLength": 200_000, "pattern": "^[a-z]+$"}
    out = []
    for label, size in (("1 KB", 1000), ("100 KB", 100_000)):
        out.append((f"object {label}", object_schema, object_document(size)))
        out.append((f"string {label}", string_schema, json.dumps("a" * (size - 2))))
    wide = {f"member {i}": i for i in range(6000)}
    out.append(("enum 100 KB", {"enum": [{"member 0": -i} for i in range(50)] + [wide]}, json.dumps(wide)))
    return out


def schema_checks(bench, talq):
    for name, schema, doc in schema_cases():
        validator = talq.validation.TALQSchemaValidator(json.dumps(schema))
        draft7 = jsonschema.Draft7Validator(schema)
        compiled = fastjsonschema.compile(schema)

        def fast(doc=doc, compiled=compiled):
            try:
                compiled(json.loads(doc))
                return True
            except fastjsonschema.JsonSchemaException:
                return False

        def ours(doc=doc, validator=validator):
            return str(validator.validate_json(doc)) == PASSED

        assert ours() and draft7.is_valid(json.loads(doc)) and fast()
        number = max(5, int(2_000_000 / len(doc)))
        bench.pair(f"validate_json {name}", "jsonschema", ours, lambda: draft7.is_valid(json.loads(doc)), number)
        bench.pair(f"validate_json {name}", "fastjsonschema", ours, fast, number)


def main():
    bench = Bench(__doc__)
    import talq
    static_checks(bench, talq)
    schema_checks(bench, talq)
    validator = talq.validation.TALQSchemaValidator('{"pattern":"(a+)+$"}')
    doc = '"' + "a" * 100_000 + '!"'
    start = time.perf_counter()
    assert "does not match" in str(validator.validate_json(doc))
    print(f"(a+)+$ against 100 KB of 'a' and '!': {(time.perf_counter() - start) * 1000:.2f} ms (talq only)")
    bench.done()


if __name__ == "__main__":
    main()
