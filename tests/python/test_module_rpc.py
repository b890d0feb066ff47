"""Module-RPC descriptors from Python."""
import pytest

import talq


def test_endpoint():
    endpoint = talq.TALQModuleEndpoint("billing")
    assert endpoint.list_methods() == []
    assert endpoint.get_module_name() == "billing"
    assert talq.TALQModuleEndpoint(module_name="").get_module_name() == ""
    with pytest.raises(TypeError, match="argument 'module_name'"):
        talq.TALQModuleEndpoint(b"billing")
    with pytest.raises(TypeError):
        talq.TALQModuleEndpoint()


@pytest.mark.parametrize("params", [b"\x00\xff", bytearray(b"abc"), [0, 1, 255], (), []])
def test_method_call_accepts_bytes_like(params):
    assert isinstance(talq.TALQMethodCall("charge", params), talq.TALQMethodCall)
    assert isinstance(talq.TALQMethodCall(method_name="charge", params=params), talq.TALQMethodCall)


@pytest.mark.parametrize("args, error", [
    (("charge", "abc"), TypeError),
    (("charge", None), TypeError),
    (("charge", [256]), OverflowError),
    (("charge", ["a"]), TypeError),
    ((1, b""), TypeError),
    (("charge",), TypeError),
])
def test_method_call_refuses(args, error):
    with pytest.raises(error) as err:
        talq.TALQMethodCall(*args)
    if args[1:] and isinstance(args[1], str):
        assert "argument 'params'" in str(err.value)


def test_response_and_uncreatable_classes():
    assert isinstance(talq.TALQMethodResponse(), talq.TALQMethodResponse)
    with pytest.raises(TypeError):
        talq.TALQMethodResponse(1)
    for cls in [talq.TALQModuleRPC, talq.TALQModuleClient]:
        with pytest.raises(TypeError):
            cls()
