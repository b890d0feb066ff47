"""The validation submodule from Python: the seven ready-made checks, the
runner, results and severities, and the schema validator."""
import pytest

import talq

v = talq.validation
M = v.TALQValidationModule


def failed(field_messages):
    joined = ", ".join(f"{field}: {message}" for field, message in field_messages)
    return f"Validation failed with {len(field_messages)} error(s): {joined}"


@pytest.mark.parametrize("name", ["TALQValidationError", "TALQSanitizer", "TALQSanitizationConfig",
                                  "TALQValidationModule", "TALQValidationSeverity"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError):
        getattr(v, name)()


@pytest.mark.parametrize("check, args, expected", [
    (M.validate_password, ("   ",), failed([("password", "Value cannot be empty"),
                                             ("password", "Value must be at least 8 characters")])),
    (M.validate_password, ("",), failed([("password", "Value is required")])),
    (M.validate_password, ("long enough",), "Validation passed"),
    (M.validate_username, ("ab",), failed([("username", "Value must be at least 3 characters")])),
    (M.validate_username, ("a_b",), failed([("username", "Value must contain only alphanumeric characters")])),
    (M.validate_username, ("a" * 33,), failed([("username", "Value must be at most 32 characters")])),
    (M.validate_username, ("user1",), "Validation passed"),
    (M.validate_email, ("a" * 250 + "@b.com",), failed([("email", "Value must be at most 255 characters")])),
    (M.validate_email, ("x",), failed([("email", "Invalid email format")])),
    (M.validate_email, ("a@b.co\n",), failed([("email", "Invalid email format")])),
    (M.validate_email, ("A.b+c@EXAMPLE.org",), "Validation passed"),
    (M.validate_ip, ("300.1.1.1",), failed([("ip", "IP address octet out of range")])),
    (M.validate_ip, ("1.1.1.300",), failed([("ip", "IP address octet out of range")])),
    (M.validate_ip, ("1.2.3",), failed([("ip", "Invalid IP address format")])),
    (M.validate_ip, ("1.2.3.4.5",), failed([("ip", "Invalid IP address format")])),
    (M.validate_ip, ("1234.1.1.1",), failed([("ip", "Invalid IP address format")])),
    (M.validate_ip, ("\u0661\u0662\u0663.\u0661.\u0661.\u0661",), failed([("ip", "Invalid IP address format")])),
    (M.validate_ip, ("001.002.003.004",), "Validation passed"),
    (M.validate_ip, ("",), failed([("ip", "Value is required")])),
    (M.validate_length, ("name", "abc", 5, 2), failed([("name", "Value must be at least 5 characters"),
                                                       ("name", "Value must be at most 2 characters")])),
    (M.validate_length, ("name", "\u00e9\u00e9", 4, 4), "Validation passed"),  # bytes, not characters
    (M.validate_not_empty, ("title", " "), failed([("title", "Value cannot be empty")])),
    (M.validate_not_empty, ("title", ""), failed([("title", "Value is required")])),
    (M.validate_not_empty, ("title", " a "), "Validation passed"),
])
def test_ready_made_checks(check, args, expected):
    assert str(check(*args)) == expected


def test_not_empty_trims_exactly_the_white_space_code_points():
    white_space = ("\t\n\u000b\u000c\r \u0085\u00a0\u1680" + "".join(chr(c) for c in range(0x2000, 0x200b))
                   + "\u2028\u2029\u202f\u205f\u3000")
    assert len(white_space) == 25
    assert str(M.validate_not_empty("f", white_space)) == failed([("f", "Value cannot be empty")])
    # Look-alikes without the White_Space property are content.
    for other in ["\u200b", "\u180e", "\ufeff", "\u2060", "\x00", "\x1c"]:
        assert str(M.validate_not_empty("f", white_space + other)) == "Validation passed", repr(other)


@pytest.mark.parametrize("url, ok", [
    ("mailto:user@example.com", True), ("http:example.com", True), ("http://0x7f.1/", True),
    ("https://b\u00fccher.de/", True), ("  https://example.com/a?b=c#d \t", True),
    ("https://example.com/path?query=1", True),
    ("example.com", False), ("http://", False), ("http://1.2.3.256/", False), ("http://a.com:65536/", False),
    ("", False),
])
def test_url_check_follows_the_whatwg_parser(url, ok):
    result = str(M.validate_url(url))
    if ok:
        assert result == "Validation passed"
    elif url:
        assert result == failed([("url", "Invalid URL format")])
    else:
        assert result == failed([("url", "Value is required")])


def test_runner_made_from_python_reports_only_the_missing_value():
    runner = v.TALQValidationRunner("x")
    assert str(runner.validate("")) == failed([("x", "Value is required")])
    assert str(runner.validate_optional(None)) == failed([("x", "Value is required")])
    for value in [" ", "anything", "\x00"]:
        assert str(runner.validate(value)) == "Validation passed"
        assert str(runner.validate_optional(value)) == "Validation passed"


def test_builder_methods_change_it_in_place_and_return_none():
    b = v.TALQValidatorBuilder("field")
    calls = [(b.set_nullable, (True,)), (b.set_optional, (False,)), (b.add_not_empty, ()), (b.add_email, ()),
             (b.add_url, ()), (b.add_ip, ()), (b.add_uuid, ()), (b.add_base64, ()), (b.add_min_length, (0,)),
             (b.add_max_length, (2**64 - 1,)), (b.add_min_value, (-2**63,)), (b.add_max_value, (2**63 - 1,)),
             (b.add_range, (10, -10)), (b.add_alphanumeric, ()), (b.add_numeric, ()), (b.add_contains, ("",))]
    for method, args in calls:
        assert method(*args) is None
    with pytest.raises(OverflowError):
        b.add_min_length(-1)
    with pytest.raises(OverflowError):
        b.add_max_value(2**63)
    with pytest.raises(TypeError, match="argument 'nullable'"):
        b.set_nullable(1)


def test_results_and_severity():
    assert str(v.TALQValidationResult(True)) == "Validation passed"
    assert str(v.TALQValidationResult(False)) == "Validation passed"  # no errors: valid
    assert str(v.TALQValidationResult.success()) == "Validation passed"
    assert str(v.TALQValidationResult.failure([])) == "Validation passed"
    assert str(v.TALQValidationResult.failure(())) == "Validation passed"
    for bad in ["abc", [1], [None]]:
        with pytest.raises(TypeError, match="argument 'errors'"):
            v.TALQValidationResult.failure(bad)
    with pytest.raises(TypeError, match="argument 'is_valid'"):
        v.TALQValidationResult(1)


def test_argument_errors_name_the_argument():
    with pytest.raises(TypeError, match="argument 'value'"):
        M.validate_email(1)
    with pytest.raises(TypeError, match="argument 'field_name'"):
        M.validate_not_empty(None, "x")
    with pytest.raises(OverflowError):
        M.validate_length("f", "x", -1, 2)
    with pytest.raises(OverflowError):
        M.validate_length("f", "x", 0, 2**64)
    with pytest.raises(TypeError, match="argument 'value'"):
        v.TALQValidationRunner("x").validate(None)
    with pytest.raises(TypeError, match="argument 'schema'"):
        v.TALQSchemaValidator(b"{}")
    with pytest.raises(TypeError, match="argument 'data'"):
        v.TALQSchemaValidator("{}").validate_json(1)


def test_checks_called_with_keywords_or_wrong_arguments():
    # The checks take a fast path for plain positional calls; every other
    # call shape must behave as for any other bound function.
    assert str(M.validate_email(value="a@b.co")) == "Validation passed"
    assert str(M.validate_length(field_name="n", value="abc", min=1, max=2)) == failed(
        [("n", "Value must be at most 2 characters")])
    with pytest.raises(TypeError, match=r"^validate_length\(\) missing required argument 'max'$"):
        M.validate_length("n", "abc", 1)
    with pytest.raises(TypeError, match=r"^validate_email\(\) missing required argument 'value'$"):
        M.validate_email()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        M.validate_email("a@b.co", "x")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        M.validate_email(val="a@b.co")
    assert M.validate_not_empty.__doc__ == "validate_not_empty(field_name, value)"
    assert M.validate_ip.__qualname__ == "TALQValidationModule.validate_ip"


def schema_check(schema, document):
    return str(v.TALQSchemaValidator(schema).validate_json(document))


@pytest.mark.parametrize("schema, document, expected", [
    ('{"type":"object"}', "42", [("root", "Expected object, got 42")]),
    ('{"type":"string"}', "[1, 2]", [("root", "Expected string, got [1,2]")]),
    ('{"type":"array"}', '{"b":1,"a":2}', [("root", 'Expected array, got {"a":2,"b":1}')]),
    ('{"type":"array"}', '{"a":1,"a":2}', [("root", 'Expected array, got {"a":2}')]),  # last repeated key wins
    ('{"type":"number"}', '"a\\u0000b\\n\u00e9"', [("root", 'Expected number, got "a\\u0000b\\n\u00e9"')]),
    ('{"type":"integer"}', "5", []), ('{"type":"integer"}', "-5", []),
    ('{"type":"integer"}', "5.0", [("root", "Expected integer, got 5.0")]),
    ('{"type":"integer"}', "1e3", [("root", "Expected integer, got 1000.0")]),
    ('{"type":"integer"}', "9223372036854775808", [("root", "Expected integer, got 9223372036854775808")]),
    ('{"type":"number"}', "9223372036854775808", []), ('{"type":"number"}', "1e3", []),
    ('{"type":"null"}', "1", []), ('{"type":"String"}', "1", []), ('{"type":7}', "1", []),
    ('{"type":"boolean"}', "null", [("root", "Expected boolean, got null")]),
    ('{"required":["name","age",7]}', '{"age":3}', [("name", "Field is required")]),
    ('{"required":["name"]}', "[]", []), ('{"required":["name"]}', '"x"', []),
    ('{"minLength":3,"maxLength":5}', '"ab"', [("root", "String must be at least 3 characters")]),
    ('{"minLength":3,"maxLength":5}', '"abcdef"', [("root", "String must be at most 5 characters")]),
    ('{"minLength":3,"maxLength":5}', '"\u00e9\u00e9"', []),
    ('{"minLength":3,"maxLength":5}', "12", []),
    ('{"minLength":3.0}', '"a"', []), ('{"minLength":-1}', '""', []),
    ('{"maxLength":18446744073709551615}', '"a"', []),
    ('{"pattern":"^[a-z]+$"}', '"abc"', []),
    ('{"pattern":"^[a-z]+$"}', '"Abc"', [("root", "String does not match required pattern")]),
    ('{"pattern":"^[a-z]+$"}', '"abc\\n"', [("root", "String does not match required pattern")]),
    ('{"pattern":"[0-9]"}', '"a1b"', []),
    ('{"pattern":"^\\\\d+$"}', '"\u0661\u0662"', []),  # \d is any Unicode decimal digit
    ('{"pattern":"^[a-z]+$"}', "5", []),
    ('{"enum":["a",1,null]}', '"a"', []), ('{"enum":["a",1,null]}', "1", []), ('{"enum":["a",1,null]}', "null", []),
    ('{"enum":["a",1,null]}', "1.0", [("root", "Value must be one of the allowed values")]),
    ('{"enum":["a",1,null]}', '"b"', [("root", "Value must be one of the allowed values")]),
    ('{"enum":[]}', "null", [("root", "Value must be one of the allowed values")]),
    ('{"enum":[{"a":[1,{"b":2.5}]}]}', '{"a":[1,{"b":2.5}]}', []),
    ('{"enum":[{"a":[1,{"b":2.5}]}]}', '{"a":[1,{"b":2.50001}]}', [("root", "Value must be one of the allowed values")]),
    ('{"type":"string","minLength":2,"enum":["xyz"]}', '"a"',
     [("root", "String must be at least 2 characters"), ("root", "Value must be one of the allowed values")]),
    ('{"type":"integer","required":["k"],"enum":[1]}', '{}',
     [("root", "Expected integer, got {}"), ("k", "Field is required"),
      ("root", "Value must be one of the allowed values")]),
    ("[]", "1", []), ("5", '"x"', []),
    # The same checks on the full reader's road (the token tape declines an underflow).
    ('{"type":"string","enum":[0.0]}', "1e-400", [("root", "Expected string, got 0.0")]),
    ('{"enum":[{"a":2}]}', '{"a":1,"a":2}', []),
    ('{"enum":[{"a":1}]}', '{"a":1,"b":2}', [("root", "Value must be one of the allowed values")]),
    ('{"enum":[-1,5]}', "5", []), ('{"enum":[-1,5]}', "-1", []),
    ('{"enum":[18446744073709551615]}', "18446744073709551615", []),
    ('{"enum":[[1,"x"]]}', '[1,"x",null]', [("root", "Value must be one of the allowed values")]),
    ('{"pattern":"^[a-z0-9_-]*$"}', '""', []), ('{"pattern":"^[a-z0-9_-]+$"}', '""',
                                                 [("root", "String does not match required pattern")]),
    ('{"pattern":"^[a-z]+$"}', '"ab\u00e9"', [("root", "String does not match required pattern")]),
])
def test_schema_keywords(schema, document, expected):
    assert schema_check(schema, document) == (failed(expected) if expected else "Validation passed")


def test_schema_does_not_fail_open():
    cases = [("not json", "1", "Schema is not valid JSON"), ("{} x", "1", "Schema is not valid JSON"),
             ('{"type":"string"}', "nope", "Document is not valid JSON"),
             ("[]", "1 2", "Document is not valid JSON"),
             ("{}", "[" * 200 + "]" * 200, "Document is not valid JSON"),
             ("{}", '"a\x00b"', "Document is not valid JSON"),  # a raw NUL inside a JSON string
             ("{}", '"a"\x00', "Document is not valid JSON"),     # text after the value, a NUL too
             ('{"pattern":"("}', '"x"', "Pattern does not compile"),
             ('{"pattern":"("}', "5", "Pattern does not compile"),
             # RE2's reason quotes the pattern: only an excerpt of it is kept
             ('{"pattern":"(' + "a" * 1000 + '"}', '"x"', "Pattern does not compile: missing ): (" + "a" * 39 + "...")]
    for schema, document, cause in cases:
        text = schema_check(schema, document)
        assert text.startswith("Validation failed with 1 error(s): root: " + cause), (schema, document, text)
        assert len(text) < 400
    # A schema nested past the reader's limit is not JSON either.
    assert "Schema is not valid JSON" in schema_check('{"a":' + "[" * 200 + "]" * 200 + "}", "1")
    # Nesting within the limit is fine.
    assert schema_check("{}", "[" * 100 + "]" * 100) == "Validation passed"


def test_schema_bad_input_never_crashes():
    with pytest.raises((TypeError, ValueError)):
        v.TALQSchemaValidator("{}").validate_json("\ud800")
    with pytest.raises((TypeError, ValueError)):
        M.validate_email("a\udc00@b.co")
    big = '{"k":"' + "x" * 1_000_000 + '"}'
    # Many names against many members.
    members = ",".join(f'"m{i}":{i}' for i in range(200))
    assert schema_check('{"required":[' + ",".join(f'"m{i}"' for i in range(0, 400, 2)) + "]}",
                        "{" + members + "}") == failed([(f"m{i}", "Field is required") for i in range(200, 400, 2)])
    assert schema_check('{"type":"object","required":["k","z"]}', big) == failed([("z", "Field is required")])
    assert "Expected array" in schema_check('{"type":"array"}', big)
    assert schema_check('{"enum":["a\\u0000b"]}', '"a\\u0000b"') == "Validation passed"
    assert schema_check('{"enum":["a\\u0000b"]}', '"a\\u0000c"') != "Validation passed"


def test_caller_patterns_cannot_stall():
    # (a+)+$ backtracks exponentially in a backtracking engine; here it is
    # one linear scan (bench/validation.py measures how long).
    validator = v.TALQSchemaValidator('{"pattern":"(a+)+$"}')
    assert "String does not match required pattern" in str(validator.validate_json('"' + "a" * 100_000 + '!"'))
    assert str(validator.validate_json('"' + "a" * 100_000 + '"')) == "Validation passed"


def reader_error(route, text, tmp_path):
    """The error text a JSON text gets on one reading route."""
    if route == "schema document":
        return schema_check("{}", text)
    if route == "schema":
        return schema_check(text, "1")
    if route == "read_json":
        fs = talq.TALQFileSystem(str(tmp_path))
        (tmp_path / "doc.json").write_text(text, encoding="utf-8")
        with pytest.raises(RuntimeError) as err:
            fs.read_json(str(tmp_path / "doc.json"))
        return str(err.value)
    assert route == "write_json"
    with pytest.raises(ValueError) as err:
        talq.TALQFileSystem(str(tmp_path)).write_json(str(tmp_path / "out.json"), text)
    return str(err.value)


# (The token and message readers take the same text; their tables are C++.)
@pytest.mark.parametrize("route", ["schema document", "schema", "read_json", "write_json"])
def test_reader_errors_quote_a_short_excerpt_on_every_route(route, tmp_path):
    ones = "1" * 10_000_000
    cases = [
        (ones, "number overflow parsing '" + "1" * 32 + "\u2026'"),
        ('{"alg":-' + ones[:1_000_000] + "}", "number overflow parsing '-" + "1" * 31 + "\u2026'"),
        ("[1e" + "9" * 100_000 + "]", "number overflow parsing '1e" + "9" * 30 + "\u2026'"),
        ('{"k":"' + "x" * 1_000_000, "last read: '\"" + "x" * 31 + "\u2026'"),
        # The lexer stops inside a character: no part of one reaches Python.
        ("[\uff11]", "last read: '[\ufffd'"),
        ("\u00e9", "last read: '\ufffd'"),
        ("{\U0001F1E8\U0001F1ED}", "last read: '{\ufffd'; expected string literal"),
        ('["' + "x" * 31 + "\u00e9\x01", "last read: '\"" + "x" * 31 + "\u2026'"),
    ]
    for text, quoted in cases:
        error = reader_error(route, text, tmp_path)
        assert len(error) < 300, (route, text[:20], error[:300])
        assert error.endswith(quoted), (route, error)
